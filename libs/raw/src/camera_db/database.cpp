// The camera database: TOML text compiled into the program, read once.
#include <mutex>
#include <sstream>

#include <toml++/toml.h>

#include "ambrisa/raw/camera.hpp"
#include "camera_text.hpp"
#include "compiled_toml.hpp"

namespace ambrisa::raw {

namespace {

struct IlluminantName {
  std::string_view name;
  Illuminant value;
};
// All three illuminant lookups below scan this one list. Its spellings are the ones color_matrix
// keys must use, so text that still holds a spelling removed here no longer loads.
constexpr IlluminantName kIlluminants[] = {
    {"Unknown", Illuminant::Unknown}, {"Daylight", Illuminant::Daylight}, {"Fluorescent", Illuminant::Fluorescent},
    {"Tungsten", Illuminant::Tungsten}, {"Flash", Illuminant::Flash}, {"FineWeather", Illuminant::FineWeather},
    {"CloudyWeather", Illuminant::CloudyWeather}, {"Shade", Illuminant::Shade},
    {"DaylightFluorescent", Illuminant::DaylightFluorescent}, {"DaylightWhiteFluorescent", Illuminant::DaylightWhiteFluorescent},
    {"CoolWhiteFluorescent", Illuminant::CoolWhiteFluorescent}, {"WhiteFluorescent", Illuminant::WhiteFluorescent},
    {"A", Illuminant::A}, {"B", Illuminant::B}, {"C", Illuminant::C}, {"D55", Illuminant::D55}, {"D65", Illuminant::D65},
    {"D75", Illuminant::D75}, {"D50", Illuminant::D50}, {"IsoStudioTungsten", Illuminant::IsoStudioTungsten},
};

using Fail = std::unexpected<std::string>;

// The is_integer test is needed because value() alone also converts other node types, such as a
// whole-numbered float. The result keeps the low 32 bits: 4294967297 comes back as 1.
std::expected<std::uint32_t, std::string> integer(const toml::node& node, std::string_view key) {
  auto v = node.value<std::int64_t>();
  if (!node.is_integer() || !v) return Fail(std::string(key) + " must be an integer");
  return static_cast<std::uint32_t>(*v);
}

// A max of 4 selects the margin rules: a fifth integer is an error and missing ones become 0, so
// [8, 16] gives 8, 16, 0, 0. With any other max, surplus integers are dropped after their type is
// checked, so [4, 20, 9] with a max of 2 gives 4, 20.
std::expected<std::vector<std::size_t>, std::string> integers(const toml::node& node, std::string_view key,
                                                              std::size_t min, std::size_t max) {
  const auto* arr = node.as_array();
  if (!arr) return Fail(std::string(key) + " must be an array");
  std::vector<std::size_t> out;
  for (const auto& e : *arr) {
    if (!e.is_integer()) return Fail(std::string(key) + " must be integer");
    if (out.size() < max) out.push_back(static_cast<std::size_t>(*e.value<std::int64_t>()));
    else if (max == 4) return Fail(std::string(key) + " takes at most four integers");
  }
  if (out.size() < min) return Fail(std::string(key) + " needs at least " + std::to_string(min) + " integers");
  while (max == 4 && out.size() < 4) out.push_back(0);
  return out;
}

// Lays the keys of one table over cam and leaves fields without a key as they were. That is how a
// mode table inherits from its camera. On an error cam may be partly changed, so the caller has to
// discard it.
std::expected<void, std::string> apply_camera_table(Camera& cam, const toml::table& table) {
  for (const auto& [k, node] : table) {
    const std::string_view key = k.str();
    auto text = [&](std::string& field) -> std::expected<void, std::string> {
      if (!node.is_string()) return Fail(std::string(key) + " must be a string");
      field = *node.value<std::string>();
      return {};
    };
    // Starts out as success. Only the text branches store a failure here, to be returned after the
    // chain; the other branches return their errors directly.
    std::expected<void, std::string> r;
    if (key == "make") r = text(cam.make);
    else if (key == "model") r = text(cam.model);
    else if (key == "mode") r = text(cam.mode);
    else if (key == "clean_make") r = text(cam.clean_make);
    else if (key == "clean_model") r = text(cam.clean_model);
    else if (key == "remark") r = text(cam.remark);
    else if (key == "color_pattern") {
      std::string s;
      if (r = text(s); r) {
        auto cfa = parse_cfa_pattern(s);
        if (!cfa) return Fail(cfa.error().message());
        cam.cfa = *cfa;
      }
    } else if (key == "plane_color") {
      std::string s;
      if (r = text(s); r) {
        // cam may be a copy that already holds its camera's colours, so the list is emptied before
        // the new ones are appended.
        cam.plane_color.clear();
        for (char c : s) {
          // One letter is repeated to fill a whole pattern, so the pattern parser can be reused
          // for a single colour and its first cell taken. "RGB" is parsed as RRRR, GGGG and BBBB.
          auto cfa = parse_cfa_pattern(std::string(4, c));
          if (!cfa) return Fail(std::string("Unknown CFA color \"") + c + "\"");
          cam.plane_color.push_back(cfa->pattern[0]);
        }
      }
    } else if (key == "bps" || key == "real_bps" || key == "whitepoint" || key == "blackpoint" || key == "filesize" ||
               key == "raw_width" || key == "raw_height" || key == "highres_width") {
      // This value is cut to 32 bits, which is why filesize below reads the node again at 64 bits
      // and uses this call only as its type check.
      auto v = integer(node, key);
      if (!v) return Fail(v.error());
      if (key == "bps") cam.bps = *v;
      else if (key == "real_bps") cam.real_bps = *v;
      else if (key == "whitepoint") cam.whitepoint = *v;
      else if (key == "blackpoint") cam.blackpoint = *v;
      else if (key == "filesize") cam.filesize = static_cast<std::uint64_t>(*node.value<std::int64_t>());
      else if (key == "raw_width") cam.raw_width = *v;
      else if (key == "raw_height") cam.raw_height = *v;
      else cam.highres_width = *v;
    } else if (key == "hints") {
      const auto* arr = node.as_array();
      if (!arr) return Fail("hints must be an array");
      // A mode's hints replace the camera's list, unlike params and color_matrix, which are merged
      // key by key.
      cam.hints.clear();
      for (const auto& e : *arr) {
        if (!e.is_string()) return Fail("hints must be a string");
        cam.hints.push_back(*e.value<std::string>());
      }
    } else if (key == "blackareah" || key == "blackareav") {
      auto v = integers(node, key, 2, 2);
      if (!v) return Fail(v.error());
      (key == "blackareah" ? cam.blackareah : cam.blackareav) = std::array<std::size_t, 2>{(*v)[0], (*v)[1]};
    } else if (key == "active_area" || key == "crop_area") {
      // A minimum of 0 lets even an empty array through, which gives four zero margins.
      auto v = integers(node, key, 0, 4);
      if (!v) return Fail(v.error());
      (key == "active_area" ? cam.active_area : cam.crop_area) = Margins{(*v)[0], (*v)[1], (*v)[2], (*v)[3]};
    } else if (key == "default_scale") {
      const auto* arr = node.as_array();
      if (!arr) return Fail("default_scale must be an array");
      // The value is a list of two pairs, as in [[1, 1], [2, 1]]. The size test also keeps get(i)
      // below from returning null.
      if (arr->size() < 2) return Fail("default_scale must be array");
      for (std::size_t i = 0; i < 2; ++i) {
        auto pair = integers(*arr->get(i), "default_scale", 2, 2);
        if (!pair) return Fail("default_scale must be integer");
        cam.default_scale[i] = Rational{static_cast<std::uint32_t>((*pair)[0]), static_cast<std::uint32_t>((*pair)[1])};
      }
    } else if (key == "best_quality_scale") {
      auto pair = integers(node, key, 2, 2);
      if (!pair) return Fail("best_quality_scale must be integer");
      cam.best_quality_scale = Rational{static_cast<std::uint32_t>((*pair)[0]), static_cast<std::uint32_t>((*pair)[1])};
    } else if (key == "params") {
      const auto* t = node.as_table();
      if (!t) return Fail("params must be a table");
      for (const auto& [pk, pv] : *t) {
        CameraParam param;
        // The flag records whether the value was a string in the text, so "5" and 5 stay
        // distinguishable: the first is stored as true with 5, the second as false with the
        // printed form 5.
        if (const auto string = pv.value_exact<std::string>()) {
          param = CameraParam{true, *string};
        } else {
          std::ostringstream s;
          pv.visit([&s](const auto& n) { s << n; });
          param = CameraParam{false, s.str()};
        }
        cam.params[std::string(pk.str())] = std::move(param);
      }
    } else if (key == "color_matrix") {
      const auto* t = node.as_table();
      // toml++ keeps table keys sorted, so clean_model has already been applied by the time
      // color_matrix is reached and can be named in the message.
      if (!t) return Fail("Invalid matrix spec for " + cam.clean_model);
      for (const auto& [ik, iv] : *t) {
        auto illuminant = parse_illuminant(ik.str());
        if (!illuminant) return Fail(illuminant.error().message());
        const auto* values = iv.as_array();
        if (!values) return Fail("color matrix must be array");
        std::vector<float> m;
        for (const auto& e : *values) {
          // Integers are refused as well: a coefficient of one has to be written 1.0.
          if (!e.is_floating_point()) return Fail("color matrix values must be float");
          m.push_back(static_cast<float>(*e.value<double>()));
        }
        // Only the matrix of this illuminant is replaced. A mode that gives D65 alone keeps the
        // camera's matrix for A.
        cam.color_matrix[*illuminant] = std::move(m);
      }
      // The test looks at the merged map, so an empty table in a mode passes when the camera
      // already supplied a matrix.
      if (cam.color_matrix.empty()) return Fail("color_matrix of " + cam.clean_model + " is empty");
    } else if (key == "modes" || key == "model_aliases") {
      // parse_camera_database reads these two keys itself. They are skipped here because they
      // would otherwise end as unknown keys.
      continue;
    } else {
      // A misspelt key fails the whole parse instead of being ignored, and for the compiled-in
      // text that stops the program.
      return Fail("Unknown key: " + std::string(key));
    }
    if (!r) return r;
  }
  return {};
}

}  // namespace

// Codes that are not in the table give nullopt, not Unknown, so the caller can tell an unlisted
// code from an explicit Unknown.
std::optional<Illuminant> illuminant_from_code(std::uint16_t code) {
  for (const auto& i : kIlluminants)
    if (static_cast<std::uint16_t>(i.value) == code) return i.value;
  return std::nullopt;
}

// The match is exact and case-sensitive: "d65" is an error.
RawResult<Illuminant> parse_illuminant(std::string_view name) {
  for (const auto& i : kIlluminants)
    if (i.name == name) return i.value;
  return std::unexpected(RawDecodeError::failed("Unknown illuminant name: '" + std::string(name) + "'"));
}

std::string_view illuminant_name(Illuminant illuminant) {
  for (const auto& i : kIlluminants)
    if (i.value == illuminant) return i.name;
  return "Unknown";
}

bool Camera::has_hint(std::string_view hint) const {
  for (const auto& h : hints)
    if (h == hint) return true;
  return false;
}

// The multipliers keep equal strings in different fields from cancelling out: with a plain xor, a
// make and model of the same text would contribute 0 whatever the text. Overflow wraps, which is
// harmless in a hash.
std::size_t CameraKeyHash::operator()(const CameraKey& key) const {
  std::hash<std::string> h;
  return h(key.make) ^ (h(key.model) * 31) ^ (h(key.mode) * 1009);
}

// Expands each camera into one record for every pairing of a name with a table: its own name and
// each alias, times its own table and each mode. A camera with two aliases and one mode gives 3 x
// 2 = 6 records. The first error ends the parse without a database.
std::expected<CameraDatabase, std::string> parse_camera_database(std::string_view text) {
  toml::table root;
  try {
    root = toml::parse(text);
  } catch (const toml::parse_error& e) {
    return Fail(std::string("Error parsing cameras.toml: ") + std::string(e.description()));
  }
  const auto* cameras = root["cameras"].as_array();
  if (!cameras) return Fail("cameras must be an array of tables");
  std::vector<Camera> records;
  for (const auto& element : *cameras) {
    const auto* table = element.as_table();
    if (!table) return Fail("every element of cameras must be a table");
    // The pointers refer to nodes owned by root, which must therefore outlive this loop. The
    // camera's own table comes first and yields the record without a mode overlay.
    std::vector<const toml::table*> tables{table};
    if (const auto* modes = table->get("modes")) {
      const auto* arr = modes->as_array();
      if (!arr) return Fail("modes must be an array of tables");
      for (const auto& m : *arr) {
        if (!m.as_table()) return Fail("modes must be an array of tables");
        tables.push_back(m.as_table());
      }
    }
    Camera base;
    if (auto r = apply_camera_table(base, *table); !r) return Fail(r.error());
    // The camera's own names lead the list, so a camera without aliases still gets its records.
    std::vector<std::pair<std::string, std::string>> aliases{{base.model, base.clean_model}};
    if (const auto* list = table->get("model_aliases")) {
      const auto* arr = list->as_array();
      if (!arr) return Fail("model_aliases must be an array");
      for (const auto& a : *arr) {
        const auto* pair = a.as_array();
        if (!pair || pair->size() < 2) return Fail("index not found");
        auto m = pair->get(0)->value<std::string>();
        auto c = pair->get(1)->value<std::string>();
        if (!m || !c) return Fail("model_aliases entries must be strings");
        aliases.emplace_back(*m, *c);
      }
    }
    for (const auto& [model, clean] : aliases) {
      for (const auto* t : tables) {
        // Each record starts from a fresh copy of base, so keys set by one mode do not leak into
        // the next. For the first table this applies the same keys a second time, with the same
        // result.
        Camera copy = base;
        if (auto r = apply_camera_table(copy, *t); !r) return Fail(r.error());
        // The names are written after the overlay because applying the table sets model and
        // clean_model again and would undo the alias.
        copy.model = model;
        copy.clean_model = clean;
        records.push_back(std::move(copy));
      }
    }
  }
  CameraDatabase db;
  for (auto& cam : records) {
    // A filesize of 0 means none was given. Aliases and modes inherit the size, so several records
    // can share it and the last one stays. This copy has to come before cam is moved into the
    // other map.
    if (cam.filesize != 0) db.cameras_by_size[cam.filesize] = cam;
    CameraKey key{cam.make, cam.model, cam.mode};
    // Records with the same make, model and mode overwrite one another, so the later one in the
    // text wins.
    db.cameras_by_name[std::move(key)] = std::move(cam);
  }
  return db;
}

// A function-local static is initialised once even when several threads make the first call.
// References and pointers into it stay valid until the program exits.
const CameraDatabase& camera_database() {
  static const CameraDatabase db = compiled_in_database(parse_camera_database(kCameraText), "camera");
  return db;
}

// All three strings must match exactly, the mode included. The camera is returned as a copy, so a
// decoder can adjust it without touching the shared database.
RawResult<Camera> lookup_camera(const CameraDatabase& db, const std::string& make, const std::string& model,
                                const std::string& mode) {
  auto it = db.cameras_by_name.find(CameraKey{make, model, mode});
  if (it == db.cameras_by_name.end()) return std::unexpected(RawDecodeError::unsupported("Unknown camera", make, model, mode));
  return it->second;
}

// The pointer refers into db and is valid only as long as db is. An unknown size gives nullptr.
const Camera* cameras_by_size_get(const CameraDatabase& db, std::uint64_t size) {
  auto it = db.cameras_by_size.find(size);
  return it == db.cameras_by_size.end() ? nullptr : &it->second;
}

}  // namespace ambrisa::raw

namespace ambrisa::raw {

std::expected<std::vector<std::pair<std::uint32_t, std::uint32_t>>, std::string> read_rational_pairs(
    const toml::array& values) {
  std::vector<std::pair<std::uint32_t, std::uint32_t>> pairs;
  for (const auto& element : values) {
    const auto* pair = element.as_array();
    // The size test has to come before get(0) and get(1), which return null past the end. One bad
    // element rejects the whole list.
    if (!pair || pair->size() < 2 || !pair->get(0)->is_integer() || !pair->get(1)->is_integer()) {
      return std::unexpected(std::string("Invalid lens database"));
    }
    pairs.emplace_back(static_cast<std::uint32_t>(*pair->get(0)->value<std::int64_t>()),
                       static_cast<std::uint32_t>(*pair->get(1)->value<std::int64_t>()));
  }
  return pairs;
}

}  // namespace ambrisa::raw
