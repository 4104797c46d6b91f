#include "ambrisa/media/exiftool_session.hpp"
#include "ambrisa/platform/job_timing.hpp"

#include <charconv>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

namespace ambrisa::media {

namespace fs = std::filesystem;

namespace {

// One output stream of a command: the first `cap` bytes kept, and the last
// bytes seen for finding the end marker.
struct StreamCapture {
  std::size_t cap;
  std::string kept;
  std::string tail;
  std::size_t total = 0;

  void add(std::string_view bytes) {
    total += bytes.size();
    if (kept.size() < cap) kept.append(bytes.substr(0, cap - kept.size()));
    tail.append(bytes);
    constexpr std::size_t kTail = 128;
    if (tail.size() > kTail) tail.erase(0, tail.size() - kTail);
  }
  bool ends_with(std::string_view marker) const { return tail.ends_with(marker); }
  // Drops the marker's bytes (the last `size` of the stream) from what is kept.
  void drop_last(std::size_t size) {
    auto content = total - size;
    if (kept.size() > content) kept.resize(content);
  }
};

std::optional<int> status_before(std::string_view tail, std::string_view prefix) {
  // The stderr marker is "<prefix><status>}\n".
  if (!tail.ends_with("}\n")) return std::nullopt;
  auto at = tail.rfind(prefix);
  if (at == std::string_view::npos) return std::nullopt;
  auto digits = tail.substr(at + prefix.size(), tail.size() - at - prefix.size() - 2);
  int status = 0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), status);
  if (ec != std::errc() || ptr != digits.data() + digits.size()) return std::nullopt;
  return status;
}

MediaIoError session_stopped() {
  return MediaIoError{MediaIoError::Kind::other, 0, "The long-lived exiftool process stopped unexpectedly."};
}

}  // namespace

std::optional<std::string> exiftool_argument_line(std::string_view argument) {
  // exiftool trims leading white space and trailing line ends of a plain
  // line, skips empty lines and those starting with "#", and rewrites the
  // spacing around "=" of an option; a C-string line keeps all of these but
  // puts a backslash before "$" and "@".
  auto perl_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  bool line_ends = argument.find_first_of("\r\n") != std::string_view::npos;
  bool plain = !argument.empty() && !line_ends && !perl_space(argument.front()) && argument.front() != '#' &&
               !(argument.front() == '-' && argument.find('=') != std::string_view::npos);
  if (plain) return std::string(argument) + '\n';
  if (argument.find_first_of("$@") != std::string_view::npos) return std::nullopt;
  std::string line = "#[CSTR]";
  for (char c : argument) {
    if (c == '\\') line += "\\\\";
    else if (c == '\n') line += "\\n";
    else if (c == '\r') line += "\\r";
    else line += c;
  }
  line += '\n';
  return line;
}

std::expected<ExiftoolSession, MediaIoError> ExiftoolSession::start(const fs::path& program) {
  auto command = new_media_tool_command(program);
  platform::ProcessRequest request;
  request.program = command.program;
  request.args = {"-stay_open", "True", "-@", "-"};
  request.env_remove = command.env_remove;
  request.env_remove.insert(request.env_remove.end(), kSecretEnvironment.begin(), kSecretEnvironment.end());
  auto child = platform::ChildProcess::start(request);
  if (!child) return std::unexpected(MediaIoError{MediaIoError::Kind::system, child.error().sys_errno, child.error().message});
  ExiftoolSession session;
  session.child_ = std::move(*child);
  return session;
}

