/*
 * Defines the JSON form of the profile registry and the rules its camera and lens profiles must
 * meet. Text is first read into typed records and then validated as a whole, so
 * parse_profile_registry returns either a fully valid registry or an error. The validators are
 * layered: the registry check calls one per profile, and a lens profile passes its optional
 * Lensfun data to smaller ones. Writing a registry for storage runs the same validation first, so
 * reading and storing hold to one set of rules.
 */
#include "ambrisa/editing/profile_registry.hpp"

#include <cmath>
#include <unordered_set>

#include "ambrisa/editing/write.hpp"
#include "ambrisa/platform/utf8.hpp"
#include "checks/check_support.hpp"
#include "codecs.hpp"
#include "records_json.hpp"

namespace ambrisa::editing {

inline const auto& describe(json::Tag<ZevirProfileRegistry>) {
  using R = ZevirProfileRegistry;
  // A missing schemaVersion counts as 1 and a missing profile list as empty, so a registry with
  // only lens profiles can leave out the camera list.
  static const auto d = json::record<R>(
      "ZevirProfileRegistry", record_rules, field("schemaVersion", &R::schema_version, defaults_to(std::uint16_t{1})),
      field("source", &R::source).ends_array(),
      field("cameraProfiles", &R::camera_profiles, defaults_to(std::vector<ZevirCameraProfile>{})),
      field("lensProfiles", &R::lens_profiles, defaults_to(std::vector<ZevirLensProfile>{})));
  return d;
}

inline const auto& describe(json::Tag<RapidResolvedProfileIds>) {
  using R = RapidResolvedProfileIds;
  static const auto d = json::record<R>("RapidResolvedProfileIds", record_rules,
                                        field("cameraProfileId", &R::camera_profile_id),
                                        field("lensProfileId", &R::lens_profile_id));
  return d;
}

namespace {

const std::string invalid_registry = "profile registry contains invalid or duplicate profiles";

// The limits themselves are allowed, while NaN and infinities are refused.
bool finite_within(float v, float limit) { return std::isfinite(v) && std::fabs(v) <= limit; }
bool finite_in(float v, float low, float high) { return std::isfinite(v) && v >= low && v <= high; }
bool all_finite_within(const auto& values, float limit) {
  for (const auto& v : values) {
    if (!finite_within(v, limit)) return false;
  }
  return true;
}
bool all_finite(const auto& values) {
  for (float v : values) {
    if (!std::isfinite(v)) return false;
  }
  return true;
}
// The 160 limit is in bytes of the untrimmed id; an id of nothing but whitespace is refused.
bool is_profile_id(const std::string& id) { return id.size() <= 160 && !platform::trim_unicode_whitespace(id).empty(); }
bool has_control(std::string_view text) { return checks::has_control_character(text); }

}  // namespace

// Inverts by dividing the adjugate by the determinant, in double precision. With 2 on the diagonal
// the determinant is 8 and each diagonal adjugate entry 4, giving 0.5. Returns nullopt when the
// determinant is within 0.0001 of zero or when an inverse entry exceeds 32: a diagonal of 0.01, 1,
// 1 has determinant 0.01 but needs an entry of 100.
std::optional<Matrix3> invert_color_matrix_checked(const Matrix3& m) {
  const double a = m[0][0], b = m[0][1], c = m[0][2], d = m[1][0], e = m[1][1], f = m[1][2], g = m[2][0], h = m[2][1],
               i = m[2][2];
  const double det = a * (e * i - f * h) - b * (d * i - f * g) + c * (d * h - e * g);
  if (!std::isfinite(det) || std::fabs(det) <= 0.0001) return std::nullopt;
  // Already transposed, so entry [r][k] divided by the determinant is entry [r][k] of the inverse.
  const double adjugate[3][3] = {{e * i - f * h, c * h - b * i, b * f - c * e},
                                 {f * g - d * i, a * i - c * g, c * d - a * f},
                                 {d * h - e * g, b * g - a * h, a * e - b * d}};
  Matrix3 out{};
  for (int r = 0; r < 3; ++r) {
    for (int k = 0; k < 3; ++k) {
      const double v = adjugate[r][k] / det;
      if (!std::isfinite(v) || std::fabs(v) > 32) return std::nullopt;
      out[r][k] = static_cast<float>(v);
    }
  }
  return out;
}

// Optional parts are checked only when present. The alternate matrix must have an inverse that
// invert_color_matrix_checked accepts, while the main matrix needs only a determinant away from
// zero. Temperatures have no range here, they just have to be finite.
bool is_valid_camera_profile(const ZevirCameraProfile& p) {
  if (!is_profile_id(p.profile_id) || !finite_in(p.strength, 0, 1)) return false;
  for (const auto& row : p.matrix) {
    if (!all_finite_within(row, 8)) return false;
  }
  if (!finite_within(p.exposure_bias, 8)) return false;
  if (p.four_channel_matrix) {
    for (const auto& row : *p.four_channel_matrix) {
      if (!all_finite_within(row, 32)) return false;
    }
  }
  if (p.alternate_matrix) {
    for (const auto& row : *p.alternate_matrix) {
      if (!all_finite_within(row, 8)) return false;
    }
    if (!invert_color_matrix_checked(*p.alternate_matrix)) return false;
  }
  if (p.primary_temperature_kelvin && !std::isfinite(*p.primary_temperature_kelvin)) return false;
  if (p.alternate_temperature_kelvin && !std::isfinite(*p.alternate_temperature_kelvin)) return false;
  // The main matrix must be invertible: its determinant in 32-bit floats.
  const auto& m = p.matrix;
  // Inverse entries are not bounded here. A main matrix with diagonal 0.01, 1, 1 is valid although
  // invert_color_matrix_checked returns nullopt for it, so code that inverts a main matrix must
  // handle that result.
  const float det = m[0][0] * (m[1][1] * m[2][2] - m[1][2] * m[2][1]) - m[0][1] * (m[1][0] * m[2][2] - m[1][2] * m[2][0]) +
                    m[0][2] * (m[1][0] * m[2][1] - m[1][1] * m[2][0]);
  return std::isfinite(det) && std::fabs(det) > 0.0001f;
}

// The model name fixes the number of coefficients: one for poly3, two for poly5, three for ptlens.
// Other names are refused.
bool is_valid_lensfun_distortion(const ZevirLensfunDistortion& d) {
  const std::size_t n = d.coefficients.size();
  const bool shape = (d.model == "poly3" && n == 1) || (d.model == "poly5" && n == 2) || (d.model == "ptlens" && n == 3);
  return shape && std::isfinite(d.focal) && d.focal > 0 && all_finite(d.coefficients);
}

// The same name means a different count here: poly3 takes six coefficients, against one for
// distortion.
bool is_valid_lensfun_tca(const ZevirLensfunTca& t) {
  const std::size_t n = t.coefficients.size();
  const bool shape = (t.model == "poly3" && n == 6) || (t.model == "linear" && n == 2);
  return shape && std::isfinite(t.focal) && t.focal > 0 && all_finite(t.coefficients);
}

// The source must be a bare file name: a slash, backslash or colon refuses it, so a path such as
// db/lens.xml fails. The digest is 64 hex digits in either case.
bool is_valid_lensfun_provenance(const ZevirLensfunProvenance& p) {
  const auto& name = p.source_file_name;
  if (platform::trim_unicode_whitespace(name).empty() || name.size() > 255 || has_control(name) ||
      name.find_first_of("/:\\") != std::string::npos) {
    return false;
  }
  if (p.source_sha256.size() != 64) return false;
  for (char c : p.source_sha256) {
    // The cast is needed because isxdigit is undefined for negative values, which a plain char can
    // hold.
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  }
  const auto& version = p.database_format_version;
  return !platform::trim_unicode_whitespace(version).empty() && version.size() <= 32 && !has_control(version);
}

// A distance of zero is allowed, while focal length and aperture must be above zero.
bool is_valid_lensfun_vignetting(const ZevirLensfunVignetting& v) {
  return v.model == "pa" && std::isfinite(v.focal) && v.focal > 0 && std::isfinite(v.aperture) && v.aperture > 0 &&
         std::isfinite(v.distance) && v.distance >= 0 && all_finite(v.coefficients);
}

// Each part may be absent, so a correction with none of them is valid.
bool is_valid_lensfun_correction(const ZevirLensfunCorrection& c) {
  if (c.crop_factor && !finite_in(*c.crop_factor, 0.1f, 20)) return false;
  if (c.distortion && !is_valid_lensfun_distortion(*c.distortion)) return false;
  if (c.tca && !is_valid_lensfun_tca(*c.tca)) return false;
  if (c.vignetting && !is_valid_lensfun_vignetting(*c.vignetting)) return false;
  return !c.provenance || is_valid_lensfun_provenance(*c.provenance);
}

bool is_valid_lens_profile(const ZevirLensProfile& p) {
  if (!is_profile_id(p.profile_id)) return false;
  if (!finite_within(p.distortion, 100) || !finite_within(p.chromatic_aberration, 100) || !finite_within(p.vignette, 100)) {
    return false;
  }
  if (p.focal_length_mm && !finite_in(*p.focal_length_mm, 0.1f, 2000)) return false;
  if (p.vignette_midpoint && !finite_in(*p.vignette_midpoint, 0, 1)) return false;
  if (p.coefficients) {
    const auto& k = *p.coefficients;
    if (!all_finite_within(k.radial, 1) || !all_finite_within(k.tangential, 0.5f) || !all_finite_within(k.center, 1)) {
      return false;
    }
  }
  return !p.lensfun || is_valid_lensfun_correction(*p.lensfun);
}

// Also requires ids to be unique within each list. Camera and lens ids are kept apart, so one id
// may appear once in both.
bool validate_profile_registry(const ZevirProfileRegistry& r) {
  if (r.schema_version != 1) return false;
  if (r.source && (r.source->size() > 256 || platform::trim_unicode_whitespace(*r.source).empty())) return false;
  std::unordered_set<std::string_view> camera_ids;
  std::unordered_set<std::string_view> lens_ids;
  // Repeats show up as a size difference at the end: ids A, B, A leave two entries in the set
  // against three profiles. The views point into r, which is not changed here.
  for (const auto& p : r.camera_profiles) camera_ids.insert(p.profile_id);
  for (const auto& p : r.lens_profiles) lens_ids.insert(p.profile_id);
  for (const auto& p : r.camera_profiles) {
    if (!is_valid_camera_profile(p)) return false;
  }
  for (const auto& p : r.lens_profiles) {
    if (!is_valid_lens_profile(p)) return false;
  }
  return camera_ids.size() == r.camera_profiles.size() && lens_ids.size() == r.lens_profiles.size();
}

std::expected<ZevirProfileRegistry, EditingError> read_profile_registry(std::string_view text) {
  // A named local lasts until the function returns and so spans the read below; an unnamed
  // temporary would be gone before it.
  const ListBudget budget;
  auto read = json::read_text<ZevirProfileRegistry>(text);
  if (!read) return std::unexpected(EditingError::reading(std::move(read.error())));
  return std::move(*read);
}

std::expected<ZevirProfileRegistry, EditingError> parse_profile_registry(std::string_view bytes) {
  auto registry = read_profile_registry(bytes);
  if (!registry) return registry;
  if (!validate_profile_registry(*registry)) return editing_failure(invalid_registry);
  return registry;
}

// Writes compact text without validating, unlike write_profile_registry, but with the same float
// format.
std::string write_profile_registry_reply(const ZevirProfileRegistry& registry) {
  return json::write_text(registry, json::F32Text::edit);
}

std::string write_resolved_profile_ids(const RapidResolvedProfileIds& ids) { return json::write_text(ids); }

// Refuses to write a registry that parse_profile_registry would reject for its contents.
std::expected<std::string, EditingError> write_profile_registry(const ZevirProfileRegistry& registry) {
  if (!validate_profile_registry(registry)) return editing_failure(invalid_registry);
  std::string out;
  json::append_text(out, registry, json::F32Text::edit);
  return json::indent_text(out);
}

}  // namespace ambrisa::editing
