// Identity clustering: checks, sorting, label propagation over the pair
// graph, and the per-group core, support and representative rules.

#include <algorithm>
#include <bit>
#include <numeric>
#include <thread>
#include <unordered_map>

#include "ambrisa/ml/face_identity_clustering.hpp"
#include "face_identity_clustering_internal.hpp"

namespace ambrisa::ml {
namespace {

using face_clustering::FaceMatrix;
using face_clustering::SimilarityGraph;

// Turns checked face records into identity clusters. The records are sorted first, and from then
// on a node number means a position in that sorted order; the matrix, the zevir numbers, the
// labels and the cleanup arrays are all indexed by it. The similarity graph feeds label
// propagation, nodes with the same label form a group, and GroupCleanup reduces each group to at
// most one face per zevir or rejects it. Faces that end in no cluster are returned as unassigned.
// Ties are settled by label or node number, so neither input order nor thread timing decides them.
constexpr int kPropagationPasses = 20;
// Moves the starting node from pass to pass. With n = 1000, pass 1 has start 973 and pass 2 has
// start 946.
constexpr std::size_t kPassStride = 9973;

MlError invalid_input(std::string detail) {
  return MlError::with_detail(MlErrorKind::FaceIdentityInputInvalid, std::move(detail));
}

// Without a colon, find gives npos and the whole id is returned. The view points into the caller's
// characters, so the id must outlive it.
std::string_view zevir_part(std::string_view face_instance_id) {
  return face_instance_id.substr(0, face_instance_id.find(':'));
}

// A key whose integer order is the total order of 32-bit floats.
std::int32_t total_order_key(float value) {
  const auto bits = std::bit_cast<std::int32_t>(value);
  // For a negative value the shift yields 0x7FFFFFFF, so every bit but the sign flips and larger
  // magnitudes sort lower; other values stay as they are. -0.0 becomes -1, just below +0.0 at 0.
  return bits ^ static_cast<std::int32_t>(static_cast<std::uint32_t>(bits >> 31) >> 1);
}

// Labels after propagation over the graph; node i starts with label i.
std::vector<std::uint32_t> propagate_labels(const SimilarityGraph& graph, std::size_t n) {
  // A node can take over just the labels its neighbours hold, so labels stay below n and can index
  // sums and seen directly.
  std::vector<std::uint32_t> labels(n);
  std::iota(labels.begin(), labels.end(), 0U);
  std::vector<float> sums(n, 0.0F);
  std::vector<std::uint8_t> seen(n, 0);
  std::vector<std::uint32_t> touched;
  for (int pass = 0; pass < kPropagationPasses; ++pass) {
    // The remainder needs n > 0; the caller returns early for empty input.
    const std::size_t start = (static_cast<std::size_t>(pass) * kPassStride) % n;
    bool changed = false;
    for (std::size_t k = 0; k < n; ++k) {
      // Even passes walk upwards from start, odd ones downwards from the node before it. With n =
      // 5, pass 1 has start 3 and visits 2, 1, 0, 4, 3. Adding n before subtracting keeps the
      // unsigned value from wrapping.
      const std::size_t node = pass % 2 == 0 ? (start + k) % n : (start + n - 1 - k) % n;
      // A node without neighbours keeps its own label. The skip also guarantees that touched is
      // not empty when front() is read below.
      if (graph.degree(node) == 0) continue;
      touched.clear();
      for (const auto* e = graph.begin(node); e != graph.end(node); ++e) {
        // Labels are updated in place, so nodes later in the same pass already see the new ones.
        // The outcome therefore depends on the visiting order, and running this loop in parallel
        // would change it.
        const std::uint32_t label = labels[e->node];
        if (seen[label] == 0) {
          seen[label] = 1;
          touched.push_back(label);
        }
        sums[label] += e->weight;
      }
      std::uint32_t winner = touched.front();
      for (std::uint32_t label : touched) {
        const std::int32_t key = total_order_key(sums[label]);
        const std::int32_t best = total_order_key(sums[winner]);
        // The largest summed weight wins, and equal sums go to the smaller label. If neighbours
        // carry labels 4, 7, 4 with weights 0.3, 0.5, 0.3, label 4 wins with 0.6 against 0.5.
        if (key > best || (key == best && label < winner)) winner = label;
      }
      // Resetting just the touched labels keeps the cost per node tied to its degree instead of n,
      // and leaves both arrays zeroed for the next node.
      for (std::uint32_t label : touched) {
        sums[label] = 0.0F;
        seen[label] = 0;
      }
      if (winner != labels[node]) {
        labels[node] = winner;
        changed = true;
      }
    }
    // If no label changed, another pass would see the same sums in whatever order it visits the
    // nodes, so stopping here loses nothing.
    if (!changed) break;
  }
  return labels;
}

// Number of distinct zevirs in `zevirs` (sorted in place), stopping at `cap`.
std::size_t distinct_count(std::vector<std::uint32_t>& zevirs) {
  // unique drops adjacent repeats, hence the sort: {3, 1, 3} becomes {1, 3, 3} and counts 2. The
  // vector keeps its length with an unspecified tail, so it should not be read afterwards.
  std::sort(zevirs.begin(), zevirs.end());
  return static_cast<std::size_t>(std::unique(zevirs.begin(), zevirs.end()) - zevirs.begin());
}

// Members [begin, end) of one group, handled by one task.
struct Chunk {
  // An index into the groups vector; begin and end are positions in that group's member list, not
  // node numbers.
  std::uint32_t group = 0;
  std::uint32_t begin = 0;
  std::uint32_t end = 0;
};

constexpr std::uint32_t kChunkMembers = 32;
constexpr std::size_t kPackFrom = 64;  // lists this long are packed for many-at-a-time dot products

struct GroupState {
  std::vector<std::uint32_t> members;  // ascending nodes
  std::vector<std::uint32_t> core;     // ascending core members
  bool alive = true;
};

// Holds references to the faces, zevir numbers and policy, which must outlive it. Groups share no
// node, so parallel tasks write separate elements of the per-node arrays without locks. Core marks
// are set but never cleared, so an object serves one run.
class GroupCleanup {
 public:
  GroupCleanup(const FaceMatrix& faces, const std::vector<std::uint32_t>& zevir, const FaceTevPolicy& policy,
               unsigned threads)
      : faces_(faces), zevir_(zevir), policy_(policy), threads_(threads), core_(faces.rows, 0),
        eligible_(faces.rows, 0), score_(faces.rows, 0.0F) {}

