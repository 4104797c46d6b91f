#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ambrisa/editing/masks.hpp"
#include "ambrisa/editing/values.hpp"
#include "ambrisa/platform/uuid.hpp"

// The faces detected on a zevir, kept for ten minutes under a target token so
// that the face-mask commands work on exactly the faces the user saw, and the
// mask rewrites of face-part prompts and manual refinement.
namespace ambrisa::editing {

struct FaceTarget {
  std::optional<std::string> target_token;
  float left = 0;
  float top = 0;
  float right = 0;
  float bottom = 0;
  std::int16_t face_index = 0;
  std::uint16_t landmark_count = 0;
  std::vector<Float2> landmarks;
};

// The face-targets reply: an array of objects with faceIndex, left, top,
// right, bottom, landmarkCount and targetToken (null when absent); the
// landmarks are not written.
std::string write_face_targets(const std::vector<FaceTarget>& targets);

// One process's live face targets, at most 32 entries, each live for 600
// seconds from when it was added (reading never refreshes it).
class LiveFaceTargets {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::size_t capacity = 32;
  static constexpr std::chrono::seconds lifetime{600};

  // Adds a detection (never an empty one) under a new token and answers the
  // targets with the token set; expired entries go first, then the oldest
  // while 32 or more remain.
  std::vector<FaceTarget> add(const platform::Uuid& asset_id, std::string source_revision,
                              const platform::Uuid& face_profile_id, std::vector<FaceTarget> targets,
                              Clock::time_point now = Clock::now());
  // The targets of the newest live entry for the zevir at this revision.
  std::optional<std::vector<FaceTarget>> find(const platform::Uuid& asset_id, std::string_view source_revision,
                                              const platform::Uuid& face_profile_id,
                                              Clock::time_point now = Clock::now());
  // The target of one face of a live entry, or the reason it cannot be used.
  std::expected<FaceTarget, std::string> resolve(std::string_view token, const platform::Uuid& asset_id,
                                                 std::string_view source_revision,
                                                 const platform::Uuid& face_profile_id, std::int16_t face_index,
                                                 Clock::time_point now = Clock::now());

 private:
  struct Entry {
    platform::Uuid asset_id;
    std::string source_revision;
    platform::Uuid face_profile_id;
    std::vector<FaceTarget> targets;
    Clock::time_point created;
  };
  static bool expired(const Entry& entry, Clock::time_point now);
  void remove_expired(Clock::time_point now);

  std::mutex lock_;
  std::map<platform::Uuid, Entry> entries_;
};

// The prompt points of a face part ("eyes" or "mouth", else "face part must
// be eyes or mouth") inside a face box (left, top, width, height), clamped to
// the image.
std::expected<ZevirSemanticPointsPrompt, std::string> face_part_prompt_points(const Float4& face_box,
                                                                              std::string_view part);

// A mask the user refined by hand: its label marked " · manually refined",
// its semantic provenance dropped (a person mask keeps "manual-person").
void mark_mask_manually_refined(ZevirMaskRef& mask);

}  // namespace ambrisa::editing
