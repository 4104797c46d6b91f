#pragma once

// Pieces of the identity clustering shared by its source files: the face
// matrix, the dot product, the threaded pair graph and a parallel loop.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

namespace ambrisa::ml::face_clustering {

// The embeddings of the sorted records, one row of `dims` floats per face.
struct FaceMatrix {
  std::size_t rows = 0;
  std::size_t dims = 0;
  std::vector<float> values;  // rows * dims, row-major

  [[nodiscard]] const float* row(std::size_t i) const { return values.data() + i * dims; }
};

struct Neighbour {
  std::uint32_t node = 0;
  float weight = 0.0F;
};

// Each node's kept neighbours, best first (weight descending, then node
// ascending), as one flat list with per-node offsets.
struct SimilarityGraph {
  std::vector<std::size_t> offsets;  // rows + 1
  std::vector<Neighbour> entries;

  [[nodiscard]] std::size_t degree(std::size_t i) const { return offsets[i + 1] - offsets[i]; }
  [[nodiscard]] const Neighbour* begin(std::size_t i) const { return entries.data() + offsets[i]; }
  [[nodiscard]] const Neighbour* end(std::size_t i) const { return entries.data() + offsets[i + 1]; }
};

// The 32-bit dot product summed in index order from zero; the graph's block
// kernel computes exactly the same value for every pair.
[[nodiscard]] float dot(const float* a, const float* b, std::size_t dims);

// Faces packed for dot_rows: eight faces side by side per value.
struct PackedFaces {
  std::size_t count = 0;
  std::vector<float> values;
};

[[nodiscard]] PackedFaces pack_faces(const FaceMatrix& faces, std::span<const std::uint32_t> nodes);

// out[r * columns.count + c] = dot(rows[r], column c), each exactly the value
// dot() gives, computed many at a time.
void dot_rows(const FaceMatrix& faces, std::span<const std::uint32_t> rows, const PackedFaces& columns,
              std::vector<float>& out);

// The graph of every pair of faces of different zevirs whose dot product s
// reaches `similarity`, weighted s * s, keeping each node's `max_neighbours`
// best. The pair work is split across `threads`; the graph does not depend
// on the split.
[[nodiscard]] SimilarityGraph build_similarity_graph(const FaceMatrix& faces, const std::vector<std::uint32_t>& zevir,
                                                     float similarity, std::uint32_t max_neighbours, unsigned threads);

// Runs body(i) for every i in [0, count) on up to `threads` threads (the
// calling thread among them); bodies must be independent.
void parallel_for(std::size_t count, unsigned threads, const std::function<void(std::size_t)>& body);

}  // namespace ambrisa::ml::face_clustering
