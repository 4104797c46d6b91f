#pragma once

// Identity embeddings of single faces: the 512-value unit vector the people
// grouping compares by dot product, the model input built from an aligned
// crop, the normalisation of the model output and the record check applied
// wherever an embedding record is accepted.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "ambrisa/ml/face_alignment.hpp"
#include "ambrisa/ml/face_error.hpp"
#include "ambrisa/platform/uuid.hpp"

namespace ambrisa::ml {

inline constexpr std::size_t kIdentityDimensions = 512;
inline constexpr std::size_t kIdentityInputValues = std::size_t{3} * kAlignedFaceSide * kAlignedFaceSide;

struct FaceIdentityEmbedding {
  // Within one asset's analysis, the face index in decimal.
  std::string face_instance_id;
  std::string source_blob_hash;
  std::string aligned_input_sha256;
  std::vector<float> embedding;
  platform::Uuid space_id;
  platform::Uuid identity_profile_id;
};

// Input layouts: 0 = R, G, B planes of raw bytes (128-value model); 2 = B, G, R
// planes scaled to [-1, 1]; any other = R, G, B planes scaled to [-1, 1].
inline constexpr std::uint8_t kBuffaloInputLayout = 3;

// The [1, 3, 112, 112] planar input of one crop for a layout.
[[nodiscard]] std::vector<float> identity_input_tensor(const AlignedFaceCrop& crop, std::uint8_t layout);

// Divides the model output by its norm; a 128-value output (layout 0) is
// padded with 384 zeros.
[[nodiscard]] std::expected<std::vector<float>, FaceError> normalize_identity_output(
    std::span<const float> output, std::uint8_t layout);

// Checks a record against the identity profile it must belong to: profile,
// 512 finite values, a 64-digit hexadecimal crop digest and unit norm within
// 1e-5 (computed in double precision).
[[nodiscard]] std::expected<void, FaceError> check_identity_record(const FaceIdentityEmbedding& record,
                                                                          const platform::Uuid& identity_profile_id);

}  // namespace ambrisa::ml
