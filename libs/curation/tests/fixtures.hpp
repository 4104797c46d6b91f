/*
 * Small builders that turn short numbers into identifiers, capture times, signals and pair
 * evidence, so the tests can write their cases compactly. `shot` builds on `id` and `at`, and the
 * pair builders name assets by the same numbers.
 */
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "ambrisa/curation/grouping.hpp"

namespace ambrisa::curation::testing {

// Identifier n: its order follows n (the last two bytes hold it).
inline Uuid id(std::uint16_t n) {
  std::array<std::uint8_t, 16> bytes{};
  // The version 4 and variant bits of a UUID. They are the same in all results, so they don't
  // affect the order.
  bytes[6] = 0x40;
  bytes[8] = 0x80;
  bytes[14] = static_cast<std::uint8_t>(n >> 8);
  bytes[15] = static_cast<std::uint8_t>(n);
  return Uuid(bytes);
}

// Negative offsets work too.
inline CaptureTime at(std::int64_t seconds, std::uint32_t nanoseconds = 0) {
  return CaptureTime{1'700'000'000 + seconds, nanoseconds};
}

// A signal from camera "canon/r5" captured at `seconds` (plus nanoseconds).
inline CurationSignal shot(std::uint16_t n, std::int64_t seconds, std::uint32_t nanoseconds = 0) {
  return CurationSignal{.camera_key = std::string("canon/r5"),
                        .sharpness_score = 0.5f,
                        .quality_score = 0.5f,
                        .asset_id = id(n),
                        .captured_at = at(seconds, nanoseconds)};
}

// The default 0.9 is above the minimum similarity of all three strictness policies.
inline PairEvidence similar(std::uint16_t a, std::uint16_t b, std::optional<float> similarity = 0.9f) {
  return PairEvidence{.visual_similarity = similarity, .fingerprint_distance = std::nullopt,
                      .left_asset_id = id(a), .right_asset_id = id(b)};
}

inline PairEvidence fingerprint(std::uint16_t a, std::uint16_t b, std::uint16_t distance) {
  return PairEvidence{.visual_similarity = std::nullopt, .fingerprint_distance = distance,
                      .left_asset_id = id(a), .right_asset_id = id(b)};
}

}  // namespace ambrisa::curation::testing