  // Nodes kept as cluster members, one list per accepted group.
  std::vector<std::vector<std::uint32_t>> run(std::vector<GroupState>& groups) {
    // The order is fixed: core marks fill the core lists, the scores are computed against those
    // lists, and the representatives are chosen by score and eligibility.
    mark_core(groups);
    for (auto& group : groups) {
      for (std::uint32_t m : group.members) {
        if (core_[m] != 0) group.core.push_back(m);
      }
      std::vector<std::uint32_t> photos;
      for (std::uint32_t m : group.core) photos.push_back(zevir_[m]);
      // A group whose core covers too few photos is dropped before scoring, which saves its dot
      // products.
      group.alive = distinct_count(photos) >= policy_.min_photos;
    }
    score_members(groups);
    std::vector<std::vector<std::uint32_t>> accepted;
    for (const auto& group : groups) {
      if (!group.alive) continue;
      auto representatives = pick_representatives(group);
      std::size_t core_count = 0;
      for (std::uint32_t r : representatives) core_count += core_[r];
      const std::size_t needed = std::max<std::size_t>(policy_.min_photos, 3);
      // The doubled count tests for at least half core faces without rounding: of 5
      // representatives 3 must be core, since 2 * 2 = 4 falls short.
      if (representatives.size() >= needed && 2 * core_count >= representatives.size()) {
        accepted.push_back(std::move(representatives));
      }
    }
    return accepted;
  }

