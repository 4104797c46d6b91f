/*
 * Remembers recently detected face targets for a limited time, so that a later request can name
 * one by batch token and face index. The add method stores a batch under a new token, find returns
 * the newest batch for the same asset, revision and profile, and resolve checks a token against
 * those three values before it picks a face. Expired batches are removed during these calls, not
 * by a timer. Separate helpers write targets as JSON, place prompt points for eyes or mouth, and
 * relabel masks that were edited by hand.
 */
#include "ambrisa/editing/live_face_targets.hpp"

#include <algorithm>

#include "ambrisa/json/json.hpp"
#include "../ascii.hpp"

namespace ambrisa::editing {

namespace {

// The reply form of one target.
struct FaceTargetReply {
  std::int16_t face_index = 0;
  float left = 0, top = 0, right = 0, bottom = 0;
  std::uint16_t landmark_count = 0;
  std::optional<std::string> target_token;
};

inline const auto& describe(json::Tag<FaceTargetReply>) {
  using R = FaceTargetReply;
  static const auto d = json::record<R>(
      "FaceTarget", json::lenient, json::field("faceIndex", &R::face_index), json::field("left", &R::left),
      json::field("top", &R::top), json::field("right", &R::right), json::field("bottom", &R::bottom),
      json::field("landmarkCount", &R::landmark_count), json::field("targetToken", &R::target_token));
  return d;
}

// Indexed by the numeric value of ZevirSemanticMaskKind, so the order must follow that enum, and a
// new kind needs its name at the matching place.
constexpr std::string_view kind_display_names[] = {"Subject", "Background", "Sky",           "Person",          "Face",
                                                   "Hair",    "Depth",      "Buildings",     "Vehicles",        "Water",
                                                   "Plants",  "Mountains",  "NaturalGround", "ArtificialGround"};

struct PromptPoint {
  // u and v are fractions of the face box, counted from its left and top edges.
  float u, v, label;
};
constexpr PromptPoint eyes_template[] = {{0.30f, 0.38f, 1}, {0.70f, 0.38f, 1}, {0.50f, 0.16f, -1}, {0.50f, 0.74f, -1}};
constexpr PromptPoint mouth_template[] = {
    {0.34f, 0.70f, 1}, {0.50f, 0.72f, 1}, {0.66f, 0.70f, 1}, {0.30f, 0.40f, -1}, {0.70f, 0.40f, -1}};

}  // namespace

std::string write_face_targets(const std::vector<FaceTarget>& targets) {
  std::vector<FaceTargetReply> replies;
  replies.reserve(targets.size());
  for (const auto& t : targets) {
    // The reply is filled by position, so this order must match the fields of FaceTargetReply. The
    // landmark points themselves are left out and only their count is sent.
    replies.push_back({t.face_index, t.left, t.top, t.right, t.bottom, t.landmark_count, t.target_token});
  }
  return json::write_text(replies, json::F32Text::shortest);
}

// The age is cut to whole seconds before the comparison, so 9.9 seconds counts as 9. An age equal
// to lifetime is already expired.
bool LiveFaceTargets::expired(const Entry& entry, Clock::time_point now) {
  return std::chrono::duration_cast<std::chrono::seconds>(now - entry.created) >= lifetime;
}

void LiveFaceTargets::remove_expired(Clock::time_point now) {
  std::erase_if(entries_, [&](const auto& item) { return expired(item.second, now); });
}

// All targets of one call share a single token. An empty batch is returned without being stored,
// so it takes no room and find will not report it.
std::vector<FaceTarget> LiveFaceTargets::add(const platform::Uuid& asset_id, std::string source_revision,
                                             const platform::Uuid& face_profile_id, std::vector<FaceTarget> targets,
                                             Clock::time_point now) {
  const auto token = platform::Uuid::random_v4();
  for (auto& target : targets) target.target_token = token.to_string();
  if (targets.empty()) return targets;
  const std::lock_guard guard(lock_);
  // Expired entries go first, so a batch that is still live is evicted only when the live ones
  // alone fill the capacity.
  remove_expired(now);
  while (entries_.size() >= capacity) {
    const auto oldest = std::min_element(entries_.begin(), entries_.end(), [](const auto& a, const auto& b) {
      return a.second.created < b.second.created;
    });
    entries_.erase(oldest);
  }
  // Stores a copy, because the same targets, now carrying their token, are returned to the caller.
  entries_.emplace(token, Entry{asset_id, std::move(source_revision), face_profile_id, targets, now});
  return targets;
}

std::optional<std::vector<FaceTarget>> LiveFaceTargets::find(const platform::Uuid& asset_id,
                                                             std::string_view source_revision,
                                                             const platform::Uuid& face_profile_id,
                                                             Clock::time_point now) {
  const std::lock_guard guard(lock_);
  remove_expired(now);
  const Entry* newest = nullptr;
  for (const auto& [token, entry] : entries_) {
    if (entry.asset_id != asset_id || entry.source_revision != source_revision ||
        entry.face_profile_id != face_profile_id) {
      continue;
    }
    // On equal instants the entry met later wins.
    if (newest == nullptr || entry.created >= newest->created) newest = &entry;
  }
  if (newest == nullptr) return std::nullopt;
  return newest->targets;
}

// Returns a copy of the chosen target. Unknown and expired tokens give the same message, and a
// batch that belongs to another asset, revision or profile is refused but kept. A successful call
// does not extend the lifetime.
std::expected<FaceTarget, std::string> LiveFaceTargets::resolve(std::string_view token, const platform::Uuid& asset_id,
                                                                std::string_view source_revision,
                                                                const platform::Uuid& face_profile_id,
                                                                std::int16_t face_index, Clock::time_point now) {
  const auto key = platform::Uuid::parse(token);
  if (!key) return std::unexpected("Live face target token is invalid; reload face targets");
  const std::lock_guard guard(lock_);
  const auto found = entries_.find(*key);
  if (found == entries_.end()) return std::unexpected("Live face targets expired; reload face targets");
  if (expired(found->second, now)) {
    entries_.erase(found);
    return std::unexpected("Live face targets expired; reload face targets");
  }
  const Entry& entry = found->second;
  if (entry.asset_id != asset_id || entry.source_revision != source_revision ||
      entry.face_profile_id != face_profile_id) {
    return std::unexpected("Live face targets no longer match this zevir revision");
  }
  const auto target = std::find_if(entry.targets.begin(), entry.targets.end(),
                                   [&](const FaceTarget& t) { return t.face_index == face_index; });
  if (target == entry.targets.end()) return std::unexpected("Selected face is not present in the live target batch");
  return *target;
}

std::expected<ZevirSemanticPointsPrompt, std::string> face_part_prompt_points(const Float4& box,
                                                                              std::string_view part) {
  std::span<const PromptPoint> points;
  if (part == "eyes") {
    points = eyes_template;
  } else if (part == "mouth") {
    points = mouth_template;
  } else {
    return std::unexpected("face part must be eyes or mouth");
  }
  const auto& [left, top, width, height] = box;
  ZevirSemanticPointsPrompt prompt;
  for (const auto& p : points) {
    // For a box at left 0.2 and top 0.1, 0.4 wide and 0.5 high, the first eyes point lands at 0.2
    // + 0.30 * 0.4 = 0.32 and 0.1 + 0.38 * 0.5 = 0.29. The clamp matters for boxes that reach past
    // the edge.
    prompt.points.push_back({std::clamp(left + p.u * width, 0.0f, 1.0f), std::clamp(top + p.v * height, 0.0f, 1.0f)});
    // Points and labels are parallel lists, so both must grow together.
    prompt.labels.push_back(p.label);
  }
  return prompt;
}

void mark_mask_manually_refined(ZevirMaskRef& mask) {
  // Worked out before semantic_kind is cleared below. On a second call the kind is gone, and the
  // "manual-person" part left by the first call keeps the answer true.
  const bool person =
      mask.semantic_kind ? *mask.semantic_kind == ZevirSemanticMaskKind::person : mask.semantic_part == "manual-person";
  std::string label;
  if (mask.label) {
    label = *mask.label;
  } else if (mask.semantic_kind) {
    label = std::string(kind_display_names[static_cast<std::size_t>(*mask.semantic_kind)]) + " mask";
  } else {
    label = "Mask";
  }
  // The suffix is added once, however often the mask is refined: "Sky mask" becomes "Sky mask ·
  // manually refined" and then stays so. The two escaped bytes are the middle dot in UTF-8.
  if (ascii_lower(label).find("manually refined") == std::string::npos) label += " \xC2\xB7 manually refined";
  mask.label = std::move(label);
  mask.semantic_kind.reset();
  mask.semantic_part = person ? std::optional<std::string>("manual-person") : std::nullopt;
  mask.model_profile.reset();
  mask.prompt.reset();
}

}  // namespace ambrisa::editing
