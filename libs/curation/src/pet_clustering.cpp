/*
 * Checks all detections first, then sorts them by key and gives each its own cluster. The
 * candidate pairs, sorted in turn, are tried once each, and a pair joins the two clusters that
 * hold its ends when all their members are close enough. Clusters hold positions in the sorted
 * detections, so ascending positions also mean ascending keys. Any broken input returns the error
 * before a cluster is built.
 */
#include "ambrisa/curation/pet_clustering.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <optional>

namespace ambrisa::curation {
namespace {

// An empty key counts as blank too, since all_of is true for an empty range.
bool blank(std::string_view key) {
  return std::all_of(key.begin(), key.end(), [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); });
}

bool valid_embedding(const std::vector<float>& embedding) {
  if (embedding.size() != kPetEmbeddingLength) return false;
  float sum = 0.0F;
  for (float v : embedding) {
    if (!std::isfinite(v)) return false;
    sum += v * v;
  }
  return std::abs(std::sqrt(sum) - 1.0F) <= 0.001F;
}

// One minus the dot product is the cosine distance only because both inputs passed
// valid_embedding: unit length and equal size.
float distance(const std::vector<float>& a, const std::vector<float>& b) {
  float dot = 0.0F;
  for (std::size_t i = 0; i < a.size(); ++i) dot += a[i] * b[i];
  return 1.0F - dot;
}

using Cluster = std::vector<std::size_t>;  // ascending detection indices

// The position of the cluster holding `index`: one walk over the list, each
// cluster searched by halves.
std::optional<std::size_t> cluster_of(const std::vector<Cluster>& clusters, std::size_t index) {
  for (std::size_t at = 0; at < clusters.size(); ++at) {
    if (std::binary_search(clusters[at].begin(), clusters[at].end(), index)) return at;
  }
  return std::nullopt;
}

}  // namespace

std::expected<std::vector<PetCluster>, PetClusteringError> cluster_pet_identities(
    std::vector<PetClusterDetection> detections, std::vector<PetCandidatePair> pairs, float max_distance) {
  if (!std::isfinite(max_distance) || max_distance < 0.0F || max_distance > 2.0F) {
    return std::unexpected(PetClusteringError{});
  }
  for (const auto& d : detections) {
    if (blank(d.key) || !valid_embedding(d.embedding)) return std::unexpected(PetClusteringError{});
  }
  // Sorting comes first for three reasons: duplicates become neighbours, positions follow key
  // order, and the views stored in index_of must not be disturbed by a later move.
  std::sort(detections.begin(), detections.end(), [](const auto& a, const auto& b) { return a.key < b.key; });
  for (std::size_t i = 1; i < detections.size(); ++i) {
    if (detections[i - 1].key == detections[i].key) return std::unexpected(PetClusteringError{});
  }
  std::map<std::string_view, std::size_t> index_of;
  std::vector<Cluster> clusters;
  clusters.reserve(detections.size());
  for (std::size_t i = 0; i < detections.size(); ++i) {
    index_of.emplace(detections[i].key, i);
    clusters.push_back({i});
  }
  // The order decides the result, because an early join can block a later one.
  std::sort(pairs.begin(), pairs.end());
  pairs.erase(std::unique(pairs.begin(), pairs.end()), pairs.end());

  for (const auto& pair : pairs) {
    auto left = index_of.find(pair.left);
    auto right = index_of.find(pair.right);
    // A pair naming an unknown key is skipped rather than treated as an error.
    if (left == index_of.end() || right == index_of.end()) continue;
    if (detections[left->second].species != detections[right->second].species) continue;
    auto left_cluster = cluster_of(clusters, left->second);
    auto right_cluster = cluster_of(clusters, right->second);
    if (!left_cluster || !right_cluster) return std::unexpected(PetClusteringError{});
    if (*left_cluster == *right_cluster) continue;
    // With a limit of 0.3 and distances a-b 0.1, b-c 0.2 and a-c 0.5, a and b join first; the pair
    // b-c is then refused because a-c is too far.
    bool linked = true;
    for (std::size_t x : clusters[*left_cluster]) {
      for (std::size_t y : clusters[*right_cluster]) {
        // Written so that a NaN distance fails the test.
        if (detections[x].species != detections[y].species ||
            !(max_distance >= distance(detections[x].embedding, detections[y].embedding))) {
          linked = false;
          break;
        }
      }
      if (!linked) break;
    }
    if (!linked) continue;
    // Folding into the lower position keeps that index valid when the erase shifts the later
    // clusters down.
    const std::size_t keep = std::min(*left_cluster, *right_cluster);
    const std::size_t fold = std::max(*left_cluster, *right_cluster);
    Cluster moved = std::move(clusters[fold]);
    clusters.erase(clusters.begin() + static_cast<std::ptrdiff_t>(fold));
    clusters[keep].insert(clusters[keep].end(), moved.begin(), moved.end());
    // cluster_of searches by halves, so the joined list must be ascending again before the next
    // pair.
    std::sort(clusters[keep].begin(), clusters[keep].end());
  }

  std::vector<PetCluster> out;
  out.reserve(clusters.size());
  for (const Cluster& cluster : clusters) {
    PetCluster c;
    c.species = detections[cluster.front()].species;
    for (std::size_t i : cluster) c.members.push_back(detections[i].key);
    out.push_back(std::move(c));
  }
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.members.front() < b.members.front(); });
  return out;
}

}  // namespace ambrisa::curation