 private:
  // Calls visit(m, columns, dots) for every member m of the (alive) groups,
  // with dots[c] = dot(m, columns[c]) for the group's `columns_of` list.
  // Small groups share one parallel loop with plain dot products; a large
  // list is packed once and its members' rows are computed many at a time.
  template <typename ColumnsOf, typename Visit>
  void for_each_member_row(const std::vector<GroupState>& groups, bool alive_only, ColumnsOf columns_of,
                           Visit visit) const {
    std::vector<Chunk> small;
    std::vector<std::uint32_t> large;
    for (std::size_t g = 0; g < groups.size(); ++g) {
      if (alive_only && !groups[g].alive) continue;
      // The length of the column list decides, not the number of members. A group of 100 members
      // with 40 core faces is packed when marking core but takes the plain route when scoring.
      if (columns_of(groups[g]).size() >= kPackFrom) {
        large.push_back(static_cast<std::uint32_t>(g));
      } else {
        add_chunks(groups, static_cast<std::uint32_t>(g), small);
      }
    }
    auto run = [&](const Chunk& chunk, const face_clustering::PackedFaces* packed) {
      const auto& group = groups[chunk.group];
      const std::vector<std::uint32_t>& columns = columns_of(group);
      const std::span<const std::uint32_t> rows(group.members.data() + chunk.begin, chunk.end - chunk.begin);
      std::vector<float> dots;
      if (packed != nullptr) {
        face_clustering::dot_rows(faces_, rows, *packed, dots);
      } else {
        dots.resize(rows.size() * columns.size());
        for (std::size_t r = 0; r < rows.size(); ++r) {
          for (std::size_t c = 0; c < columns.size(); ++c) {
            dots[r * columns.size() + c] =
                face_clustering::dot(faces_.row(rows[r]), faces_.row(columns[c]), faces_.dims);
          }
        }
      }
      // Visits run concurrently on several threads, so a visitor may write just the entries of the
      // member it is given.
      for (std::size_t r = 0; r < rows.size(); ++r) visit(rows[r], columns, dots.data() + r * columns.size());
    };
    face_clustering::parallel_for(small.size(), threads_, [&](std::size_t t) { run(small[t], nullptr); });
    for (std::uint32_t g : large) {
      // One packed copy is shared read-only by all tasks of this group. parallel_for returns after
      // its threads are joined, so the copy can be released before the next group.
      const auto packed = face_clustering::pack_faces(faces_, columns_of(groups[g]));
      std::vector<Chunk> chunks;
      add_chunks(groups, g, chunks);
      face_clustering::parallel_for(chunks.size(), threads_, [&](std::size_t t) { run(chunks[t], &packed); });
    }
  }

  static void add_chunks(const std::vector<GroupState>& groups, std::uint32_t g, std::vector<Chunk>& out) {
    const auto size = static_cast<std::uint32_t>(groups[g].members.size());
    // The last chunk may be shorter: 70 members give [0, 32), [32, 64) and [64, 70).
    for (std::uint32_t begin = 0; begin < size; begin += kChunkMembers) {
      out.push_back({g, begin, std::min(begin + kChunkMembers, size)});
    }
  }

  // A member is core when its strong matches among the group's faces of
  // other photos lie in at least two distinct photos.
  void mark_core(const std::vector<GroupState>& groups) {
    for_each_member_row(
        groups, false, [](const GroupState& g) -> const std::vector<std::uint32_t>& { return g.members; },
        [&](std::uint32_t m, const std::vector<std::uint32_t>& columns, const float* dots) {
          std::uint32_t first_photo = 0;
          bool have_first = false;
          for (std::size_t c = 0; c < columns.size(); ++c) {
            const std::uint32_t x = columns[c];
            if (x == m || zevir_[x] == zevir_[m] || dots[c] < policy_.core_similarity) continue;
            if (!have_first) {
              // Remembering one photo is enough to detect a second. Strong matches in photos 2, 2,
              // 3 make m core at the third match; matches in 2, 2 alone do not.
              first_photo = zevir_[x];
              have_first = true;
            } else if (zevir_[x] != first_photo) {
              core_[m] = 1;
              return;
            }
          }
        });
  }

