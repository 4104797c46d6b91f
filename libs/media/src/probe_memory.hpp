#pragma once

// What this process learnt about files from the metadata probe and the video
// stream probe, kept for files that have not changed since. A worker probes a
// file in its hash job and again when it renders the file's thumbnails; with
// the engine's `reuse_probes` the later probes are answered from here, with
// what the tools answered for the same bytes.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "ambrisa/media/probe.hpp"
#include "ambrisa/media/tool_command.hpp"

namespace ambrisa::media {

// The file as the system describes it right now (following links): device,
// inode, size and the modification and change times to the nanosecond. Any
// write, replacement or rename onto the path changes it.
struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::int64_t size = 0;
  std::int64_t modified_ns = 0;
  std::int64_t changed_ns = 0;
  bool operator==(const FileIdentity&) const = default;
};

std::optional<FileIdentity> file_identity(const std::filesystem::path& file);

// A metadata probe remembered for the file by the same tools, when the file
// still has the identity it had when it was probed.
std::optional<MediaProbe> remembered_probe(const MediaEngine& engine, const std::filesystem::path& file,
                                           const FileIdentity& identity);
void remember_probe(const MediaEngine& engine, const std::filesystem::path& file, const FileIdentity& identity,
                    const MediaProbe& probe);

// The same for ffprobe's first video stream.
std::optional<FfprobeVideoStream> remembered_video_stream(const std::filesystem::path& ffmpeg,
                                                          const std::filesystem::path& file,
                                                          const FileIdentity& identity);
void remember_video_stream(const std::filesystem::path& ffmpeg, const std::filesystem::path& file,
                           const FileIdentity& identity, const FfprobeVideoStream& stream);

// One exiftool command whose last argument names `file`, through the
// long-lived exiftool: with the engine's `reuse_probes`, a successful output
// (status 0) for the same arguments and the unchanged file is answered from
// memory. A cancelled or late command always runs, and fails as it would.
std::expected<MediaCommandOutput, MediaIoError> exiftool_command_of(const MediaEngine& engine,
                                                                    const std::vector<std::string>& args,
                                                                    const std::filesystem::path& file,
                                                                    std::optional<Deadline> deadline,
                                                                    std::optional<CancellationToken> token);

// ffprobe's first video stream of the file: with `reuse`, from memory when
// the file is unchanged since it was last answered, else probed (and an
// answer remembered).
std::optional<FfprobeVideoStream> video_stream_of(const std::filesystem::path& ffmpeg, const std::filesystem::path& file,
                                                  std::optional<Deadline> deadline, bool reuse,
                                                  std::optional<CancellationToken> token = std::nullopt);

}  // namespace ambrisa::media
