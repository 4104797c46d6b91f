/*
 * Finds the place nearest to a coordinate with a three-dimensional k-d tree of points on the unit
 * sphere. Loading checks the dataset's hash and records, turns each latitude and longitude into a
 * vector and builds the tree; a query converts its position the same way and searches that tree.
 * Builder and search must agree that smaller values on a node's axis lie to the left. Equal
 * distances go to the smaller place id, so the answer does not depend on record order.
 */
#include "ambrisa/library/places_index.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <fstream>
#include <cerrno>
#include <iterator>
#include <limits>
#include <system_error>
#include <set>

#include "ambrisa/platform/sha256.hpp"
#include "ambrisa/platform/utf8.hpp"

namespace ambrisa::library {
namespace {

constexpr double kRadians = 0.017453292519943295;

struct Vector {
  double x, y, z;
  double at(int axis) const { return axis == 0 ? x : axis == 1 ? y : z; }
};

// Latitude 0, longitude 0 gives (1, 0, 0). Longitudes 180 and -180 land on practically the same
// point, so places on either side of that line are close without special handling.
Vector unit_vector(double latitude, double longitude) {
  const double phi = latitude * kRadians;
  const double lambda = longitude * kRadians;
  return {std::cos(phi) * std::cos(lambda), std::cos(phi) * std::sin(lambda), std::sin(phi)};
}

bool usable_coordinates(double latitude, double longitude) {
  return std::isfinite(latitude) && std::isfinite(longitude) && std::fabs(latitude) <= 90.0 &&
         std::fabs(longitude) <= 180.0;
}

// IEEE 754 total order of two doubles (so -0 before +0).
std::int64_t total_order_key(double value) {
  const auto bits = std::bit_cast<std::int64_t>(value);
  // Flipping the lower 63 bits reverses the order among negatives: -0.0 becomes -1 while +0.0
  // stays 0, so plain integer comparison works.
  return bits < 0 ? bits ^ std::numeric_limits<std::int64_t>::max() : bits;
}

bool valid_country_code(std::string_view code) {
  return code.size() == 2 && std::all_of(code.begin(), code.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
}

struct Best {
  const PlaceEntry* entry = nullptr;
  double distance = 0;
};

double search_nearest_place(const PlaceNode* node, const Vector& q, Best& best) {
  while (node != nullptr) {
    const PlaceEntry& p = node->entry;
    const double dx = q.x - p.x, dy = q.y - p.y, dz = q.z - p.z;
    // Squared straight-line distance ranks points on a sphere just as surface distance does, so no
    // root is needed.
    const double d = dz * dz + (dy * dy + dx * dx);
    if (best.entry == nullptr || d < best.distance || (d == best.distance && p.place.id < best.entry->place.id)) {
      best = {&p, d};
    }
    const double s = q.at(node->axis) - Vector{p.x, p.y, p.z}.at(node->axis);
    const PlaceNode* near = s < 0 ? node->left.get() : node->right.get();
    const PlaceNode* far = s < 0 ? node->right.get() : node->left.get();
    if (near != nullptr) search_nearest_place(near, q, best);
    // The far side can only help if the splitting plane is no farther away than the best hit.
    // Equality counts, since an equally distant place with a smaller id may be there.
    if (!(best.distance >= s * s) || far == nullptr) return best.distance;
    node = far;
  }
  return best.distance;
}

}  // namespace

// Sorts on the axis for this depth, puts the median in the node and recurses on the rest: five
// entries become two left, the node and two right. Ids break ties, so unique ids give one fixed
// tree.
std::unique_ptr<PlaceNode> build_place_tree(std::vector<PlaceEntry> entries, int depth) {
  if (entries.empty()) return nullptr;
  const int axis = depth % 3;
  auto key = [axis](const PlaceEntry& e) {
    return std::pair{total_order_key(Vector{e.x, e.y, e.z}.at(axis)), e.place.id};
  };
  std::sort(entries.begin(), entries.end(), [&](const PlaceEntry& a, const PlaceEntry& b) { return key(a) < key(b); });
  const std::size_t middle = entries.size() / 2;
  auto node = std::make_unique<PlaceNode>();
  node->axis = axis;
  std::vector<PlaceEntry> left(std::make_move_iterator(entries.begin()),
                               std::make_move_iterator(entries.begin() + static_cast<std::ptrdiff_t>(middle)));
  std::vector<PlaceEntry> right(std::make_move_iterator(entries.begin() + static_cast<std::ptrdiff_t>(middle) + 1),
                                std::make_move_iterator(entries.end()));
  // The two ranges moved out above leave out the middle entry, so it is still intact here.
  node->entry = std::move(entries[middle]);
  node->left = build_place_tree(std::move(left), depth + 1);
  node->right = build_place_tree(std::move(right), depth + 1);
  return node;
}

std::expected<PlaceIndex, std::string> load_place_index(std::string_view bytes, std::string_view expected_sha256) {
  std::string digest = platform::sha256_hex(bytes);
  // Hashing comes before parsing, so bytes other than the expected ones are not read as JSON. The
  // comparison is exact, letter case included.
  if (digest != expected_sha256) return std::unexpected("place dataset SHA-256 mismatch");
  auto places = json::read_text<std::vector<Place>>(bytes);
  if (!places) return std::unexpected(places.error().text());
  if (places->empty()) return std::unexpected("empty place dataset");
  std::vector<PlaceEntry> entries;
  entries.reserve(places->size());
  std::set<std::uint64_t> seen;
  for (Place& place : *places) {
    // insert reports false for an id already seen. One bad record rejects the whole dataset.
    if (place.id == 0 || !seen.insert(place.id).second || platform::trim_unicode_whitespace(place.name).empty() ||
        !valid_country_code(place.country_code)) {
      return std::unexpected("invalid or duplicate place record");
    }
    if (!usable_coordinates(place.latitude, place.longitude)) return std::unexpected("invalid place coordinates");
    const Vector v = unit_vector(place.latitude, place.longitude);
    entries.push_back({std::move(place), v.x, v.y, v.z});
  }
  return PlaceIndex{std::move(digest), build_place_tree(std::move(entries), 0)};
}

std::optional<PlaceEntry> nearest_place(const PlaceIndex& index, double latitude, double longitude) {
  if (!usable_coordinates(latitude, longitude) || !index.root) return std::nullopt;
  Best best;
  search_nearest_place(index.root.get(), unit_vector(latitude, longitude), best);
  if (best.entry == nullptr) return std::nullopt;
  return *best.entry;
}

// With neither variable set the result is an empty optional, not an error; with just one set it is
// an error.
std::expected<std::optional<PlaceIndex>, std::string> load_configured_place_index(
    const std::function<std::optional<std::string>(std::string_view)>& env) {
  const auto path = env("AMBRISA_PLACES_PATH");
  const auto digest = env("AMBRISA_PLACES_SHA256");
  if (!path && !digest) return std::optional<PlaceIndex>{};
  if (!path || !digest) return std::unexpected("Set both AMBRISA_PLACES_PATH and AMBRISA_PLACES_SHA256 for local places");
  // A stream reports failure without a reason, so errno is cleared first and read afterwards, with
  // EIO used if it stayed 0.
  errno = 0;
  std::ifstream in(*path, std::ios::binary);
  std::string bytes;
  if (in) bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  if (!in.good() && !in.eof()) return std::unexpected(std::error_code(errno ? errno : EIO, std::generic_category()).message());
  auto index = load_place_index(bytes, *digest);
  if (!index) return std::unexpected(index.error());
  return std::optional<PlaceIndex>(std::move(*index));
}

}  // namespace ambrisa::library
