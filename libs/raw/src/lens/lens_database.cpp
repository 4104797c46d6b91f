// The lens database: TOML text compiled into the program, read once, and
// the search the decoders fill to name a file's lens.
#include "ambrisa/raw/lens.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include <toml++/toml.h>

#include "../camera_db/compiled_toml.hpp"
#include "lens_text.hpp"

namespace ambrisa::raw {

namespace {

using Fail = std::unexpected<std::string>;

// The type check comes first, so the optional dereferenced below holds a value. The key serves
// only the error text.
std::expected<std::string, std::string> text(const toml::node& node, std::string_view key) {
  if (!node.is_string()) return Fail(std::string(key) + " must be a string");
  return *node.value<std::string>();
}

// The order of the pairs is kept: contains() takes the first as the lower bound and the second as
// the upper.
std::expected<std::array<Rational, 2>, std::string> range(const toml::node& node, std::string_view key) {
  const auto* arr = node.as_array();
  if (!arr) return Fail(std::string(key) + " must be an array");
  auto pairs = read_rational_pairs(*arr);
  if (!pairs) return Fail(pairs.error());
  if (pairs->size() != 2) return Fail(std::string(key) + " must hold two [numerator, denominator] pairs");
  return std::array<Rational, 2>{Rational{(*pairs)[0].first, (*pairs)[0].second},
                                 Rational{(*pairs)[1].first, (*pairs)[1].second}};
}

std::expected<std::vector<std::string>, std::string> strings(const toml::node& node, std::string_view key) {
  const auto* arr = node.as_array();
  if (!arr) return Fail(std::string(key) + " must be an array");
  std::vector<std::string> out;
  for (const auto& e : *arr) {
    if (!e.is_string()) return Fail(std::string(key) + " must hold strings");
    out.push_back(*e.value<std::string>());
  }
  return out;
}

// Fills an entry key by key in whatever order the table yields them. The first bad value or
// unknown key rejects the entry, and parse_lens_database then rejects the whole text.
std::expected<LensEntry, std::string> read_lens(const toml::table& table) {
  LensEntry entry;
  // These flags record that a key was present, which the default values of the entry could not
  // show.
  bool has_make = false, has_model = false, has_focal = false, has_aperture = false;
  for (const auto& [k, node] : table) {
    const std::string_view key = k.str();
    if (key == "make" || key == "model" || key == "key" || key == "olympus_id" || key == "lens_make" ||
        key == "lens_model") {
      auto v = text(node, key);
      if (!v) return Fail(v.error());
      if (key == "make") entry.lens.make = *v, has_make = true;
      else if (key == "model") entry.lens.model = *v, has_model = true;
      else if (key == "key") entry.key = *v;
      else if (key == "olympus_id") entry.olympus_id = *v;
      else if (key == "lens_make") entry.lens_make = *v;
      else entry.lens_model = *v;
    } else if (key == "focal_range" || key == "aperture_range") {
      auto v = range(node, key);
      if (!v) return Fail(v.error());
      (key == "focal_range" ? entry.lens.focal_range : entry.lens.aperture_range) = *v;
      (key == "focal_range" ? has_focal : has_aperture) = true;
    } else if (key == "lens_id") {
      // The exact form refuses a float such as 5.0. The range is checked before the cast, which
      // would turn 65536 into 0.
      const auto id = node.value_exact<std::int64_t>();
      if (!id || *id < 0 || *id > 0xFFFF) return Fail("lens_id must be an integer from 0 to 65535");
      entry.lens_id = static_cast<std::uint16_t>(*id);
    } else if (key == "mounts") {
      auto v = strings(node, key);
      if (!v) return Fail(v.error());
      entry.mounts = std::move(*v);
    } else if (key == "cameras") {
      const auto* arr = node.as_array();
      if (!arr) return Fail("cameras must be an array");
      for (const auto& c : *arr) {
        const auto* pair = c.as_array();
        if (!pair || pair->size() != 2 || !pair->get(0)->is_string() || !pair->get(1)->is_string()) {
          return Fail("cameras must hold [make, model] pairs of strings");
        }
        // Both elements were found to be strings just above, so neither optional is empty here.
        entry.cameras.emplace_back(*pair->get(0)->value<std::string>(), *pair->get(1)->value<std::string>());
      }
    } else {
      return Fail("Unknown key: " + std::string(key));
    }
  }
  // The other keys are optional; these four are what every lens description has to carry.
  if (!has_make || !has_model || !has_focal || !has_aperture) {
    return Fail("a lens needs make, model, focal_range and aperture_range");
  }
  return entry;
}

bool contains(const Rational& value, const std::array<Rational, 2>& range) {
  // a/b <= c/d as a*d <= c*b in 64 bits; a zero denominator matches nothing.
  if (value.d == 0 || range[0].d == 0 || range[1].d == 0) return false;
  // Cross-multiplying avoids rounding. For 50/1 in the range 24/1 to 70/1 it tests 24 <= 50 and 50
  // <= 70, and a value equal to either end is inside.
  auto le = [](const Rational& a, const Rational& b) {
    return std::uint64_t{a.n} * b.d <= std::uint64_t{b.n} * a.d;
  };
  return le(range[0], value) && le(value, range[1]);
}

// Each field set in the search can only rule an entry out, so a search with no fields would accept
// every entry that is not tied to cameras. find_lens keeps such searches away.
bool matches(const LensEntry& entry, const LensSearch& s) {
  if (s.lens_id && entry.lens_id != s.lens_id) return false;
  if (s.olympus_id && entry.olympus_id != s.olympus_id) return false;
  // An entry's own lens_make, when present, replaces the make for comparison only; the description
  // handed back still carries the make in entry.lens. The model below works the same way.
  if (s.lens_make && entry.lens_make.value_or(entry.lens.make) != *s.lens_make) return false;
  if (s.lens_model && entry.lens_model.value_or(entry.lens.model) != *s.lens_model) return false;
  // One shared mount is enough. An entry that lists no mounts fits any of them, and a search that
  // gives none skips the test.
  if (s.mounts && !entry.mounts.empty()) {
    const bool fits = std::any_of(s.mounts->begin(), s.mounts->end(), [&](const std::string& m) {
      return std::find(entry.mounts.begin(), entry.mounts.end(), m) != entry.mounts.end();
    });
    if (!fits) return false;
  }
  // Cameras are stricter than mounts: an entry that lists cameras is refused when the search lacks
  // a camera make or model. Both must equal one listed pair.
  if (!entry.cameras.empty()) {
    const bool listed = s.camera_make && s.camera_model &&
                        std::find(entry.cameras.begin(), entry.cameras.end(),
                                  std::pair{*s.camera_make, *s.camera_model}) != entry.cameras.end();
    if (!listed) return false;
  }
  if (s.focal_length && !contains(*s.focal_length, entry.lens.focal_range)) return false;
  return true;
}

void append(std::string& out, std::string_view name, const std::string& value) {
  // The separator depends on what is already written, so any of the fields before this one may be
  // missing.
  if (!out.empty()) out += ", ";
  out += std::string(name) + ": \"" + value + "\"";
}

}  // namespace

// Writes only the fields that are set. A focal length of 50/1 and a lens id of 5 give "focal
// length: 50/1, lens id: 5", and an empty search gives "none".
std::string lens_search_text(const LensSearch& s) {
  std::string out;
  if (s.keyname) append(out, "keyname", *s.keyname);
  if (s.camera_make) append(out, "camera make", *s.camera_make);
  if (s.camera_model) append(out, "camera model", *s.camera_model);
  if (s.lens_make) append(out, "lens make", *s.lens_make);
  if (s.lens_model) append(out, "lens model", *s.lens_model);
  if (s.focal_length) {
    if (!out.empty()) out += ", ";
    out += "focal length: " + std::to_string(s.focal_length->n) + "/" + std::to_string(s.focal_length->d);
  }
  if (s.lens_id) {
    if (!out.empty()) out += ", ";
    out += "lens id: " + std::to_string(*s.lens_id);
  }
  if (s.olympus_id) append(out, "olympus id", *s.olympus_id);
  if (s.mounts) {
    if (!out.empty()) out += ", ";
    out += "mounts: [";
    // The separator goes before each name but the first, and an empty list prints as a pair of
    // brackets.
    for (std::size_t i = 0; i < s.mounts->size(); ++i) out += (i ? ", \"" : "\"") + (*s.mounts)[i] + "\"";
    out += "]";
  }
  return out.empty() ? "none" : out;
}

// Reports every failure through the return value, including the exception the TOML parser throws.
// The first failure ends the parse, so no partial database is returned, while text without any
// lenses gives an empty one.
std::expected<LensDatabase, std::string> parse_lens_database(std::string_view toml_text) {
  toml::table root;
  try {
    root = toml::parse(toml_text);
  } catch (const toml::parse_error& e) {
    return Fail(std::string("Error parsing lenses.toml: ") + std::string(e.description()));
  }
  LensDatabase db;
  for (const auto& [k, node] : root) {
    if (k.str() != "lenses") return Fail("Unknown key: " + std::string(k.str()));
    const auto* lenses = node.as_array();
    if (!lenses) return Fail("lenses must be an array of tables");
    for (const auto& element : *lenses) {
      const auto* table = element.as_table();
      if (!table) return Fail("every element of lenses must be a table");
      auto entry = read_lens(*table);
      if (!entry) return Fail(entry.error());
      // Entries keep the order of the text, which decides the winner in find_lens when several
      // match.
      db.lenses.push_back(std::move(*entry));
    }
  }
  return db;
}

const LensDatabase& lens_database() {
  // A local static is built on the first call, and C++ makes other threads that arrive meanwhile
  // wait for it.
  static const LensDatabase db = compiled_in_database(parse_lens_database(kLensText), "lens");
  return db;
}

// A missing parameter and one that is not a string look the same to the caller.
std::optional<std::string> camera_param_text(const Camera& camera, const std::string& name) {
  auto it = camera.params.find(name);
  if (it == camera.params.end() || !it->second.is_string) return std::nullopt;
  return it->second.text;
}

// Overwrites the camera names, but replaces the key only if the camera has a fixed lens; otherwise
// a key already in the search stays.
LensSearch lens_search_from_camera(LensSearch search, const Camera& camera) {
  search.camera_make = camera.clean_make;
  search.camera_model = camera.clean_model;
  if (auto key = camera_param_text(camera, "fixed_lens_key")) search.keyname = std::move(*key);
  return search;
}

// Replaces the key unconditionally, so an empty optional clears it. Called after
// lens_search_from_camera, it therefore also discards the key of a fixed lens.
LensSearch lens_search_with_keyname(LensSearch search, std::optional<std::string> keyname) {
  search.keyname = std::move(keyname);
  return search;
}

// Returns the first match in database order, so a specific entry must stand before a more general
// one that accepts the same search.
std::optional<LensDescription> find_lens(const LensDatabase& db, const LensSearch& search) {
  if (search.keyname) {
    // A key names one lens directly; the other fields do not narrow it.
    for (const auto& entry : db.lenses)
      if (entry.key == search.keyname) return entry.lens;
    // An unknown key ends the search here, even if the identifiers or names would have matched.
    return std::nullopt;
  }
  // Mounts, cameras and focal length only narrow a search: without a lens
  // name or identifier every lens of a mount would match.
  if (!search.lens_id && !search.olympus_id && !search.lens_make && !search.lens_model) return std::nullopt;
  for (const auto& entry : db.lenses)
    if (matches(entry, search)) return entry.lens;
  return std::nullopt;
}

// A miss is normally a success with an empty optional and a line on stderr. It becomes an error
// when the environment variable exists, whatever its value, so callers must check both the result
// and the optional inside it.
RawResult<std::optional<LensDescription>> resolve_lens(const LensSearch& search, const LensDatabase& db) {
  if (auto lens = find_lens(db, search)) return lens;
  const std::string message = "No lens definition found in database, search parameters: " + lens_search_text(search);
  if (std::getenv("BRISEL_FAIL_NO_LENS") != nullptr) return std::unexpected(RawDecodeError::failed(message));
  std::fprintf(stderr, "ambrisa raw: %s\n", message.c_str());
  return std::optional<LensDescription>{};
}

RawResult<std::optional<LensDescription>> resolve_lens(const LensSearch& search) {
  return resolve_lens(search, lens_database());
}

}  // namespace ambrisa::raw
