#pragma once

// The desktop's private PostgreSQL cluster: one cluster per data root in its
// folder "postgresql" (the cluster root), served on 127.0.0.1 at a port chosen
// at start, with password logins for the superuser "postgres" and the catalog
// database "ambrisa" with the vector extension. Every operation blocks the
// calling thread; callers run them on blocking tasks.

#include <sys/types.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "ambrisa/runtime/backup_error.hpp"
#include "ambrisa/runtime/postgres_tools.hpp"

namespace ambrisa::desktop {

// The programs the cluster needs, in the order their presence is checked.
inline constexpr std::array<std::string_view, 10> kPrivatePostgresPrograms{
    "initdb", "postgres", "pg_isready", "createdb", "psql", "pg_ctl", "pg_dump", "pg_restore", "pg_amcheck", "dropdb"};

inline constexpr const char* kCatalogDatabase = "ambrisa";
inline constexpr const char* kSuperuser = "postgres";
inline constexpr const char* kDatabaseSecretFile = "database-secret";
inline constexpr const char* kServerLogFile = "postgres.log";

// One failure of the private cluster; message() is the text callers show.
struct PrivatePostgresError {
  enum class Kind {
    runtime_incomplete,     // path: the first missing program
    state_incomplete,       // path
    unexpected_state_path,  // path: a link or an entry of the wrong type
    command_failed,         // program, status
    not_ready,              // path: the server log
    exited_during_startup,  // status
    lock_not_owned,
    health_check_failed,  // text
    io,                   // text: the system's message
  };
  Kind kind = Kind::io;
  std::filesystem::path path;
  std::string program;
  runtime::ExitStatus status;
  std::string text;

  std::string message() const;

  static PrivatePostgresError with_path(Kind kind, std::filesystem::path path);
  static PrivatePostgresError io(std::string text);
};

// The system user the cluster's programs run as while this program runs as
// root (PostgreSQL refuses to run as root). It owns the cluster root.
struct ClusterOwner {
  std::string name;
  uid_t uid = 0;
  gid_t gid = 0;
};
inline constexpr const char* kClusterOwnerName = "ambrisa-pg";

// None when this program does not run as root; else the owner, created as a
// system user without a home or a login shell when it is missing.
std::expected<std::optional<ClusterOwner>, PrivatePostgresError> cluster_owner();

// A path without a leading Windows verbatim prefix (\\?\); others unchanged.
std::filesystem::path strip_verbatim_prefix(const std::filesystem::path& path);

// The folder of the PostgreSQL programs under a runtime root: the first of
// postgresql/bin, postgresql/18/bin and postgresql/usr/lib/postgresql/18/bin
// that holds `postgres` (links followed), else the first.
std::filesystem::path find_postgres_bin_dir(const std::filesystem::path& runtime_root);

// A loopback port free at this moment (bound to 127.0.0.1:0 and released).
std::expected<std::uint16_t, PrivatePostgresError> probe_free_loopback_port();

// Where the client tools connect: 127.0.0.1, the port, the superuser and its password.
struct ClusterAddress {
  std::filesystem::path bin_folder;
  std::uint16_t port = 0;
  std::string password;
};

std::expected<bool, PrivatePostgresError> private_database_exists(const ClusterAddress& address,
                                                                  std::string_view database);
std::expected<void, PrivatePostgresError> create_private_database(const ClusterAddress& address,
                                                                  std::string_view database);
// Makes sure the catalog database exists (accepting one another process made
// meanwhile) and holds the vector extension. Runs any number of times.
std::expected<void, PrivatePostgresError> enable_vector_extension(const ClusterAddress& address);
// Checks that the catalog database answers a trivial statement.
std::expected<void, PrivatePostgresError> check_private_postgres_health(const ClusterAddress& address);

// How long readiness is waited for: a new server, and one an earlier run left running.
struct ClusterTimings {
  std::chrono::seconds readiness{20};
  std::chrono::seconds left_running{20};
};

// The handle of a running private cluster. Disposing of it stops the server
// (fast mode, outcome ignored) and then lets go of the process it started
// without terminating it.
class PrivatePostgres {
 public:
  PrivatePostgres() = default;
  PrivatePostgres(PrivatePostgres&& other) noexcept;
  PrivatePostgres& operator=(PrivatePostgres&& other) noexcept;
  PrivatePostgres(const PrivatePostgres&) = delete;
  PrivatePostgres& operator=(const PrivatePostgres&) = delete;
  ~PrivatePostgres();

  const std::filesystem::path& bin_folder() const { return bin_folder_; }
  const std::filesystem::path& cluster_root() const { return cluster_root_; }
  const std::filesystem::path& data_folder() const { return data_folder_; }
  const std::string& password() const { return password_; }
  std::uint32_t process_id() const { return process_id_; }
  std::uint16_t port() const { return port_; }
  // Whether this handle started the server process it holds (an adopted server has none).
  bool has_child() const { return child_.has_value(); }
  bool running() const { return process_id_ != 0; }

  ClusterAddress address() const { return {bin_folder_, port_, password_}; }
  // The catalog as the backup tools reach it.
  runtime::PostgresServer backup_server() const;

 private:
  friend struct PrivatePostgresAccess;
  void release() noexcept;

  std::optional<pid_t> child_;
  std::filesystem::path bin_folder_;
  std::filesystem::path cluster_root_;
  std::filesystem::path data_folder_;
  std::string password_;
  std::uint32_t process_id_ = 0;
  std::uint16_t port_ = 0;
  std::optional<ClusterOwner> owner_;
};

// Initialises the cluster on first use, adopts a server an earlier run left
// running or starts a new one, and waits until the catalog answers.
std::expected<PrivatePostgres, PrivatePostgresError> start_private_postgres(const std::filesystem::path& runtime_root,
                                                                           const std::filesystem::path& cluster_root,
                                                                           const ClusterTimings& timings = {});

// Stops the server in fast mode; a stopped handle succeeds at once.
std::expected<void, PrivatePostgresError> stop_private_postgres(PrivatePostgres& handle);

// Terminates and reaps the server this handle started, if any; never fails.
void kill_private_postgres_child(PrivatePostgres& handle);

// postgres://postgres:<password>@127.0.0.1:<port>/ambrisa
std::string private_postgres_url(const PrivatePostgres& handle);

}  // namespace ambrisa::desktop
