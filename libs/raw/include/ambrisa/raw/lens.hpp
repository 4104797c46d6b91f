#pragma once
// The lens database compiled into the program, and the search a decoder
// fills from its camera record and its file to name the lens of a picture.
#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ambrisa/raw/camera.hpp"
#include "ambrisa/raw/error.hpp"
#include "ambrisa/raw/types.hpp"

namespace ambrisa::raw {

// One lens as the metadata shows it: focal range (shortest, longest) and
// aperture range (widest, narrowest at the longest focal length).
struct LensDescription {
  std::string make, model;
  std::array<Rational, 2> focal_range{};
  std::array<Rational, 2> aperture_range{};
  bool operator==(const LensDescription&) const = default;
};

// What a decoder knows about the lens of a file. Every field starts absent;
// the search is passed by value and each step returns it changed.
struct LensSearch {
  std::optional<std::string> keyname;  // a database key naming one lens directly
  std::optional<std::string> camera_make, camera_model;
  std::optional<std::string> lens_make, lens_model;
  std::optional<Rational> focal_length;
  std::optional<std::uint16_t> lens_id;
  std::optional<std::string> olympus_id;  // Olympus composite lens ID, "00 01 10"
  std::optional<std::vector<std::string>> mounts;
  bool operator==(const LensSearch&) const = default;
};
// The search's set fields as one line, for the miss message.
std::string lens_search_text(const LensSearch& search);

// One row of the lens database: the description and the keys that find it.
struct LensEntry {
  LensDescription lens;
  std::optional<std::string> key;
  std::optional<std::uint16_t> lens_id;
  std::optional<std::string> olympus_id;
  std::vector<std::string> mounts;                               // empty: any mount
  std::vector<std::pair<std::string, std::string>> cameras;      // clean make, clean model; empty: any camera
  std::optional<std::string> lens_make, lens_model;              // names the file states, when they differ
};
struct LensDatabase {
  std::vector<LensEntry> lenses;  // in text order: the first match wins
};

// Parses lens TOML text; the error names the key or value at fault.
std::expected<LensDatabase, std::string> parse_lens_database(std::string_view toml_text);
// The database built from the compiled-in text, once per process.
const LensDatabase& lens_database();

// The text of a camera parameter that holds a TOML string; absent for a
// missing parameter or one of another type.
std::optional<std::string> camera_param_text(const Camera& camera, const std::string& name);
// Camera names from the record (replacing earlier ones), and the key of a
// fixed-lens camera's lens ("fixed_lens_key") when the record has one.
LensSearch lens_search_from_camera(LensSearch search, const Camera& camera);
// The key name replaced by `keyname`, or cleared when it is absent.
LensSearch lens_search_with_keyname(LensSearch search, std::optional<std::string> keyname);

// The first lens of `db` that the search names, or absent.
std::optional<LensDescription> find_lens(const LensDatabase& db, const LensSearch& search);
// Looks the search up in the compiled-in database (or `db`). A miss is
// written to standard error and answers absent; with the environment
// variable BRISEL_FAIL_NO_LENS set it is a decode failure instead.
RawResult<std::optional<LensDescription>> resolve_lens(const LensSearch& search);
RawResult<std::optional<LensDescription>> resolve_lens(const LensSearch& search, const LensDatabase& db);

}  // namespace ambrisa::raw
