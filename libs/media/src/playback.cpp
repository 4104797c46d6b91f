/*
 * Reads ffmpeg's list of hardware decoders, and converts a video into a WebM copy that appears
 * under its final name only once it is complete. The transcode writes to a uniquely named scratch
 * file beside the destination, checks that ffmpeg succeeded and wrote something, then hard-links
 * the scratch file to the destination and drops the scratch name. An existing destination is
 * refused at the start and again at the link, so it is not overwritten.
 */
#include "ambrisa/media/playback.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "ambrisa/media/tool_command.hpp"
#include "ambrisa/platform/utf8.hpp"
#include "ambrisa/platform/uuid.hpp"

namespace ambrisa::media {

namespace fs = std::filesystem;

namespace {

// The cast through unsigned char matters: std::tolower is undefined for negative char values,
// which non-ASCII bytes can have.
std::string lower_ascii(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// Removes a scratch file; a failure leaves it for the cache's own clean-ups.
void remove_quietly(const fs::path& file) {
  std::error_code ignored;
  fs::remove(file, ignored);
}

}  // namespace

// Lines before the heading are skipped, and non-empty lines after it are taken as names. "Hardware
// acceleration methods:\nvdpau\ncuda\n" gives cuda, vdpau; output without the heading gives an
// empty list.
std::vector<std::string> parse_ffmpeg_hwaccels(std::string_view output) {
  std::vector<std::string> names;
  bool listing = false;
  std::size_t at = 0;
  while (at <= output.size()) {
    // A last line without a newline ends at the output's size; at then becomes size + 1, which
    // ends the loop.
    const std::size_t end = std::min(output.find('\n', at), output.size());
    const std::string_view line = platform::trim_unicode_whitespace(output.substr(at, end - at));
    if (listing) {
      if (!line.empty()) names.emplace_back(line);
    } else if (lower_ascii(line) == "hardware acceleration methods:") {
      listing = true;
    }
    at = end + 1;
  }
  // std::unique drops only neighbouring duplicates, so the sort has to come first.
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

std::expected<void, MediaEngineError> transcode_webm_derivative(const std::optional<fs::path>& ffmpeg,
                                                                const fs::path& source, const fs::path& destination) {
  std::error_code error;
  if (!fs::is_regular_file(source, error) || !ffmpeg) return std::unexpected(unsupported_media(source.string()));
  const std::string destination_text = destination.string();
  struct stat present {};
  // lstat does not follow links, so even a dangling symlink at the destination counts as existing.
  if (::lstat(destination.c_str(), &present) == 0) {
    return std::unexpected(tool_failure(destination_text, "WebM derivative destination already exists"));
  }
  const fs::path folder = destination.parent_path();
  if (folder.empty()) return std::unexpected(tool_failure(destination_text, "destination has no parent"));
  error.clear();
  fs::create_directories(folder, error);
  if (error) return std::unexpected(tool_failure(destination_text, error.message()));
  const std::string stem = destination.stem().string();
  if (stem.empty() || !platform::is_valid_utf8(stem)) {
    return std::unexpected(tool_failure(destination_text, "destination has no file stem"));
  }
  // The scratch file shares the destination's folder because a hard link cannot cross file
  // systems. The .webm ending lets ffmpeg choose the container from the name.
  const fs::path temporary = folder / ("." + stem + ".partial-" + platform::Uuid::random_v4().to_string() + ".webm");

  MediaCommand command = new_media_tool_command(*ffmpeg);
  for (const char* argument : {"-hide_banner", "-loglevel", "error", "-nostdin", "-i"}) command.arg(argument);
  command.arg(source.string());
  // The first video stream is required; the "?" makes audio optional, so a silent video still
  // converts.
  for (const char* argument : {"-map", "0:v:0", "-map", "0:a?", "-c:v", "libvpx-vp9", "-pix_fmt", "yuv420p", "-c:a",
                               "libopus", "-deadline", "good", "-y"}) {
    command.arg(argument);
  }
  command.arg(temporary.string());
  auto output = run_media_command(command, std::nullopt);
  if (!output) {
    // A run stopped at its deadline leaves a partial file: remove it, so the
    // cache folder does not fill with them.
    remove_quietly(temporary);
    return std::unexpected(tool_failure(source.string(), output.error().message));
  }
  if (auto status = check_tool_exit(kEngineName, source.string(), *output); !status) {
    remove_quietly(temporary);
    return std::unexpected(status.error());
  }
  error.clear();
  const auto length = fs::file_size(temporary, error);
  if (error) return std::unexpected(tool_failure(temporary.string(), error.message()));
  // A zero exit status alone is not enough: an empty file is rejected before it can take the
  // destination name.
  if (length == 0) {
    remove_quietly(temporary);
    return std::unexpected(tool_failure(source.string(), "FFmpeg produced an empty WebM derivative"));
  }
  // link() refuses an existing name: the first of two concurrent runs wins.
  if (::link(temporary.c_str(), destination.c_str()) != 0) {
    // errno is read before the clean-up, whose own system calls could overwrite it.
    const std::string failure = std::system_category().message(errno);
    remove_quietly(temporary);
    return std::unexpected(tool_failure(destination_text, failure));
  }
  // Both names now refer to the same file, so removing the scratch name leaves the destination
  // intact.
  remove_quietly(temporary);
  return {};
}

}  // namespace ambrisa::media
