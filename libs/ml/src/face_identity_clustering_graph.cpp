// The similarity graph of the identity clustering: every pair of faces is
// compared once. The faces are cut into blocks; a tile is the pair work of
// two blocks. Threads take tiles one after another, compute their dot
// products without any lock, and then offer the tile's edges to the
// neighbour lists of its two blocks under those blocks' locks. A node's kept
// list is the best `max_neighbours` of all its candidates under a total order
// (weight, then node), which is the same whatever order the candidates arrive
// in, so the graph does not depend on the thread count.

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <mutex>
#include <system_error>
#include <thread>

#include "face_identity_clustering_internal.hpp"

namespace ambrisa::ml::face_clustering {
namespace {

constexpr std::size_t kPanelColumns = 8;  // faces per packed panel
constexpr std::size_t kRowGroup = 4;      // rows per kernel call
constexpr std::size_t kRowChunk = 64;     // rows kept hot while the panels of a tile stream past
constexpr std::size_t kMinBlock = 64;
constexpr std::size_t kMaxBlock = 1024;

bool better(const Neighbour& a, const Neighbour& b) {
  if (a.weight != b.weight) return a.weight > b.weight;
  return a.node < b.node;
}

// Bounded best lists, one per node, each a heap with its worst entry on top.
class NeighbourHeaps {
 public:
  NeighbourHeaps(std::size_t rows, std::uint32_t capacity)
      : capacity_(capacity), slots_(rows * capacity), sizes_(rows, 0) {}

  void offer(std::uint32_t node, Neighbour candidate) {
    Neighbour* first = slots_.data() + std::size_t{node} * capacity_;
    std::uint32_t& size = sizes_[node];
    if (size < capacity_) {
      first[size++] = candidate;
      std::push_heap(first, first + size, better);
      return;
    }
    if (!better(candidate, first[0])) return;
    std::pop_heap(first, first + size, better);
    first[size - 1] = candidate;
    std::push_heap(first, first + size, better);
  }

  SimilarityGraph finish(unsigned threads) const {
    SimilarityGraph graph;
    graph.offsets.assign(sizes_.size() + 1, 0);
    for (std::size_t i = 0; i < sizes_.size(); ++i) graph.offsets[i + 1] = graph.offsets[i] + sizes_[i];
    graph.entries.resize(graph.offsets.back());
    parallel_for(sizes_.size(), threads, [&](std::size_t i) {
      const Neighbour* first = slots_.data() + i * capacity_;
      Neighbour* out = graph.entries.data() + graph.offsets[i];
      std::copy(first, first + sizes_[i], out);
      std::sort(out, out + sizes_[i], better);
    });
    return graph;
  }

