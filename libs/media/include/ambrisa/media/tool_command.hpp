#pragma once

#include <array>
#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "ambrisa/media/error.hpp"
#include "ambrisa/platform/process.hpp"

namespace ambrisa::media {

using Deadline = std::chrono::steady_clock::time_point;
using platform::CancellationToken;

// A prepared media-tool command: the program, its arguments in order, and the
// locale variables removed from the environment it inherits.
struct MediaCommand {
  std::string program;
  std::vector<std::string> args;
  std::vector<std::string> env_remove;

  MediaCommand& arg(std::string value) {
    args.push_back(std::move(value));
    return *this;
  }
};

// Variables that hold this system's secrets (the catalog URL with its
// password, the server's API and worker tokens, the vision-language bearer
// token, the direct-connection secret). The outside tools never receive them,
// whatever the command says.
inline constexpr std::array<const char*, 6> kSecretEnvironment{
    "AMBRISA_DATABASE_URL", "PGPASSWORD", "AMBRISA_API_TOKEN", "TESSIT_TOKEN", "AMBRISA_VLM_BEARER_TOKEN",
    "AMBRISA_DIRECT_NETWORK_SECRET"};

// The command for one tool: LC_ALL, LC_CTYPE and LANG removed (not set), all
// else inherited but the secrets. The tool reads nothing from our standard input.
MediaCommand new_media_tool_command(const std::filesystem::path& program);

// An outside tool of the installation: the program below the runtime root
// when a file is there, else the bare name, which is looked up on PATH.
std::filesystem::path installed_tool_or_name(const std::filesystem::path& below_root, const char* name);

// ffprobe in the folder of the given ffmpeg program ("ffprobe.exe" beside an
// "*.exe" of any letter case, else "ffprobe").
std::filesystem::path ffprobe_program_path(const std::filesystem::path& ffmpeg);

struct MediaCommandOutput {
  std::string stdout_bytes;  // the first 8 MiB
  std::string stderr_bytes;  // the first 64 KiB
  int status = 0;            // exit code; a signal death is 128 + the signal
};

inline constexpr std::size_t kMediaStdoutCap = 8388608;
inline constexpr std::size_t kMediaStderrCap = 65536;

// Runs the command to its end. Blocking. The deadline and the token kill the
// tool's whole process group; their failures carry the texts "media engine
// command deadline exceeded" (timed out) and "media engine command was
// cancelled" (interrupted). Without a deadline the pipes are waited for at
// most 30 seconds after the tool exited. The exit code is not judged.
std::expected<MediaCommandOutput, MediaIoError> run_media_command(const MediaCommand& command,
                                                                  std::optional<Deadline> deadline,
                                                                  std::optional<CancellationToken> token);
// The same with a deadline 30 seconds from now.
std::expected<MediaCommandOutput, MediaIoError> run_media_command(const MediaCommand& command,
                                                                  std::optional<CancellationToken> token);

// Exit code 0 passes; any other gives ToolFailed with the first 2048
// characters of standard error (UTF-8, invalid sequences replaced).
std::expected<void, MediaEngineError> check_tool_exit(std::string_view engine, const std::string& path,
                                                      const MediaCommandOutput& output);

// The first video stream as ffprobe describes it.
struct FfprobeVideoStream {
  std::optional<std::string> codec_name;
  std::optional<std::string> pix_fmt;
  std::optional<std::string> bit_rate;
  std::optional<std::string> color_transfer;
  std::optional<std::string> color_primaries;
  friend bool operator==(const FfprobeVideoStream&, const FfprobeVideoStream&) = default;
};

// Reads ffprobe's JSON ("streams" required, duplicates and non-text values
// refused, unknown keys skipped). Nothing on any error or an empty list.
std::optional<FfprobeVideoStream> read_ffprobe_first_stream(std::string_view json);

// Asks ffprobe (beside ffmpeg) about the file's first video stream. Never
// fails: every problem answers nothing. The run is bounded (30 seconds by
// default) so that a hung ffprobe cannot hold a worker lane, and a cancelled
// token stops it (answering nothing).
std::optional<FfprobeVideoStream> probe_video_stream(const std::filesystem::path& ffmpeg,
                                                     const std::filesystem::path& file,
                                                     std::optional<Deadline> deadline = std::nullopt,
                                                     std::optional<CancellationToken> token = std::nullopt);

// Removes both files, ignoring every failure; the same path (compared by
// components) is removed once.
void remove_scratch_files(const std::filesystem::path& first, const std::filesystem::path& second);

}  // namespace ambrisa::media
