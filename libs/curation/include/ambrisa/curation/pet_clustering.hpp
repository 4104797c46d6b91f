#pragma once

// Which pet detections show the same animal: greedy agglomerative clustering
// with complete linkage over candidate pairs taken in the byte order of their
// keys, so the same input always gives the same clusters.
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ambrisa::curation {

enum class PetSpecies { cat, dog };

struct PetClusterDetection {
  std::string key;  // unique among the inputs, e.g. "<asset id>:<detection index>"
  PetSpecies species = PetSpecies::cat;
  std::vector<float> embedding;  // 512 finite values of unit length within 0.001
};

struct PetCandidatePair {
  std::string left;
  std::string right;
  friend auto operator<=>(const PetCandidatePair&, const PetCandidatePair&) = default;
};

struct PetCluster {
  std::vector<std::string> members;  // ascending byte order
  PetSpecies species = PetSpecies::cat;
  friend bool operator==(const PetCluster&, const PetCluster&) = default;
};

// Every failure is one error: the input breaks the identity model's contract.
struct PetClusteringError {
  std::string_view message() const { return "curation provider output violates its model profile contract"; }
};

inline constexpr std::size_t kPetEmbeddingLength = 512;

// Every detection lands in exactly one cluster; clusters come ordered by their
// smallest key. Two clusters join only when every member of one is within
// max_distance (cosine distance, inclusive, 0 to 2) of every member of the other.
std::expected<std::vector<PetCluster>, PetClusteringError> cluster_pet_identities(
    std::vector<PetClusterDetection> detections, std::vector<PetCandidatePair> pairs, float max_distance);

}  // namespace ambrisa::curation
