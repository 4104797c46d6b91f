/*
 * Holds the number work around the identity model: packing an aligned crop into an input tensor,
 * scaling raw output to unit length, and checking a finished record. The layout value selects
 * channel order and pixel scaling on the way in, and the expected length on the way out.
 */
#include <array>
#include <cmath>

#include "ambrisa/ml/face_identity.hpp"

namespace ambrisa::ml {
namespace {

// Smallest norm accepted before dividing, so a vector near zero gives an error instead of huge or
// undefined values.
constexpr float kEpsilon = 1.1920929e-7F;

MlError invalid_embedding(std::string detail) { return face_identity_embedding(std::move(detail)); }

// True for an empty span, which is why callers test the size as well.
bool all_finite(std::span<const float> values) {
  for (float v : values) {
    if (!std::isfinite(v)) return false;
  }
  return true;
}

bool hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

}  // namespace

std::vector<float> identity_input_tensor(const AlignedFaceCrop& crop, std::uint8_t layout) {
  constexpr std::size_t plane = std::size_t{kAlignedFaceSide} * kAlignedFaceSide;
  // Channel read into each plane, in tensor order.
  const std::array<unsigned, 3> channels = layout == 2 ? std::array<unsigned, 3>{2, 1, 0}
                                                       : std::array<unsigned, 3>{0, 1, 2};
  // The tensor must hold at least three full planes, since the loop below writes up to index 3 *
  // plane - 1.
  std::vector<float> tensor(kIdentityInputValues, 0.0F);
  for (std::size_t p = 0; p < plane; ++p) {
    for (std::size_t c = 0; c < 3; ++c) {
      const auto v = static_cast<float>(crop.bytes[p * 3 + channels[c]]);
      // Interleaved pixels become separate planes: with layout 2, plane 0 gets byte 2 of each
      // pixel. Layout 0 keeps 0 to 255, while the others map 0 to -1 and 255 to 1.
      tensor[c * plane + p] = layout == 0 ? v : v / 127.5F - 1.0F;
    }
  }
  return tensor;
}

std::expected<std::vector<float>, MlError> normalize_identity_output(std::span<const float> output,
                                                                               std::uint8_t layout) {
  const bool sface = layout == 0;
  const std::size_t expected = sface ? 128 : kIdentityDimensions;
  if (output.size() != expected || !all_finite(output)) {
    return std::unexpected(invalid_embedding(sface ? "SFace must output 128 finite values"
                                                   : "face model output must be 512 finite values"));
  }
  float sum = 0;
  for (float v : output) sum += v * v;
  const float n = std::sqrt(sum);
  if (!std::isfinite(n) || n <= kEpsilon) {
    return std::unexpected(
        invalid_embedding(sface ? "SFace output has an invalid norm" : "face model output has an invalid norm"));
  }
  // A 128-value output is padded with zeros to the full length, which leaves its norm at 1.
  std::vector<float> out(kIdentityDimensions, 0.0F);
  for (std::size_t i = 0; i < output.size(); ++i) out[i] = output[i] / n;
  return out;
}

std::expected<void, MlError> check_identity_record(const FaceIdentityEmbedding& record,
                                                            const platform::Uuid& identity_profile_id) {
  if (record.identity_profile_id != identity_profile_id) {
    return std::unexpected(face_profile_mismatch());
  }
  if (record.embedding.size() != kIdentityDimensions || !all_finite(record.embedding)) {
    return std::unexpected(invalid_embedding("embedding must contain 512 finite values"));
  }
  const auto& digest = record.aligned_input_sha256;
  bool digest_ok = digest.size() == 64;
  for (char c : digest) digest_ok = digest_ok && hex_digit(c);
  if (!digest_ok) return std::unexpected(invalid_embedding("aligned input digest is malformed"));
  // Summing in double keeps rounding error well below the tolerance. A norm of 0.99998 is off by
  // 0.00002 and is refused.
  double sum = 0;
  for (float v : record.embedding) sum += static_cast<double>(v) * static_cast<double>(v);
  const double norm = std::sqrt(sum);
  if (!std::isfinite(norm) || std::fabs(norm - 1.0) > 1e-5) {
    return std::unexpected(invalid_embedding("embedding is not L2 normalized"));
  }
  return {};
}

}  // namespace ambrisa::ml
