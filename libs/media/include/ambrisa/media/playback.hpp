#pragma once

// What the desktop's web view needs to show videos: the hardware decoders
// FFmpeg offers, and the WebM copy (VP9 and Opus) of a video the web view
// cannot play from its original.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ambrisa/media/error.hpp"

namespace ambrisa::media {

// The names FFmpeg's `-hwaccels` lists: the lines after the line "Hardware
// acceleration methods:" (any letter case), trimmed, non-empty, sorted, each
// once. Output without that line gives none.
std::vector<std::string> parse_ffmpeg_hwaccels(std::string_view output);

// Transcodes `source` into a new WebM file at `destination` with FFmpeg, under
// the media engine's 30-second deadline. The result is written under a
// temporary name beside the destination and published by a hard link, so a
// file already at the destination is never replaced and a failed run leaves
// nothing under the destination's name.
std::expected<void, MediaEngineError> transcode_webm_derivative(const std::optional<std::filesystem::path>& ffmpeg,
                                                                const std::filesystem::path& source,
                                                                const std::filesystem::path& destination);

}  // namespace ambrisa::media
