/*
 * Decides whether probed evidence describes a motion video embedded in a file, and if so returns
 * where its bytes lie together with its type and codec. Missing or contradictory evidence gives no
 * candidate rather than an error.
 */
#include "ambrisa/tessit/handlers/motion_component.hpp"

namespace ambrisa::tessit::handlers {

std::optional<MotionZevirCandidate> match_motion_zevir_candidate(
    const std::optional<media::MotionZevirEvidence>& evidence, std::string_view mime_type) {
  if (!evidence) return std::nullopt;
  // Comparing with a filled optional rejects an absent value as well as any number other than 1.
  if (evidence->camera_motion_zevir != std::optional<std::int64_t>(1) ||
      evidence->version != std::optional<std::int64_t>(1)) {
    return std::nullopt;
  }
  // The timestamp may be absent; -1 and above pass, -2 does not.
  if (evidence->presentation_timestamp_us && *evidence->presentation_timestamp_us < -1) return std::nullopt;
  if (!evidence->container_layout || !evidence->byte_layout) return std::nullopt;
  const auto& layout = *evidence->container_layout;
  const auto& bytes = *evidence->byte_layout;
  // The two layouts must agree on a nonzero video length before the offset is used.
  if (bytes.video_length == 0 || bytes.video_length != layout.video_length) return std::nullopt;
  if (layout.video_mime != "video/quicktime" && layout.video_mime != "video/mp4") return std::nullopt;
  const auto& codec = evidence->video_codec;
  if (!codec || (*codec != "av1" && *codec != "h264" && *codec != "hevc")) return std::nullopt;
  if (layout.primary_mime != mime_type) return std::nullopt;
  return MotionZevirCandidate{evidence->presentation_timestamp_us,  layout.video_mime, *codec, bytes.video_offset,
                              bytes.video_length, media::motion_zevir_evidence_json(*evidence)};
}

}  // namespace ambrisa::tessit::handlers