  // Support (distinct other photos among close core faces) and score (sum of
  // the close core faces' dot products, in ascending node order).
  void score_members(const std::vector<GroupState>& groups) {
    for_each_member_row(
        groups, true, [](const GroupState& g) -> const std::vector<std::uint32_t>& { return g.core; },
        [&](std::uint32_t m, const std::vector<std::uint32_t>& columns, const float* dots) {
          std::vector<std::uint32_t> photos;
          float score = 0.0F;
          for (std::size_t c = 0; c < columns.size(); ++c) {
            if (dots[c] < policy_.border_similarity) continue;
            // Close core faces of m's own photo, including m itself when it is core, add to the
            // score but not to the photo support below.
            score += dots[c];
            if (zevir_[columns[c]] != zevir_[m]) photos.push_back(zevir_[columns[c]]);
          }
          score_[m] = score;
          // A core face is eligible without counting photos; a border face needs close core faces
          // in two other photos.
          eligible_[m] = core_[m] != 0 || distinct_count(photos) >= 2 ? 1 : 0;
        });
  }

  // One face per zevir: a core face wins over a border face, otherwise the
  // strictly higher score wins and the earlier node keeps a tie.
  std::vector<std::uint32_t> pick_representatives(const GroupState& group) const {
    std::vector<std::uint32_t> chosen;
    std::unordered_map<std::uint32_t, std::size_t> slot_of_zevir;
    for (std::uint32_t m : group.members) {
      if (eligible_[m] == 0) continue;
      // chosen.size() is the slot that the push_back below fills. For a zevir already present the
      // map is unchanged and yields the slot of its current face.
      const auto [it, inserted] = slot_of_zevir.try_emplace(zevir_[m], chosen.size());
      if (inserted) {
        chosen.push_back(m);
        continue;
      }
      std::uint32_t& e = chosen[it->second];
      if ((core_[m] != 0 && core_[e] == 0) || score_[m] > score_[e]) e = m;
    }
    return chosen;
  }

