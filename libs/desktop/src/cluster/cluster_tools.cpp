/*
 * Prepares and runs the PostgreSQL tools: it finds their folder, builds their commands, wraps them
 * to run as another user and turns the way they end into a status or an error. It also picks the
 * port for a new server. A caller builds a ClusterTool, sets its arguments, optionally passes the
 * request to run_as_owner and then runs it.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <system_error>

#include "cluster/cluster_internal.hpp"
#include "cluster/os_error.hpp"
#include "ambrisa/platform/unique_fd.hpp"

namespace ambrisa::desktop {

namespace fs = std::filesystem;

namespace {

constexpr const char* kSetpriv = "/usr/bin/setpriv";

std::string lossy_text(std::string_view bytes) { return runtime::trim_unicode_space(runtime::decode_utf8_lossy(bytes)); }

}  // namespace

fs::path strip_verbatim_prefix(const fs::path& path) {
  const std::string text = path.string();
  // Removes the four characters of the Windows verbatim prefix, so \\?\C:\data becomes C:\data.
  // Other paths come back unchanged.
  if (text.starts_with("\\\\?\\")) return fs::path(text.substr(4));
  return path;
}

fs::path find_postgres_bin_dir(const fs::path& runtime_root) {
  const fs::path candidates[] = {
      runtime_root / "postgresql" / "bin",
      runtime_root / "postgresql" / "18" / "bin",
      runtime_root / "postgresql" / "usr" / "lib" / "postgresql" / "18" / "bin",
  };
  for (const auto& candidate : candidates) {
    std::error_code error;
    // The first layout that holds the postgres program wins. An error while looking counts as not
    // found.
    if (fs::exists(cluster_program(candidate, "postgres"), error)) return candidate;
  }
  // With no match the first layout is still returned, so that the later check of the programs can
  // name a concrete missing path.
  return candidates[0];
}

fs::path cluster_program(const fs::path& bin_folder, std::string_view name) {
  return runtime::postgres_tool_path(bin_folder, name);
}

ClusterTool cluster_tool(const fs::path& program, const std::string& password) {
  return {runtime::new_postgres_tool_command(program, password), program.string()};
}

// Moves the program and its arguments behind setpriv: "initdb -D x" becomes "setpriv --reuid=998
// --regid=998 --clear-groups -- initdb -D x". The "--" keeps setpriv from reading the program's
// own options. Call it once, after the arguments are assigned, because assigning them later would
// drop the wrapped command.
void run_as_owner(platform::ProcessRequest& request, const std::optional<ClusterOwner>& owner) {
  if (!owner) return;
  std::vector<std::string> args{"--reuid=" + std::to_string(owner->uid), "--regid=" + std::to_string(owner->gid),
                                "--clear-groups", "--", request.program};
  args.insert(args.end(), request.args.begin(), request.args.end());
  request.program = kSetpriv;
  request.args = std::move(args);
}

runtime::ExitStatus exit_status_of(const platform::ProcessResult& result) {
  switch (result.end) {
    case platform::ProcessEnd::exited:
      return {runtime::ExitStatus::Kind::code, static_cast<std::uint32_t>(result.exit_code)};
    case platform::ProcessEnd::signaled:
      return {runtime::ExitStatus::Kind::signal, static_cast<std::uint32_t>(result.term_signal)};
    case platform::ProcessEnd::timed_out:
      return {runtime::ExitStatus::Kind::timed_out, 0};
    case platform::ProcessEnd::canceled:
      return {runtime::ExitStatus::Kind::canceled, 0};
  }
  return {};
}

runtime::ExitStatus exit_status_of_wait(int wait_status) {
  // A raw status of 9 gives signal 9 and one of 256 gives code 1. Whatever is not a signal is read
  // as an exit.
  if (WIFSIGNALED(wait_status)) {
    return {runtime::ExitStatus::Kind::signal, static_cast<std::uint32_t>(WTERMSIG(wait_status))};
  }
  return {runtime::ExitStatus::Kind::code, static_cast<std::uint32_t>(WEXITSTATUS(wait_status))};
}

std::expected<platform::ProcessResult, PrivatePostgresError> run_cluster_tool(const ClusterTool& tool) {
  auto result = platform::run_process(tool.request);
  if (!result) return std::unexpected(PrivatePostgresError::io(os_error_text(result.error().sys_errno, result.error().message)));
  // A signal, a timeout or a cancellation fails just like a non-zero exit, and the status in the
  // error tells them apart.
  if (result->end == platform::ProcessEnd::exited && result->exit_code == 0) return std::move(*result);
  const std::string diagnostic = lossy_text(result->stderr_bytes);
  if (!diagnostic.empty()) std::fprintf(stderr, "%s: %s\n", tool.program_text.c_str(), diagnostic.c_str());
  PrivatePostgresError error;
  error.kind = PrivatePostgresError::Kind::command_failed;
  error.program = tool.program_text;
  error.status = exit_status_of(*result);
  return std::unexpected(std::move(error));
}

std::expected<std::uint16_t, PrivatePostgresError> probe_free_loopback_port() {
  platform::UniqueFd socket_fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!socket_fd.valid()) return std::unexpected(PrivatePostgresError::io(os_error_text(errno)));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose a free port, which getsockname reads back below in network byte
  // order. The socket closes on return because the server has to bind the port itself.
  address.sin_port = 0;
  if (::bind(socket_fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(socket_fd.get(), 1) != 0) {
    return std::unexpected(PrivatePostgresError::io(os_error_text(errno)));
  }
  socklen_t length = sizeof address;
  if (::getsockname(socket_fd.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return std::unexpected(PrivatePostgresError::io(os_error_text(errno)));
  }
  return ntohs(address.sin_port);
}

}  // namespace ambrisa::desktop
