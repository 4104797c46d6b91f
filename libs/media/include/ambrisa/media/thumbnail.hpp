#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "ambrisa/library/thumbnails.hpp"
#include "ambrisa/media/error.hpp"
#include "ambrisa/media/probe.hpp"
#include "ambrisa/media/tool_command.hpp"

namespace ambrisa::media {

using library::ThumbnailTier;
using library::thumbnail_tier_text;

// The edge from an environment variable: an unsigned decimal (optional "+")
// from 128 to 4096, else the default.
std::uint32_t thumbnail_edge_from_env(const char* variable, std::uint32_t fallback);
// The edge for a source of this kind and tier (videos use one edge for all tiers).
std::uint32_t thumbnail_edge(std::optional<MediaKind> kind, ThumbnailTier tier);

// ".<stem>.<uuid>.tmp.<ext>" beside the destination.
std::filesystem::path thumbnail_scratch_path(const std::filesystem::path& destination);

// Moves `from` onto `to`, replacing it atomically, and makes the move durable
// (the file's data and the folder entry are flushed before it returns).
std::expected<void, std::error_code> replace_file_write_through(const std::filesystem::path& from,
                                                                const std::filesystem::path& to);

bool is_raw_thumbnail_extension(const std::filesystem::path& path);
bool is_still_image_extension(const std::filesystem::path& path);
bool is_hdr_video_stream(const FfprobeVideoStream& stream);
// The -vf text for ffmpeg. A HDR stream is tone-mapped from its probed
// transfer and matrix; tags the stream lacks are given to zscale as the usual
// HDR values so that untagged HDR still converts.
std::string video_thumbnail_filter(std::uint32_t edge, bool hdr, const FfprobeVideoStream* stream = nullptr);

// Render steps: each writes scratch path A and answers its last tool run.
std::expected<MediaCommandOutput, std::string> render_still_thumbnail(const MediaEngine& engine,
                                                                      const std::filesystem::path& source,
                                                                      const std::filesystem::path& scratch,
                                                                      std::uint32_t edge, Deadline deadline,
                                                                      std::optional<CancellationToken> token);
std::expected<MediaCommandOutput, std::string> render_video_thumbnail(const std::filesystem::path& ffmpeg,
                                                                      const std::filesystem::path& source,
                                                                      const std::filesystem::path& scratch,
                                                                      std::uint32_t edge, bool hdr,
                                                                      const FfprobeVideoStream* stream,
                                                                      Deadline deadline,
                                                                      std::optional<CancellationToken> token);

// Renders one tier of the source into the destination: probe, render step,
// sRGB conversion, durable replacing move; one 30-second budget for all runs.
// Blocking. The destination changes only by the final move.
std::expected<void, MediaEngineError> render_thumbnail(const MediaEngine& engine, const std::filesystem::path& source,
                                                       const std::filesystem::path& destination, ThumbnailTier tier);
std::expected<void, MediaEngineError> render_thumbnail_cancellable(const MediaEngine& engine,
                                                                   const std::filesystem::path& source,
                                                                   const std::filesystem::path& destination,
                                                                   ThumbnailTier tier, CancellationToken token);
// The same with an explicit budget (tests and callers with their own limits).
std::expected<void, MediaEngineError> render_thumbnail_within(const MediaEngine& engine,
                                                              const std::filesystem::path& source,
                                                              const std::filesystem::path& destination,
                                                              ThumbnailTier tier, std::chrono::milliseconds budget,
                                                              std::optional<CancellationToken> token);

}  // namespace ambrisa::media