std::expected<MediaCommandOutput, MediaIoError> ExiftoolSession::run(const std::vector<std::string>& args,
                                                                     std::optional<Deadline> deadline,
                                                                     std::optional<CancellationToken> token) {
  const platform::PhaseScope timed(platform::JobPhase::tool);
  if (deadline && std::chrono::steady_clock::now() >= *deadline) return std::unexpected(media_engine_interrupt_error(true));
  if (token && token->is_cancelled()) return std::unexpected(media_engine_interrupt_error(false));
  if (!alive()) return std::unexpected(session_stopped());

  const auto id = std::to_string(next_command_++);
  const std::string ready = "{ready" + id + "}\n";
  const std::string done_prefix = "{ambrisa-done" + id + " ";
  std::string input;
  for (const auto& arg : args) {
    auto line = exiftool_argument_line(arg);
    if (!line) return std::unexpected(MediaIoError{MediaIoError::Kind::other, 0, "An argument cannot be written as a line of exiftool's argument file."});
    input += *line;
  }
  // -echo4 prints to standard error after the command, with its exit status,
  // marking where this command's error output ends.
  input += "-echo4\n" + done_prefix + "${status}}\n-execute" + id + "\n";
  // Without a deadline the write may wait as long as the command would.
  auto write_until = deadline.value_or(std::chrono::steady_clock::time_point::max());
  if (!child_.write_stdin(input, write_until)) {
    bool timed_out = deadline && std::chrono::steady_clock::now() >= *deadline;
    child_.kill();
    return std::unexpected(timed_out ? media_engine_interrupt_error(true) : session_stopped());
  }

  StreamCapture out{kMediaStdoutCap, {}, {}, 0};
  StreamCapture err{kMediaStderrCap, {}, {}, 0};
  std::optional<int> status;
  bool out_done = false;
  std::string chunk;
  while (!out_done || !status) {
    auto waited = child_.wait_output(deadline, token);
    if (waited != platform::ChildProcess::Wait::readable) {
      child_.kill();
      if (waited == platform::ChildProcess::Wait::timed_out) return std::unexpected(media_engine_interrupt_error(true));
      if (waited == platform::ChildProcess::Wait::canceled) return std::unexpected(media_engine_interrupt_error(false));
      return std::unexpected(session_stopped());
    }
    chunk.clear();
    bool out_open = child_.read_stdout(chunk);
    out.add(chunk);
    chunk.clear();
    bool err_open = child_.read_stderr(chunk);
    err.add(chunk);
    if (!out_done && out.ends_with(ready)) out_done = true;
    if (!status) status = status_before(err.tail, done_prefix);
    if ((!out_open && !out_done) || (!err_open && !status)) {
      child_.kill();
      return std::unexpected(session_stopped());
    }
  }
  out.drop_last(ready.size());
  err.drop_last(done_prefix.size() + std::to_string(*status).size() + 2);
  MediaCommandOutput output;
  output.stdout_bytes = std::move(out.kept);
  output.stderr_bytes = std::move(err.kept);
  output.status = *status;
  return output;
}

namespace {

// The idle processes of each exiftool program. A caller takes one (or starts
// one) for its command and gives it back when it is still alive, so there
// are as many processes as callers at once.
class ExiftoolSessions {
 public:
  std::unique_ptr<ExiftoolSession> take(const std::string& program) {
    std::lock_guard lock(mutex_);
    auto& list = idle_[program];
    if (list.empty()) return nullptr;
    auto session = std::move(list.back());
    list.pop_back();
    return session;
  }
  std::size_t idle(const std::string& program) {
    std::lock_guard lock(mutex_);
    auto found = idle_.find(program);
    return found == idle_.end() ? 0 : found->second.size();
  }
  void give_back(const std::string& program, std::unique_ptr<ExiftoolSession> session) {
    if (!session || !session->alive()) return;
    std::lock_guard lock(mutex_);
    auto& list = idle_[program];
    if (list.size() < kMaxIdle) list.push_back(std::move(session));
  }

 private:
  static constexpr std::size_t kMaxIdle = 64;
  std::mutex mutex_;
  std::map<std::string, std::vector<std::unique_ptr<ExiftoolSession>>> idle_;
};

ExiftoolSessions& sessions() {
  // Never destroyed: threads that start processes may outlive main. The
  // processes end with this one.
  static auto* instance = new ExiftoolSessions;
  return *instance;
}

}  // namespace

void start_exiftool_sessions(const fs::path& program, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    std::thread([program] {
      auto started = ExiftoolSession::start(program);
      if (!started) return;
      auto session = std::make_unique<ExiftoolSession>(std::move(*started));
      // The first command waits for exiftool to load; its answer is not needed.
      if (!session->run({"-ver"}, std::chrono::steady_clock::now() + std::chrono::seconds(60), std::nullopt)) return;
      sessions().give_back(program.string(), std::move(session));
    }).detach();
  }
}

std::size_t idle_exiftool_sessions(const fs::path& program) { return sessions().idle(program.string()); }

std::expected<MediaCommandOutput, MediaIoError> run_exiftool_command(const fs::path& program,
                                                                     const std::vector<std::string>& args,
                                                                     std::optional<Deadline> deadline,
                                                                     std::optional<CancellationToken> token) {
  const auto key = program.string();
  auto session = sessions().take(key);
  if (!session) {
    auto started = ExiftoolSession::start(program);
    if (started) session = std::make_unique<ExiftoolSession>(std::move(*started));
  }
  if (session) {
    auto output = session->run(args, deadline, token);
    sessions().give_back(key, std::move(session));
    if (output || output.error().kind != MediaIoError::Kind::other) return output;
  }
  auto command = new_media_tool_command(program);
  command.args = args;
  return run_media_command(command, deadline, std::move(token));
}

}  // namespace ambrisa::media
