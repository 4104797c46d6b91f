#pragma once

// A Motion photo's embedded video, from its pair evidence to the asset's
// Motion photo component.

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "ambrisa/media/evidence_probes.hpp"

namespace ambrisa::tessit::handlers {

inline constexpr std::string_view kMotionParserVersion = "ambrisa-google-motion-zevir-v1";

struct MotionZevirCandidate {
  std::optional<std::int64_t> presentation_timestamp_us;
  std::string video_mime_type;
  std::string video_codec;
  std::uint64_t video_offset = 0;
  std::uint64_t video_length = 0;
  nlohmann::json evidence;  // the evidence's JSON form
};

// A candidate only for a version-1 declaration whose layout was found in the
// bytes, with an H.264, HEVC or AV1 video and the file's own primary type.
std::optional<MotionZevirCandidate> match_motion_zevir_candidate(const std::optional<media::MotionZevirEvidence>& evidence,
                                                                 std::string_view mime_type);

}  // namespace ambrisa::tessit::handlers
