/*
 * Runs external media tools with time, output and environment limits, and reads what ffprobe
 * reports about a video stream. A command is built first, then run_media_command executes it and
 * returns output and status. A nonzero status is still a normal result there, so callers must test
 * it themselves or pass it to check_tool_exit. Probing chains these steps and reduces any failure
 * to an empty result. No state is kept between calls.
 */
#include "ambrisa/media/tool_command.hpp"
#include "ambrisa/platform/job_timing.hpp"

#include <signal.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <set>
#include <system_error>

namespace ambrisa::media {

namespace fs = std::filesystem;

// Removing these variables keeps the tool from picking up its locale from them, so its output
// depends less on the user's settings. Arguments are added by the caller.
MediaCommand new_media_tool_command(const fs::path& program) {
  MediaCommand command;
  command.program = program.string();
  command.env_remove = {"LC_ALL", "LC_CTYPE", "LANG"};
  return command;
}

// Falls back to the bare name when no regular file is found at the given path. An error during the
// check counts as not found.
fs::path installed_tool_or_name(const fs::path& below_root, const char* name) {
  std::error_code ec;
  if (fs::is_regular_file(below_root, ec)) return below_root;
  return name;
}

fs::path ffprobe_program_path(const fs::path& ffmpeg) {
  auto ext = ffmpeg.extension().string();
  // The length test must come first, because std::equal reads as many characters from "exe" as the
  // extension has after its dot.
  bool exe = ext.size() == 4 && ext[0] == '.' &&
             std::equal(ext.begin() + 1, ext.end(), "exe", [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; });
  return ffmpeg.parent_path() / (exe ? "ffprobe.exe" : "ffprobe");
}

std::expected<MediaCommandOutput, MediaIoError> run_media_command(const MediaCommand& command,
                                                                  std::optional<Deadline> deadline,
                                                                  std::optional<CancellationToken> token) {
  // Both tests run before a process is started. If the deadline has passed and the token is
  // cancelled too, the deadline is what gets reported.
  if (deadline && std::chrono::steady_clock::now() >= *deadline) return std::unexpected(media_engine_interrupt_error(true));
  if (token && token->is_cancelled()) return std::unexpected(media_engine_interrupt_error(false));
  const platform::PhaseScope timed(platform::JobPhase::tool);
  platform::ProcessRequest request;
  request.program = command.program;
  request.args = command.args;
  request.env_remove = command.env_remove;
  // Added to the command's own list, so these variables are withheld from the tool even if the
  // command did not ask for it.
  request.env_remove.insert(request.env_remove.end(), kSecretEnvironment.begin(), kSecretEnvironment.end());
  request.stdin_mode = platform::StdinMode::closed;
  request.stdout_cap = kMediaStdoutCap;
  request.stderr_cap = kMediaStderrCap;
  request.deadline = deadline;
  request.cancel = token;
  // With a deadline the pipes are waited for until it; without one, at most
  // 30 seconds after the tool exited.
  request.drain_after_exit = deadline ? std::chrono::milliseconds(std::chrono::hours(24 * 365)) : std::chrono::milliseconds(30000);
  auto result = platform::run_process(request);
  if (!result) return std::unexpected(MediaIoError{MediaIoError::Kind::system, result.error().sys_errno, result.error().message});
  switch (result->end) {
    case platform::ProcessEnd::timed_out:
      return std::unexpected(media_engine_interrupt_error(true));
    case platform::ProcessEnd::canceled:
      return std::unexpected(media_engine_interrupt_error(false));
    case platform::ProcessEnd::signaled:
    case platform::ProcessEnd::exited:
      break;
  }
  MediaCommandOutput output;
  output.stdout_bytes = std::move(result->stdout_bytes);
  output.stderr_bytes = std::move(result->stderr_bytes);
  // A tool killed by a signal gets a nonzero status in the manner of a shell: signal 9 becomes
  // 137. Callers that only test for zero therefore treat it as a failure.
  output.status = result->end == platform::ProcessEnd::exited ? result->exit_code : 128 + result->term_signal;
  return output;
}

// Short form with a limit of 30 seconds from now. To run without a limit, call the longer form
// with an empty deadline.
std::expected<MediaCommandOutput, MediaIoError> run_media_command(const MediaCommand& command,
                                                                  std::optional<CancellationToken> token) {
  return run_media_command(command, std::chrono::steady_clock::now() + std::chrono::seconds(30), std::move(token));
}

// Only the status decides: text on stderr with status 0 passes. On failure the start of stderr
// goes into the error, limited to 2048.
std::expected<void, MediaEngineError> check_tool_exit(std::string_view engine, const std::string& path,
                                                      const MediaCommandOutput& output) {
  if (output.status == 0) return {};
  return std::unexpected(tool_failure(path, utf8_prefix(utf8_lossy(output.stderr_bytes), 2048), engine));
}

namespace {

// Refuses duplicate keys in any object of the document.
struct DuplicateKeyGuard {
  // One set of keys per object currently open, innermost last. Equal keys at different levels are
  // fine, as in {"a":{"b":1},"b":2}, while {"a":1,"a":2} throws. The parser alone would accept the
  // second form silently.
  std::vector<std::set<std::string>> seen;
  bool operator()(int, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
    using E = nlohmann::json::parse_event_t;
    if (event == E::object_start) seen.emplace_back();
    if (event == E::object_end && !seen.empty()) seen.pop_back();
    if (event == E::key && !seen.empty()) {
      auto key = parsed.get<std::string>();
      if (!seen.back().insert(key).second) throw std::runtime_error("duplicate field `" + key + "`");
    }
    return true;
  }
};

}  // namespace

// Malformed JSON, duplicate keys, a wrong type or an empty list all give no result. Every stream
// is checked although only the first is returned, so a bad second entry rejects the whole
// document.
std::optional<FfprobeVideoStream> read_ffprobe_first_stream(std::string_view json) {
  nlohmann::json doc;
  try {
    DuplicateKeyGuard guard;
    doc = nlohmann::json::parse(json.begin(), json.end(), std::ref(guard));
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (!doc.is_object() || !doc.contains("streams") || !doc["streams"].is_array()) return std::nullopt;
  std::vector<FfprobeVideoStream> streams;
  for (const auto& element : doc["streams"]) {
    if (!element.is_object()) return std::nullopt;
    FfprobeVideoStream stream;
    struct Field {
      const char* key;
      std::optional<std::string> FfprobeVideoStream::*member;
    } fields[] = {{"codec_name", &FfprobeVideoStream::codec_name},
                  {"pix_fmt", &FfprobeVideoStream::pix_fmt},
                  {"bit_rate", &FfprobeVideoStream::bit_rate},
                  {"color_transfer", &FfprobeVideoStream::color_transfer},
                  {"color_primaries", &FfprobeVideoStream::color_primaries}};
    for (const auto& field : fields) {
      auto it = element.find(field.key);
      // A missing or null field stays empty. Any other value must be a string, bit_rate included:
      // "8000000" is kept, the number 8000000 rejects the document.
      if (it == element.end() || it->is_null()) continue;
      if (!it->is_string()) return std::nullopt;
      stream.*field.member = it->get<std::string>();
    }
    streams.push_back(std::move(stream));
  }
  if (streams.empty()) return std::nullopt;
  return streams.front();
}

// Callers cannot tell a timeout, a cancellation, a failed tool and unreadable output apart; all
// give an empty result. The v:0 selector limits the report to the first video stream.
std::optional<FfprobeVideoStream> probe_video_stream(const fs::path& ffmpeg, const fs::path& file,
                                                     std::optional<Deadline> deadline,
                                                     std::optional<CancellationToken> token) {
  auto command = new_media_tool_command(ffprobe_program_path(ffmpeg));
  for (const char* a : {"-v", "error", "-select_streams", "v:0", "-show_entries",
                        "stream=codec_name,pix_fmt,bit_rate,color_transfer,color_primaries", "-of", "json"}) {
    command.arg(a);
  }
  command.arg(file.string());
  // An absent deadline becomes 30 seconds here, so a probe is never run without a time limit.
  auto output = run_media_command(command, deadline.value_or(std::chrono::steady_clock::now() + std::chrono::seconds(30)),
                                  std::move(token));
  if (!output || output->status != 0) return std::nullopt;
  return read_ffprobe_first_stream(output->stdout_bytes);
}

// Errors are ignored, so files that are already gone do no harm. Paths are compared after
// normalising the text only: a/../b and b count as one file and are removed once, but links are
// not resolved.
void remove_scratch_files(const fs::path& first, const fs::path& second) {
  std::error_code ec;
  fs::remove(first, ec);
  if (first.lexically_normal() == second.lexically_normal()) return;
  fs::remove(second, ec);
}

}  // namespace ambrisa::media