  const FaceMatrix& faces_;
  const std::vector<std::uint32_t>& zevir_;
  const FaceTevPolicy& policy_;
  unsigned threads_;
  // Bytes rather than vector<bool>, whose packed bits could not be written from several threads
  // without a race.
  std::vector<std::uint8_t> core_;
  std::vector<std::uint8_t> eligible_;
  std::vector<float> score_;
};

}  // namespace

std::expected<FaceIdentityClusters, MlError> cluster_face_identities(std::span<const FaceIdentityEmbedding> records,
                                                                    const FaceIdentityEngine& engine,
                                                                    const FaceTevPolicy& policy,
                                                                    const FaceClusteringOptions& options) {
  return cluster_face_identities(records, engine.identity_profile_id(), policy, options);
}

std::expected<FaceIdentityClusters, MlError> cluster_face_identities(
    std::span<const FaceIdentityEmbedding> records, const platform::Uuid& identity_profile_id,
    const FaceTevPolicy& policy, const FaceClusteringOptions& options) {
  if (!face_tev_policy_in_range(policy)) return std::unexpected(invalid_input(std::string(kFaceTevPolicyRangeMessage)));
  for (const auto& record : records) {
    if (auto checked = check_identity_record(record, identity_profile_id); !checked) {
      return std::unexpected(checked.error());
    }
  }

  const std::size_t n = records.size();
  // Maps a node to its record's index in the caller's span, so records are never moved and results
  // are translated back through it.
  std::vector<std::size_t> order(n);
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    if (records[a].space_id != records[b].space_id) return records[a].space_id < records[b].space_id;
    return records[a].face_instance_id < records[b].face_instance_id;
  });
  for (std::size_t i = 1; i < n; ++i) {
    // Sorting by space first puts any change of space between two neighbours, so one linear scan
    // finds it. Once a single space is established, equal ids are adjacent too, which the next
    // loop relies on.
    if (records[order[i - 1]].space_id != records[order[i]].space_id) {
      return std::unexpected(MlError::fixed(MlErrorKind::FaceClusteringMixedSpaces));
    }
  }
  for (std::size_t i = 1; i < n; ++i) {
    if (records[order[i - 1]].face_instance_id == records[order[i]].face_instance_id) {
      return std::unexpected(invalid_input("face identity input contains a duplicate face instance id"));
    }
  }

  FaceIdentityClusters result;
  // Counts every unordered pair, including pairs from the same photo, which the graph leaves out:
  // 4 records give 6.
  result.compared_pairs = n < 2 ? 0 : static_cast<std::uint64_t>(n) * (n - 1) / 2;
  if (n == 0) return result;

  // hardware_concurrency may return 0 when the count is unknown, hence the floor of 1.
  const unsigned threads = options.threads != 0 ? options.threads : std::max(1U, std::thread::hardware_concurrency());

  FaceMatrix faces;
  faces.rows = n;
  faces.dims = kIdentityDimensions;
  faces.values.resize(n * faces.dims);
  std::vector<std::uint32_t> zevir(n);
  std::unordered_map<std::string_view, std::uint32_t> zevir_ids;
  for (std::size_t i = 0; i < n; ++i) {
    const auto& record = records[order[i]];
    std::copy(record.embedding.begin(), record.embedding.end(),
              faces.values.begin() + static_cast<std::ptrdiff_t>(i * faces.dims));
    // The map size is read before the insertion, so a new zevir gets the next free number from 0
    // and a known one keeps its number. The keys view the ids inside the records.
    zevir[i] = zevir_ids.try_emplace(zevir_part(record.face_instance_id), static_cast<std::uint32_t>(zevir_ids.size()))
                   .first->second;
  }

  const SimilarityGraph graph =
      face_clustering::build_similarity_graph(faces, zevir, policy.similarity, policy.max_neighbours, threads);
  const std::vector<std::uint32_t> labels = propagate_labels(graph, n);

  // Groups too small to reach the least cluster size cannot yield anything.
  const std::size_t least_size = std::max<std::size_t>(policy.min_photos, 3);
  std::vector<std::vector<std::uint32_t>> by_label(n);
  // Ascending i leaves every member list ascending, which the core lists, the order of score sums
  // and the tie rule for representatives build on.
  for (std::size_t i = 0; i < n; ++i) by_label[labels[i]].push_back(static_cast<std::uint32_t>(i));
  std::vector<GroupState> groups;
  for (auto& members : by_label) {
    if (members.size() >= least_size) groups.push_back({std::move(members), {}, true});
  }

  GroupCleanup cleanup(faces, zevir, policy, threads);
  std::vector<std::uint8_t> assigned(n, 0);
  const auto& first = records[order[0]];
  for (const auto& members : cleanup.run(groups)) {
    FaceIdentityCluster cluster{{}, first.space_id, first.identity_profile_id};
    for (std::uint32_t m : members) {
      assigned[m] = 1;
      cluster.face_instance_ids.push_back(records[order[m]].face_instance_id);
    }
    std::sort(cluster.face_instance_ids.begin(), cluster.face_instance_ids.end());
    result.clusters.push_back(std::move(cluster));
  }
  // Each id list is already sorted and no two clusters share a face, so this comparison never ties
  // and the cluster order is fully determined.
  std::sort(result.clusters.begin(), result.clusters.end(),
            [](const FaceIdentityCluster& a, const FaceIdentityCluster& b) {
              return a.face_instance_ids < b.face_instance_ids;
            });
  // Nodes follow the sorted records, so the unassigned ids come out sorted.
  for (std::size_t i = 0; i < n; ++i) {
    // This also covers members of accepted groups that lost their zevir's slot to another face or
    // were not eligible.
    if (assigned[i] == 0) result.unassigned.push_back(records[order[i]].face_instance_id);
  }
  return result;
}

}  // namespace ambrisa::ml
