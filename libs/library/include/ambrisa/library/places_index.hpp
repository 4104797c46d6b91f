#pragma once

// Offline reverse geocoding: a local dataset of named places, checked against
// its expected SHA-256, loaded into a three-dimensional k-d tree over the
// places' unit vectors; the nearest place by straight-line distance between
// unit vectors is the nearest by great-circle distance, with no special case
// at the date line or the poles.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ambrisa/json/json.hpp"

namespace ambrisa::library {

// One dataset record: an object with these keys or an array of the six
// values in this order.
struct Place {
  std::uint64_t id = 0;
  std::string name;
  std::string country_code;
  std::string admin1;
  double latitude = 0;
  double longitude = 0;
};

inline const auto& describe(json::Tag<Place>) {
  using R = Place;
  static const auto d = json::record<R>(
      "Place", json::lenient, json::field("id", &R::id), json::field("name", &R::name),
      json::field("countryCode", &R::country_code), json::field("admin1", &R::admin1),
      json::field("latitude", &R::latitude), json::field("longitude", &R::longitude));
  return d;
}

struct PlaceEntry {
  Place place;
  double x = 0, y = 0, z = 0;  // the unit vector
};

struct PlaceNode {
  PlaceEntry entry;
  int axis = 0;  // 0 x, 1 y, 2 z
  std::unique_ptr<PlaceNode> left;
  std::unique_ptr<PlaceNode> right;
};

struct PlaceIndex {
  std::string dataset_sha256;  // 64 lowercase hexadecimal characters
  std::shared_ptr<const PlaceNode> root;
};

// Fails with "place dataset SHA-256 mismatch", the JSON reader's message,
// "empty place dataset", "invalid or duplicate place record" or "invalid
// place coordinates".
std::expected<PlaceIndex, std::string> load_place_index(std::string_view bytes, std::string_view expected_sha256);

// The balanced tree of the entries, split on axis depth mod 3 at the median
// of the entries ordered by that coordinate (IEEE total order), then by id.
std::unique_ptr<PlaceNode> build_place_tree(std::vector<PlaceEntry> entries, int depth);

// The nearest place, the one with the smallest id among equally near ones;
// nothing for a latitude or longitude out of range or not finite.
std::optional<PlaceEntry> nearest_place(const PlaceIndex& index, double latitude, double longitude);

// The index the environment configures with AMBRISA_PLACES_PATH and
// AMBRISA_PLACES_SHA256: none when neither is set; a failure when only one
// is, when the file cannot be read, or when it does not load.
std::expected<std::optional<PlaceIndex>, std::string> load_configured_place_index(
    const std::function<std::optional<std::string>(std::string_view)>& env);

}  // namespace ambrisa::library
