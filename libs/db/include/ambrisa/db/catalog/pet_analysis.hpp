#pragma once

// Storing one pet analysis of an asset: the analysis run of its detector and
// the cats and dogs it found, each with an optional identity embedding.
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ambrisa/db/error.hpp"
#include "ambrisa/db/pool.hpp"
#include "ambrisa/db/value.hpp"

namespace ambrisa::db::catalog {

inline constexpr std::size_t kMaxPetDetections = 300;
inline constexpr std::size_t kPetEmbeddingDimensions = 512;

// One detection as it is written; the embedding is borrowed from the caller.
struct PetDetectionWrite {
  std::string_view species;  // "cat" or "dog"
  std::optional<std::span<const float>> embedding;
  float confidence = 0;
  float left = 0;
  float top = 0;
  float right = 0;
  float bottom = 0;
  std::uint16_t detection_index = 0;
};

// The writes of an analysis result's detections, in their order. `Detection`
// is any record with detection_index, confidence, left, top, right, bottom and
// an optional vector of floats `embedding`; `species_text(detection)` names its
// species ("cat" or "dog"). The writes borrow the embeddings from `detections`.
template <class Detection, class SpeciesText>
std::vector<PetDetectionWrite> pet_detection_writes(const std::vector<Detection>& detections,
                                                    SpeciesText species_text) {
  std::vector<PetDetectionWrite> writes;
  writes.reserve(detections.size());
  for (const Detection& d : detections) {
    PetDetectionWrite write;
    write.species = species_text(d);
    if (d.embedding) write.embedding = std::span<const float>(*d.embedding);
    write.confidence = d.confidence;
    write.left = d.left;
    write.top = d.top;
    write.right = d.right;
    write.bottom = d.bottom;
    write.detection_index = d.detection_index;
    writes.push_back(write);
  }
  return writes;
}

// Checks the detections (at most 300, indexes used once, cat or dog, bounded
// boxes of some size, embeddings of 512 finite values of unit length within
// 0.001) and then, in one transaction while the asset still has that original
// and the two profiles are the space's detector and identity profiles: marks
// the pets represented on this asset and detector inactive, upserts the run and
// each detection, and deletes the detector's detections the result no longer
// has. Every check failure is InvalidPetDetection.
std::expected<void, DbError> store_pet_analysis(const Pool& pool, const Uuid& space_id, const Uuid& asset_id,
                                                const std::string& source_blob_hash, const Uuid& detector_profile_id,
                                                const Uuid& identity_profile_id,
                                                const std::vector<PetDetectionWrite>& detections);

// The array literal of PostgreSQL's real[] for a float vector, shortest round-trip forms.
std::string real_array_text(std::span<const float> values);

}  // namespace ambrisa::db::catalog
