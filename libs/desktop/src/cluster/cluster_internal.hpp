#pragma once

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "ambrisa/desktop/private_postgres.hpp"
#include "ambrisa/platform/process.hpp"

namespace ambrisa::desktop {

// A tool command (runtime layer: PGPASSWORD when given, the lib folder beside
// bin first in PATH, TEMP as working folder, standard input empty) with the
// program's path kept for messages.
struct ClusterTool {
  platform::ProcessRequest request;
  std::string program_text;
};
ClusterTool cluster_tool(const std::filesystem::path& program, const std::string& password);
// The tool's path in a programs folder.
std::filesystem::path cluster_program(const std::filesystem::path& bin_folder, std::string_view name);

// Runs the command as the owner when there is one (setpriv with the owner's
// user and group and no supplementary groups; the program's own process).
void run_as_owner(platform::ProcessRequest& request, const std::optional<ClusterOwner>& owner);

// Runs a tool to its end. A start failure is io; a non-zero exit writes the
// tool's collected standard error, when there is any, as one line to ours and
// fails with command_failed.
std::expected<platform::ProcessResult, PrivatePostgresError> run_cluster_tool(const ClusterTool& tool);

runtime::ExitStatus exit_status_of(const platform::ProcessResult& result);
runtime::ExitStatus exit_status_of_wait(int wait_status);

// Gives a folder and everything below it (links not followed) to the owner.
std::expected<void, PrivatePostgresError> give_to_owner(const std::filesystem::path& path, const ClusterOwner& owner);
// Every folder above `path` must let the owner pass through it.
std::expected<void, PrivatePostgresError> check_owner_reaches(const std::filesystem::path& path,
                                                              const ClusterOwner& owner);

// The server process: started in a process group of its own with standard
// output and standard error on `log_fd`, standard input inherited; not waited for.
std::expected<pid_t, PrivatePostgresError> spawn_server_process(const platform::ProcessRequest& request, int log_fd);
// Polls without waiting: the exit status once it has ended, none while it runs.
std::expected<std::optional<runtime::ExitStatus>, PrivatePostgresError> poll_server_process(pid_t pid);
// Terminates and reaps it, ignoring failures.
void kill_server_process(pid_t pid);
// Waits for it to end, ignoring the result.
void wait_server_process(pid_t pid);

struct PrivatePostgresAccess {
  static PrivatePostgres make(std::filesystem::path bin_folder, std::filesystem::path cluster_root, std::string password,
                              std::optional<ClusterOwner> owner) {
    PrivatePostgres handle;
    handle.bin_folder_ = std::move(bin_folder);
    handle.data_folder_ = cluster_root / "data";
    handle.cluster_root_ = std::move(cluster_root);
    handle.password_ = std::move(password);
    handle.owner_ = std::move(owner);
    return handle;
  }
  static std::optional<pid_t>& child(PrivatePostgres& h) { return h.child_; }
  static std::uint32_t& process_id(PrivatePostgres& h) { return h.process_id_; }
  static std::uint16_t& port(PrivatePostgres& h) { return h.port_; }
  static const std::optional<ClusterOwner>& owner(const PrivatePostgres& h) { return h.owner_; }
};

}  // namespace ambrisa::desktop
