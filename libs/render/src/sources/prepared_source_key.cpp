/*
 * Builds the cache key of a prepared source as a SHA-256 digest over the source's identity, the
 * requested size and region, and those edits that change the prepared pixels. Edits without such
 * an effect add nothing, so changing them keeps the cached result usable. The order of the feeds
 * is part of the key: moving one changes the keys. Failures to write an edit as JSON end the
 * computation with a preview error.
 */
#include "ambrisa/render/prepared_source_key.hpp"

#include <bit>
#include <cmath>
#include <cstring>

#include "ambrisa/editing/camera_profile_digest.hpp"
#include "ambrisa/editing/write.hpp"
#include "ambrisa/json/format.hpp"
#include "ambrisa/platform/sha256.hpp"

namespace ambrisa::render {

namespace {

namespace ops = editing::operations;

constexpr float no_effect = 1.1920929e-7f;  // 2^-23
// Compared with a strict greater-than: 4000 x 3000 is exactly 12,000,000 pixels and does not count
// as large.
constexpr std::uint64_t large_image_pixels = 12'000'000;

// The shifts fix the order as lowest byte first on any machine: 300 is fed as 2C 01 00 00 in hex.
void feed_u32(platform::Sha256& digest, std::uint32_t value) {
  const unsigned char bytes[4] = {static_cast<unsigned char>(value), static_cast<unsigned char>(value >> 8),
                                  static_cast<unsigned char>(value >> 16), static_cast<unsigned char>(value >> 24)};
  digest.update(bytes, 4);
}

void append_number(std::string& out, float value) {
  // JSON has no NaN or infinity, so both are written as null.
  out += std::isfinite(value) ? json::format_edit_f32(value) : "null";
}

RapidError key_failure(const editing::EditingError& error) {
  return RapidError::preview("prepared source cache key failed: " + error.message);
}

// What one operation adds to the key: its compact JSON, a smaller array, or
// nothing when it does not change the prepared pixels.
std::expected<void, RapidError> feed_operation(platform::Sha256& digest, const editing::ZevirOperation& operation,
                                               const PreparedSourceKeyInputs& in, bool large,
                                               bool equalizer_present) {
  bool whole = false;
  std::string text;
  text.reserve(128);
  if (const auto* tone = std::get_if<ops::ToneEqualizer>(&operation)) {
    // A radius of 64 on an image that is not large adds nothing; 65 adds the whole operation.
    whole = tone->params.mask_blur_radius > 64 || large;
  } else if (std::holds_alternative<ops::ContrastEqualizer>(operation)) {
    whole = large;
  } else if (std::holds_alternative<ops::ColorCalibration>(operation)) {
    // Color calibration counts here only outside Interactive quality and when either equalizer is
    // in the edit list.
    whole = in.quality != ZevirPreviewQuality::Interactive && equalizer_present;
  } else if (const auto* highlights = std::get_if<ops::HighlightReconstruction>(&operation)) {
    whole = highlights->strength > 0;
  } else if (const auto* detail = std::get_if<ops::Detail>(&operation)) {
    // Just the two super-resolution values enter the key, so changes to other detail settings
    // leave it alone. If either value is zero, nothing is added.
    if (detail->super_resolution > 0 && detail->super_resolution_strength > 0) {
      text += '[';
      append_number(text, detail->super_resolution);
      text += ',';
      append_number(text, detail->super_resolution_strength);
      text += ']';
    }
  } else if (const auto* lens = std::get_if<ops::LensCorrection>(&operation)) {
    const bool defringes = lens->defringe && (lens->defringe->purple_amount > no_effect ||
                                              lens->defringe->green_amount > no_effect);
    // A profile id is enough by itself; without one, some amount must exceed no_effect. The
    // distortion and aberration tests use magnitudes, since those may be negative, while the
    // defringe amounts are compared as they are.
    if (lens->profile_id || std::abs(lens->distortion) > no_effect ||
        std::abs(lens->chromatic_aberration) > no_effect || defringes) {
      text += '[';
      // The array has five fixed places, with null for an absent part, so a missing value cannot
      // shift the next one into its place.
      if (lens->profile_id) json::append_string(text, *lens->profile_id);
      else text += "null";
      text += ',';
      if (lens->profile_data) {
        auto profile = editing::write_lens_profile(*lens->profile_data);
        if (!profile) return std::unexpected(key_failure(profile.error()));
        text += *profile;
      } else {
        text += "null";
      }
      text += ',';
      append_number(text, lens->distortion);
      text += ',';
      append_number(text, lens->chromatic_aberration);
      text += ',';
      if (lens->defringe) {
        auto defringe = editing::write_defringe_params(*lens->defringe);
        if (!defringe) return std::unexpected(key_failure(defringe.error()));
        text += *defringe;
      } else {
        text += "null";
      }
      text += ']';
    }
  } else {
    whole = std::visit(
        [](const auto& op) {
          using T = std::decay_t<decltype(op)>;
          // Operation types not handled above and not named here add no text. A new type that
          // alters the prepared pixels has to be listed, or edits to it would find the old cached
          // result.
          return std::is_same_v<T, ops::ExternalEditBase> || std::is_same_v<T, ops::RawDenoise> ||
                 std::is_same_v<T, ops::RestorationProtection> || std::is_same_v<T, ops::Geometry> ||
                 std::is_same_v<T, ops::PerspectiveTransform> || std::is_same_v<T, ops::CameraProfile> ||
                 std::is_same_v<T, ops::FlatField> || std::is_same_v<T, ops::Retouch> ||
                 std::is_same_v<T, ops::PortraitRetouch> || std::is_same_v<T, ops::DepthRelight> ||
                 std::is_same_v<T, ops::SkyReplacement> || std::is_same_v<T, ops::GeneratedPatch> ||
                 std::is_same_v<T, ops::GeneratedCanvas>;
        },
        operation);
  }
  if (whole) {
    if (auto written = editing::append_operation(text, operation); !written) {
      return std::unexpected(key_failure(written.error()));
    }
  }
  // Empty text leaves the digest as it was, so an operation without effect gives the same key as
  // one that is absent.
  digest.update(text);
  return {};
}

}  // namespace

// Reads two digits per byte, in either case, because OR with 0x20 lowers a letter: "3F" gives 3 *
// 16 + 15 = 63. Input must be hex digits; bytes beyond a short input stay zero and an odd last
// digit is ignored.
Fingerprint fingerprint_from_hex(std::string_view hex) {
  auto nibble = [](char c) {
    return static_cast<std::uint8_t>(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
  };
  Fingerprint out{};
  for (std::size_t i = 0; i < out.size() && i * 2 + 1 < hex.size(); ++i) {
    out[i] = static_cast<std::uint8_t>(nibble(hex[i * 2]) << 4 | nibble(hex[i * 2 + 1]));
  }
  return out;
}

// The validation key, source and operations pointers must be set, as they are dereferenced without
// a test.
std::expected<Fingerprint, RapidError> prepared_source_cache_key(const PreparedSourceKeyInputs& in) {
  platform::Sha256 digest;
  digest.update(source_validation_key_text(*in.validation_key));
  digest.update(in.source->source_blob);
  if (in.source->proxy_blob) digest.update(*in.source->proxy_blob);
  digest.update(std::string_view(quality_name(in.quality)));
  feed_u32(digest, in.width);
  feed_u32(digest, in.height);
  if (in.region) {
    feed_u32(digest, in.region->x);
    feed_u32(digest, in.region->y);
    feed_u32(digest, in.region->width);
    feed_u32(digest, in.region->height);
  }
  const auto& operations = *in.operations;
  auto has = [&](auto probe) { return std::any_of(operations.begin(), operations.end(), probe); };
  const ops::CameraProfile* camera = nullptr;
  for (const auto& op : operations) {
    // The first camera profile wins. With none in the list, the last failed get_if leaves the
    // pointer null.
    if ((camera = std::get_if<ops::CameraProfile>(&op))) break;
  }
  if (camera) {
    // Used when the list has no Global operation; otherwise the first one supplies the
    // temperature. Global adds nothing in feed_operation, so this is where its temperature reaches
    // the key.
    float temperature = 5600.0f;
    for (const auto& op : operations) {
      if (const auto* global = std::get_if<ops::Global>(&op)) {
        temperature = global->adjustment.temperature_kelvin;
        break;
      }
    }
    // The identity of the camera-profile result at the scene temperature.
    const auto profile_key = editing::camera_profile_digest(camera->profile, temperature);
    digest.update(std::string_view("camera-profile-temperature"));
    digest.update(profile_key.data(), profile_key.size());
  }
  // Widened before multiplying: 70,000 x 70,000 is 4.9 billion, which would wrap in 32 bits and
  // could look small.
  const bool large = std::uint64_t{in.width} * in.height > large_image_pixels;
  // Worked out over the whole list first, because a color calibration may stand before the
  // equalizer it depends on.
  const bool equalizer_present = has([](const auto& op) {
    return std::holds_alternative<ops::ToneEqualizer>(op) || std::holds_alternative<ops::ContrastEqualizer>(op);
  });
  for (const auto& operation : operations) {
    if (auto fed = feed_operation(digest, operation, in, large, equalizer_present); !fed) {
      return std::unexpected(fed.error());
    }
  }
  return fingerprint_from_hex(digest.hex());
}

}  // namespace ambrisa::render