 private:
  std::size_t capacity_;
  std::vector<Neighbour> slots_;
  std::vector<std::uint32_t> sizes_;
};

struct Tile {
  std::uint32_t a = 0;
  std::uint32_t b = 0;
};

// Every pair of blocks a <= b once.
std::vector<Tile> all_tiles(std::uint32_t blocks) {
  std::vector<Tile> tiles;
  for (std::uint32_t a = 0; a < blocks; ++a) {
    for (std::uint32_t b = a; b < blocks; ++b) tiles.push_back({a, b});
  }
  return tiles;
}

// One edge found in a tile, kept until the tile's blocks are locked.
struct Edge {
  std::uint32_t i = 0;
  std::uint32_t j = 0;
  float weight = 0.0F;
};

// Copies faces row_of(0) ... row_of(count - 1) into panels of eight, value k
// of the eight faces side by side; missing faces of the last panel are zeros.
template <typename RowOf>
void pack_rows(std::size_t count, std::size_t dims, RowOf row_of, std::vector<float>& packed) {
  const std::size_t panels = (count + kPanelColumns - 1) / kPanelColumns;
  packed.assign(panels * dims * kPanelColumns, 0.0F);
  for (std::size_t c = 0; c < count; ++c) {
    float* panel = packed.data() + (c / kPanelColumns) * dims * kPanelColumns;
    const float* row = row_of(c);
    for (std::size_t k = 0; k < dims; ++k) panel[k * kPanelColumns + c % kPanelColumns] = row[k];
  }
}

void pack_block(const FaceMatrix& faces, std::size_t begin, std::size_t end, std::vector<float>& packed) {
  pack_rows(end - begin, faces.dims, [&](std::size_t c) { return faces.row(begin + c); }, packed);
}

using Lanes = float __attribute__((vector_size(kPanelColumns * sizeof(float))));

// Four rows against one panel: 32 dot products, each lane summed in index
// order from zero with a separate multiply and add, as dot() does.
[[gnu::always_inline]] inline void dot_4x8(const float* const (&rows)[kRowGroup], const float* panel, std::size_t dims,
                                           float (&out)[kRowGroup][kPanelColumns]) {
  Lanes acc0 = {};
  Lanes acc1 = {};
  Lanes acc2 = {};
  Lanes acc3 = {};
  for (std::size_t k = 0; k < dims; ++k) {
    Lanes column;
    std::memcpy(&column, panel + k * kPanelColumns, sizeof column);
    acc0 += column * rows[0][k];
    acc1 += column * rows[1][k];
    acc2 += column * rows[2][k];
    acc3 += column * rows[3][k];
  }
  std::memcpy(out[0], &acc0, sizeof acc0);
  std::memcpy(out[1], &acc1, sizeof acc1);
  std::memcpy(out[2], &acc2, sizeof acc2);
  std::memcpy(out[3], &acc3, sizeof acc3);
}

struct TileWork {
  const FaceMatrix* faces = nullptr;
  const std::uint32_t* zevir = nullptr;
  float similarity = 0.0F;
  const float* zero_row = nullptr;
};

// Rows [i0, i1) against the packed faces [j0, j1); only pairs i < j count.
// Appends the tile's edges to `edges`.
[[gnu::always_inline]] inline void tile_pairs(const TileWork& work, std::size_t i0, std::size_t i1, std::size_t j0,
                                              std::size_t j1, const float* packed, std::vector<Edge>& edges) {
  const std::size_t dims = work.faces->dims;
  float out[kRowGroup][kPanelColumns];
  for (std::size_t chunk = i0; chunk < i1; chunk += kRowChunk) {
    const std::size_t chunk_end = std::min(chunk + kRowChunk, i1);
    for (std::size_t jb = j0; jb < j1; jb += kPanelColumns) {
      const std::size_t je = std::min(jb + kPanelColumns, j1);
      const float* panel = packed + ((jb - j0) / kPanelColumns) * dims * kPanelColumns;
      for (std::size_t g = chunk; g < chunk_end; g += kRowGroup) {
        if (je - 1 <= g) break;  // no face of the panel lies after these rows
        const float* rows[kRowGroup];
        for (std::size_t r = 0; r < kRowGroup; ++r) {
          rows[r] = g + r < chunk_end ? work.faces->row(g + r) : work.zero_row;
        }
        dot_4x8(rows, panel, dims, out);
        for (std::size_t r = 0; r < kRowGroup && g + r < chunk_end; ++r) {
          const std::size_t i = g + r;
          for (std::size_t c = 0; c < je - jb; ++c) {
            const std::size_t j = jb + c;
            if (j <= i) continue;
            const float s = out[r][c];
            if (s < work.similarity || work.zevir[i] == work.zevir[j]) continue;
            edges.push_back({static_cast<std::uint32_t>(i), static_cast<std::uint32_t>(j), s * s});
          }
        }
      }
    }
  }
}

void tile_pairs_portable(const TileWork& work, std::size_t i0, std::size_t i1, std::size_t j0, std::size_t j1,
                         const float* packed, std::vector<Edge>& edges) {
  tile_pairs(work, i0, i1, j0, j1, packed, edges);
}

#if defined(__x86_64__) && defined(__GNUC__)
// The same code with 256-bit registers; AVX2 alone brings no fused
// multiply-add, so every value stays the same.
[[gnu::target("avx2")]] void tile_pairs_avx2(const TileWork& work, std::size_t i0, std::size_t i1, std::size_t j0,
                                             std::size_t j1, const float* packed, std::vector<Edge>& edges) {
  tile_pairs(work, i0, i1, j0, j1, packed, edges);
}
#endif

using TileFunction = void (*)(const TileWork&, std::size_t, std::size_t, std::size_t, std::size_t, const float*,
                              std::vector<Edge>&);

TileFunction pick_tile_function() {
#if defined(__x86_64__) && defined(__GNUC__)
  if (__builtin_cpu_supports("avx2")) return tile_pairs_avx2;
#endif
  return tile_pairs_portable;
}

// Rows against every packed face: out[r * count + c].
[[gnu::always_inline]] inline void rows_against(const FaceMatrix& faces, std::span<const std::uint32_t> rows,
                                                const PackedFaces& columns, const float* zero_row, float* out) {
  const std::size_t dims = faces.dims;
  float block[kRowGroup][kPanelColumns];
  // Each panel stays in the nearest cache while the rows pass it.
  for (std::size_t jb = 0; jb < columns.count; jb += kPanelColumns) {
    const float* panel = columns.values.data() + (jb / kPanelColumns) * dims * kPanelColumns;
    for (std::size_t g = 0; g < rows.size(); g += kRowGroup) {
      const float* pointers[kRowGroup];
      for (std::size_t r = 0; r < kRowGroup; ++r) {
        pointers[r] = g + r < rows.size() ? faces.row(rows[g + r]) : zero_row;
      }
      dot_4x8(pointers, panel, dims, block);
      for (std::size_t r = 0; r < kRowGroup && g + r < rows.size(); ++r) {
        for (std::size_t c = 0; c < kPanelColumns && jb + c < columns.count; ++c) {
          out[(g + r) * columns.count + jb + c] = block[r][c];
        }
      }
    }
  }
}

void rows_against_portable(const FaceMatrix& faces, std::span<const std::uint32_t> rows, const PackedFaces& columns,
                           const float* zero_row, float* out) {
  rows_against(faces, rows, columns, zero_row, out);
}

#if defined(__x86_64__) && defined(__GNUC__)
[[gnu::target("avx2")]] void rows_against_avx2(const FaceMatrix& faces, std::span<const std::uint32_t> rows,
                                               const PackedFaces& columns, const float* zero_row, float* out) {
  rows_against(faces, rows, columns, zero_row, out);
}
#endif

// Starts up to `count` helper threads running `work`. Work is shared out
// dynamically, so when the system refuses a thread the ones started (and the
// calling thread) do it all.
template <typename Work>
void spawn_helpers(std::vector<std::jthread>& pool, std::size_t count, Work& work) {
  for (std::size_t t = 0; t < count; ++t) {
    try {
      pool.emplace_back(std::ref(work));
    } catch (const std::system_error&) {
      return;
    }
  }
}

}  // namespace

PackedFaces pack_faces(const FaceMatrix& faces, std::span<const std::uint32_t> nodes) {
  PackedFaces packed;
  packed.count = nodes.size();
  pack_rows(nodes.size(), faces.dims, [&](std::size_t c) { return faces.row(nodes[c]); }, packed.values);
  return packed;
}

void dot_rows(const FaceMatrix& faces, std::span<const std::uint32_t> rows, const PackedFaces& columns,
              std::vector<float>& out) {
  out.resize(rows.size() * columns.count);
  const std::vector<float> zero_row(faces.dims, 0.0F);
#if defined(__x86_64__) && defined(__GNUC__)
  if (__builtin_cpu_supports("avx2")) {
    rows_against_avx2(faces, rows, columns, zero_row.data(), out.data());
    return;
  }
#endif
  rows_against_portable(faces, rows, columns, zero_row.data(), out.data());
}

float dot(const float* a, const float* b, std::size_t dims) {
  float s = 0.0F;
  for (std::size_t k = 0; k < dims; ++k) s += a[k] * b[k];
  return s;
}

void parallel_for(std::size_t count, unsigned threads, const std::function<void(std::size_t)>& body) {
  if (threads <= 1 || count < 2) {
    for (std::size_t i = 0; i < count; ++i) body(i);
    return;
  }
  const std::size_t workers = std::min<std::size_t>(threads, count);
  const std::size_t step = std::max<std::size_t>(1, count / (workers * 16));
  std::atomic<std::size_t> next{0};
  auto run = [&] {
    for (;;) {
      const std::size_t begin = next.fetch_add(step);
      if (begin >= count) return;
      const std::size_t end = std::min(begin + step, count);
      for (std::size_t i = begin; i < end; ++i) body(i);
    }
  };
  std::vector<std::jthread> pool;
  spawn_helpers(pool, workers - 1, run);
  run();
}

SimilarityGraph build_similarity_graph(const FaceMatrix& faces, const std::vector<std::uint32_t>& zevir,
                                       float similarity, std::uint32_t max_neighbours, unsigned threads) {
  const std::size_t n = faces.rows;
  threads = std::max(1U, threads);
  NeighbourHeaps heaps(n, max_neighbours);
  if (n < 2) return heaps.finish(1);

  const std::size_t wanted = (n + std::size_t{4} * threads - 1) / (std::size_t{4} * threads);
  const std::size_t block = std::clamp(wanted, kMinBlock, kMaxBlock);
  const auto blocks = static_cast<std::uint32_t>((n + block - 1) / block);
  const std::vector<Tile> tiles = all_tiles(blocks);
  const auto workers = static_cast<unsigned>(std::min<std::size_t>(threads, tiles.size()));

  const std::vector<float> zero_row(faces.dims, 0.0F);
  const TileWork work{&faces, zevir.data(), similarity, zero_row.data()};
  const TileFunction run_tile = pick_tile_function();
  std::vector<std::mutex> block_locks(blocks);
  std::atomic<std::size_t> next{0};

  auto worker = [&] {
    std::vector<float> packed;
    std::vector<Edge> edges;
    for (;;) {
      const std::size_t t = next.fetch_add(1);
      if (t >= tiles.size()) return;
      const Tile tile = tiles[t];
      const std::size_t i0 = std::size_t{tile.a} * block;
      const std::size_t j0 = std::size_t{tile.b} * block;
      const std::size_t j1 = std::min(j0 + block, n);
      pack_block(faces, j0, j1, packed);
      edges.clear();
      run_tile(work, i0, std::min(i0 + block, n), j0, j1, packed.data(), edges);
      if (edges.empty()) continue;
      std::unique_lock<std::mutex> lock_a(block_locks[tile.a], std::defer_lock);
      std::unique_lock<std::mutex> lock_b(block_locks[tile.b], std::defer_lock);
      if (tile.a == tile.b) {
        lock_a.lock();
      } else {
        std::lock(lock_a, lock_b);
      }
      for (const Edge& e : edges) {
        heaps.offer(e.i, {e.j, e.weight});
        heaps.offer(e.j, {e.i, e.weight});
      }
    }
  };
  {
    std::vector<std::jthread> pool;
    spawn_helpers(pool, workers - 1, worker);
    worker();
  }
  return heaps.finish(threads);
}

}  // namespace ambrisa::ml::face_clustering
