/*
 * Gives the faces of a bundle distinct numbers and carries the numbers of stored faces over to the
 * incoming faces that overlap them. Box pairs are scored by overlap and taken best first, then the
 * numbers are copied across the pairs, and unmatched faces move only if their number is already
 * claimed. A completed renumbering ends by rewriting the face ids in the identity records, which
 * are text copies of the numbers and would otherwise go stale. Records and faces are paired by
 * position, so their order in the bundle matters.
 */
#include "ambrisa/ml/face_numbering.hpp"

#include <algorithm>
#include <cstdint>
#include <set>

namespace ambrisa::ml {
namespace {

constexpr const char* kContract = "curation provider output violates its model profile contract";
constexpr std::uint16_t kFullLandmarks = 478;

// Identity record i and the face instance it names: instance i when every face
// has a record, else the i-th face with a full landmark set.
void pair_identities(CurationSignalBundle& b) {
  if (!b.face_identity) return;
  auto& records = b.face_identity->value;
  std::vector<const FaceInstanceDetection*> targets;
  for (const auto& f : b.face_instances) {
    // With three faces and two records, only faces with 478 landmarks become targets. If the two
    // lists still differ in length, the surplus records keep the id they had.
    if (records.size() == b.face_instances.size() || f.landmark_count == kFullLandmarks) targets.push_back(&f);
  }
  for (std::size_t i = 0; i < records.size() && i < targets.size(); ++i) {
    records[i].face_instance_id = std::to_string(targets[i]->face_index);
  }
}

float iou(const FaceInstanceDetection& a, const FaceInstanceDetection& b) {
  // Boxes that do not touch give a negative difference. Without the floor at zero, two negative
  // sides would multiply into a false overlap.
  const float w = std::max(0.0F, std::min(a.bounds_right, b.bounds_right) - std::max(a.bounds_left, b.bounds_left));
  const float h = std::max(0.0F, std::min(a.bounds_bottom, b.bounds_bottom) - std::max(a.bounds_top, b.bounds_top));
  const float inter = w * h;
  const float uni = (a.bounds_right - a.bounds_left) * (a.bounds_bottom - a.bounds_top) + (b.bounds_right - b.bounds_left) * (b.bounds_bottom - b.bounds_top) - inter;
  // Two boxes of zero area have no union, and the test avoids dividing by it. Unit-high boxes
  // spanning 0 to 2 and 1 to 3 share 1 of 3, so they score one third.
  return uni > 0.0F ? inter / uni : 0.0F;
}

}  // namespace

bool normalize_face_numbering(CurationSignalBundle& bundle) {
  std::set<std::uint32_t> taken;
  std::int64_t highest = -1;
  for (auto& face : bundle.face_instances) {
    // The first face with a number keeps it. Numbers 0, 0, 1 become 0, 1, 2: the second face takes
    // 1, which then pushes the third on to 2.
    if (taken.contains(face.face_index)) {
      std::uint32_t next = static_cast<std::uint32_t>(highest + 1);
      while (taken.contains(next)) ++next;
      // The number is checked in 32 bits before it is narrowed to 16. On this return, earlier
      // faces may already have new numbers and the identity records are not updated.
      if (next > 65535) return false;
      face.face_index = static_cast<std::uint16_t>(next);
    }
    taken.insert(face.face_index);
    highest = std::max<std::int64_t>(highest, face.face_index);
  }
  pair_identities(bundle);
  return true;
}

std::vector<std::pair<std::size_t, std::size_t>> match_face_instances(const std::vector<FaceInstanceDetection>& stored,
                                                                      const std::vector<FaceInstanceDetection>& incoming,
                                                                      float threshold) {
  struct Candidate {
    float value;
    std::size_t s;
    std::size_t i;
  };
  std::vector<Candidate> candidates;
  for (std::size_t s = 0; s < stored.size(); ++s) {
    for (std::size_t i = 0; i < incoming.size(); ++i) {
      const float value = iou(stored[s], incoming[i]);
      if (value >= threshold) candidates.push_back({value, s, i});
    }
  }
  std::sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
    // Equal overlaps are ordered by position, so the same input gives the same matches although
    // std::sort is not stable.
    if (a.value != b.value) return a.value > b.value;
    return a.s != b.s ? a.s < b.s : a.i < b.i;
  });
  std::vector<bool> stored_taken(stored.size(), false);
  std::vector<bool> incoming_taken(incoming.size(), false);
  std::vector<std::pair<std::size_t, std::size_t>> out;
  for (const auto& c : candidates) {
    if (stored_taken[c.s]) continue;
    stored_taken[c.s] = true;  // a candidate dropped for its incoming face still uses up the stored one
    if (incoming_taken[c.i]) continue;
    incoming_taken[c.i] = true;
    out.emplace_back(c.s, c.i);
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::expected<void, std::string> adopt_stored_face_numbers(CurationSignalBundle& b,
                                                           const std::vector<FaceInstanceDetection>& stored) {
  if (stored.empty()) return {};
  const auto matches = match_face_instances(stored, b.face_instances, kFaceMatchThreshold);
  std::vector<bool> matched(b.face_instances.size(), false);
  std::set<std::uint32_t> claimed;
  for (const auto& [s, i] : matches) {
    b.face_instances[i].face_index = stored[s].face_index;
    matched[i] = true;
    claimed.insert(stored[s].face_index);
  }
  // Widening first lets 65535 + 1 reach the range check below instead of wrapping to 0.
  std::uint32_t next = static_cast<std::uint32_t>(stored.back().face_index) + 1;
  for (std::size_t i = 0; i < b.face_instances.size(); ++i) {
    if (matched[i]) continue;
    auto& face = b.face_instances[i];
    // An unmatched face keeps its number when the insert finds it free. With stored numbers 0 and
    // 1, if the incoming face numbered 1 matches stored 0, it becomes 0, and an unmatched face
    // numbered 0 moves to 2.
    if (claimed.insert(face.face_index).second) continue;
    while (claimed.contains(next)) ++next;
    if (next > 65535) return std::unexpected(std::string(kContract) + ": no face number is free");
    face.face_index = static_cast<std::uint16_t>(next);
    claimed.insert(next++);
  }
  pair_identities(b);
  return {};
}

}  // namespace ambrisa::ml
