/*
 * Starts, adopts and stops a private PostgreSQL server whose files live under one cluster root.
 * start_private_postgres checks the programs and the folder, settles password and owner, runs
 * initdb on first use, and then either takes over a server left running or starts a new one. Both
 * ways end with the vector extension set up and a health query passed before a handle is returned.
 * The handle's process id, not its child, says that there is a server to stop: an adopted server
 * has an id but no child. Destroying or overwriting a handle stops its server through
 * stop_private_postgres.
 */
#include "ambrisa/desktop/private_postgres.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <thread>

#include "ambrisa/platform/environment.hpp"
#include "ambrisa/platform/private_file.hpp"
#include "ambrisa/platform/unique_fd.hpp"
#include "ambrisa/platform/uuid.hpp"
#include "cluster/cluster_internal.hpp"
#include "cluster/os_error.hpp"

namespace ambrisa::desktop {

namespace fs = std::filesystem;
using Kind = PrivatePostgresError::Kind;
using Access = PrivatePostgresAccess;

namespace {

constexpr auto kPollInterval = std::chrono::milliseconds(100);

std::unexpected<PrivatePostgresError> io_failure(int code) {
  return std::unexpected(PrivatePostgresError::io(os_error_text(code)));
}
std::unexpected<PrivatePostgresError> unexpected_path(const fs::path& path) {
  return std::unexpected(PrivatePostgresError::with_path(Kind::unexpected_state_path, path));
}

// A decimal number with at most one leading "+", nothing else.
template <class T>
std::optional<T> parse_unsigned(std::string_view text) {
  // "+5432" gives 5432, while "++5", "-1" and a lone "+" give none.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  T value{};
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // A number too large for the type is refused, not wrapped: 70000 read as a 16-bit port gives
  // none.
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Empty lines are kept, so an index matches the line's place in the file, but a final line break
// adds no extra entry: "a\r\n\nb\n" gives "a", "" and "b". The views point into the given text,
// which must outlive them.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

std::string trimmed(std::string_view text) { return runtime::trim_unicode_space(text); }

// lstat: none when the entry does not exist.
std::expected<std::optional<struct stat>, PrivatePostgresError> entry_status(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) return std::optional(st);
  // Only ENOENT means absent. Other failures, such as a denied permission, stay errors, so callers
  // do not take an entry they cannot see for a missing one.
  if (errno == ENOENT) return std::optional<struct stat>{};
  return io_failure(errno);
}

// Reads the password file, which must be neither a folder nor a link: its text trimmed.
std::expected<std::string, PrivatePostgresError> read_secret(const fs::path& secret) {
  // O_NOFOLLOW makes opening a link fail with ELOOP, which is reported as an unexpected path and
  // not as an input error.
  platform::UniqueFd fd(::open(secret.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) {
    if (errno == ELOOP) return unexpected_path(secret);
    return io_failure(errno);
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return io_failure(errno);
  // A folder can be opened for reading, so the type is checked on the open descriptor, which is
  // the very entry that will be read.
  if (S_ISDIR(st.st_mode)) return unexpected_path(secret);
  std::string text;
  char buffer[4096];
  while (true) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return io_failure(errno);
    }
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  if (!platform::is_valid_utf8(text)) return std::unexpected(PrivatePostgresError::io("stream did not contain valid UTF-8"));
  // Trimming allows a password file that ends with a line break.
  return trimmed(text);
}

// The 32 hexadecimal digits of a random UUID without hyphens.
std::string simple_uuid() {
  std::string text = platform::Uuid::random_v4().to_string();
  std::erase(text, '-');
  return text;
}

// Creates the password file once (0600, never through a link, never over an
// existing file). A file another process created meanwhile is read instead.
std::expected<std::string, PrivatePostgresError> create_secret(const fs::path& secret) {
  // Two random UUIDs give 64 hexadecimal digits, which need no escaping in the URL built by
  // private_postgres_url.
  const std::string password = simple_uuid() + simple_uuid();
  if (auto written = platform::write_new_private_file(secret, password); !written) {
    if (written.error() == EEXIST) return read_secret(secret);
    return io_failure(written.error());
  }
  // The folder is synced before initdb can use the password, because an initialised cluster whose
  // password file is gone is refused on the next start.
  if (auto synced = platform::sync_folder(secret.parent_path()); !synced) return io_failure(synced.error());
  return password;
}

// The cluster root: created 0700 when missing; it must be a folder, not a link.
std::expected<void, PrivatePostgresError> prepare_cluster_root(const fs::path& root) {
  std::error_code error;
  if (root.has_parent_path()) {
    fs::create_directories(root.parent_path(), error);
    if (error) return std::unexpected(PrivatePostgresError::io(os_error_text(error)));
  }
  // The mode applies only when the folder is created here; one that exists keeps its own. EEXIST
  // is not yet success, since the entry could be a file or a link, which the checks below sort
  // out.
  if (::mkdir(root.c_str(), 0700) != 0 && errno != EEXIST) return io_failure(errno);
  struct stat followed {};
  // stat follows links, so a plain file and a link to one both fail here with EEXIST. A link to a
  // folder, or one that leads nowhere, passes this line and is refused by the lstat check below.
  if (::stat(root.c_str(), &followed) == 0 && !S_ISDIR(followed.st_mode)) return io_failure(EEXIST);
  auto status = entry_status(root);
  if (!status) return std::unexpected(std::move(status.error()));
  if (!*status || !S_ISDIR((*status)->st_mode)) return unexpected_path(root);
  return {};
}

std::expected<void, PrivatePostgresError> check_programs(const fs::path& bin_folder) {
  for (std::string_view program : kPrivatePostgresPrograms) {
    const fs::path path = cluster_program(bin_folder, program);
    std::error_code error;
    // Stops at the first missing program and names its path. An error while looking also counts as
    // missing.
    if (!fs::exists(path, error)) return std::unexpected(PrivatePostgresError::with_path(Kind::runtime_incomplete, path));
  }
  return {};
}

std::expected<void, PrivatePostgresError> run_initdb(const fs::path& bin_folder, const fs::path& data,
                                                     const fs::path& secret, const std::optional<ClusterOwner>& owner) {
  // No password is passed in the environment because initdb reads it from the file named by
  // --pwfile. With an owner set, initdb runs as that user, so the file must have been handed over
  // before.
  ClusterTool tool = cluster_tool(cluster_program(bin_folder, "initdb"), "");
  tool.request.args = {"-D", data.string(), "-U", kSuperuser, "--auth-host=scram-sha-256", "--auth-local=scram-sha-256",
                       "--pwfile=" + secret.string(), "--data-checksums", "--encoding=UTF8", "--locale=C"};
  tool.request.stdout_cap = 0;
  // Has to follow the assignment of the arguments, which it moves behind setpriv.
  run_as_owner(tool.request, owner);
  auto result = run_cluster_tool(tool);
  if (!result) return std::unexpected(std::move(result.error()));
  return {};
}

// pg_isready against the port: true when it answers.
std::expected<bool, PrivatePostgresError> server_answers(const fs::path& bin_folder, const std::string& password,
                                                         std::uint16_t port, std::string_view database) {
  ClusterTool tool = cluster_tool(cluster_program(bin_folder, "pg_isready"), password);
  tool.request.args = {"-h", "127.0.0.1", "-p", std::to_string(port), "-U", kSuperuser, "-d", std::string(database)};
  tool.request.stdout_cap = 0;
  tool.request.stderr_cap = 0;
  auto result = platform::run_process(tool.request);
  if (!result) return std::unexpected(PrivatePostgresError::io(os_error_text(result.error().sys_errno, result.error().message)));
  // pg_isready exits with 0 only when the server accepts connections. A server that is still
  // starting or does not respond gives another code, which is false here and not an error, so
  // callers can keep polling.
  return result->end == platform::ProcessEnd::exited && result->exit_code == 0;
}

// Whole seconds passed since `start` are fewer than `limit`.
bool within(std::chrono::steady_clock::time_point start, std::chrono::seconds limit) {
  const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
  // A limit of zero is never met, so a loop guarded by this does not run even once.
  return elapsed < limit;
}

struct RunningServer {
  std::uint32_t process_id = 0;
  std::uint16_t port = 0;
};

// A server an earlier run left running: the process id and port of
// postmaster.pid when its port answers within the readiness time; otherwise
// postmaster.pid is deleted (a well-formed one only) and none is answered.
std::expected<std::optional<RunningServer>, PrivatePostgresError> probe_running_private_postgres(
    const fs::path& bin_folder, const fs::path& data, const std::string& password, const ClusterTimings& timings) {
  const fs::path pid_file = data / "postmaster.pid";
  std::string text;
  {
    platform::UniqueFd fd(::open(pid_file.c_str(), O_RDONLY | O_CLOEXEC));
    // No readable file means no server to adopt, and the file, if there is one, is left as it is.
    if (!fd.valid()) return std::optional<RunningServer>{};
    char buffer[4096];
    ssize_t n = 0;
    while ((n = ::read(fd.get(), buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<std::size_t>(n));
    if (n < 0 || !platform::is_valid_utf8(text)) return std::optional<RunningServer>{};
  }
  const auto lines = split_lines(text);
  // postmaster.pid holds the process id on its first line and the port on its fourth, hence the
  // indexes 0 and 3. A shorter file is treated as naming no server.
  if (lines.size() < 4) return std::optional<RunningServer>{};
  const auto process_id = parse_unsigned<std::uint32_t>(trimmed(lines[0]));
  const auto port = parse_unsigned<std::uint16_t>(trimmed(lines[3]));
  if (!process_id || !port) return std::optional<RunningServer>{};
  const auto start = std::chrono::steady_clock::now();
  while (within(start, timings.left_running)) {
    auto answers = server_answers(bin_folder, password, *port, "postgres");
    if (!answers) return std::unexpected(std::move(answers.error()));
    // The id is taken from the file and the port is the one that has just answered.
    if (*answers) return std::optional(RunningServer{*process_id, *port});
    std::this_thread::sleep_for(kPollInterval);
  }
  std::error_code ignored;
  fs::remove(pid_file, ignored);
  return std::optional<RunningServer>{};
}

// Ready (true) or not within the readiness time (false); the started server
// exiting meanwhile fails.
std::expected<bool, PrivatePostgresError> wait_for_private_postgres(PrivatePostgres& handle, std::string_view database,
                                                                    const ClusterTimings& timings) {
  const auto start = std::chrono::steady_clock::now();
  while (within(start, timings.readiness)) {
    if (auto& child = Access::child(handle)) {
      // The exit is checked before the port on each round, so a server that dies early is reported
      // with its status at once, without using up the readiness time.
      auto ended = poll_server_process(*child);
      if (!ended) return std::unexpected(std::move(ended.error()));
      if (*ended) {
        // The poll has already collected the process. Clearing the child keeps the later cleanup
        // from signalling an id that may belong to another process by then.
        child.reset();
        PrivatePostgresError error;
        error.kind = Kind::exited_during_startup;
        error.status = **ended;
        return std::unexpected(std::move(error));
      }
    }
    auto answers = server_answers(handle.bin_folder(), handle.password(), handle.port(), database);
    if (!answers) return std::unexpected(std::move(answers.error()));
    if (*answers) return true;
    std::this_thread::sleep_for(kPollInterval);
  }
  return false;
}

// The log file appended to across runs: neither a folder nor a link.
std::expected<platform::UniqueFd, PrivatePostgresError> open_server_log(const fs::path& log) {
  auto status = entry_status(log);
  if (!status) return std::unexpected(std::move(status.error()));
  // Checked before opening so that a folder or a link is reported as an unexpected path; opening a
  // folder for writing would fail with a general error.
  if (*status && (S_ISDIR((*status)->st_mode) || S_ISLNK((*status)->st_mode))) return unexpected_path(log);
  // Append mode keeps the output of earlier runs, and mode 0600 applies only when the file is
  // created. The server receives this descriptor, so it does not open the log itself.
  platform::UniqueFd fd(::open(log.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.valid()) {
    if (errno == ELOOP) return unexpected_path(log);
    return io_failure(errno);
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return io_failure(errno);
  // The same rule again on the opened file, since the entry could have changed after the first
  // look.
  if (S_ISDIR(st.st_mode)) return unexpected_path(log);
  return fd;
}

// Starts a new server on a free port and waits for the catalog.
std::expected<PrivatePostgres, PrivatePostgresError> start_new_server(PrivatePostgres handle,
                                                                     const ClusterTimings& timings) {
  auto port = probe_free_loopback_port();
  if (!port) return std::unexpected(std::move(port.error()));
  const fs::path log = handle.cluster_root() / kServerLogFile;
  auto log_fd = open_server_log(log);
  if (!log_fd) return std::unexpected(std::move(log_fd.error()));

  ClusterTool tool = cluster_tool(cluster_program(handle.bin_folder(), "postgres"), "");
  tool.request.args = {"-D", handle.data_folder().string(), "-p", std::to_string(*port), "-h", "127.0.0.1",
                       "-c", "unix_socket_directories="};
  // Wraps the finished command, so the arguments above must be complete by now.
  run_as_owner(tool.request, Access::owner(handle));
  auto pid = spawn_server_process(tool.request, log_fd->get());
  if (!pid) return std::unexpected(std::move(pid.error()));
  Access::child(handle) = *pid;
  // stop_private_postgres compares this id with the first line of postmaster.pid. It also matches
  // when an owner is set, because setpriv replaces itself with the server in the same process.
  Access::process_id(handle) = static_cast<std::uint32_t>(*pid);
  Access::port(handle) = *port;

  // From the spawn on, failures must go through here: the child is terminated explicitly, since
  // merely clearing it in the handle would let it run on.
  const auto fail = [&](PrivatePostgresError error) -> std::expected<PrivatePostgres, PrivatePostgresError> {
    kill_private_postgres_child(handle);
    return std::unexpected(std::move(error));
  };
  const auto ready = [&](std::string_view database) -> std::expected<void, PrivatePostgresError> {
    auto waited = wait_for_private_postgres(handle, database, timings);
    if (!waited) return std::unexpected(std::move(waited.error()));
    if (!*waited) return std::unexpected(PrivatePostgresError::with_path(Kind::not_ready, log));
    return {};
  };
  // The order matters: "postgres" exists in a fresh cluster, while the catalog database may first
  // be created by enable_vector_extension. Only then is the catalog waited for and queried. Each
  // wait gets the full readiness time of its own.
  if (auto up = ready("postgres"); !up) return fail(std::move(up.error()));
  if (auto vector = enable_vector_extension(handle.address()); !vector) return fail(std::move(vector.error()));
  if (auto up = ready(kCatalogDatabase); !up) return fail(std::move(up.error()));
  if (auto healthy = check_private_postgres_health(handle.address()); !healthy) return fail(std::move(healthy.error()));
  return handle;
}

}  // namespace

// The child and the process id are taken out of the source, so its destructor finds nothing to
// stop. Copying them instead would let the source shut down the server that this handle now holds.
PrivatePostgres::PrivatePostgres(PrivatePostgres&& other) noexcept
    : child_(std::exchange(other.child_, std::nullopt)),
      bin_folder_(std::move(other.bin_folder_)),
      cluster_root_(std::move(other.cluster_root_)),
      data_folder_(std::move(other.data_folder_)),
      password_(std::move(other.password_)),
      process_id_(std::exchange(other.process_id_, 0)),
      port_(other.port_),
      owner_(std::move(other.owner_)) {}

PrivatePostgres& PrivatePostgres::operator=(PrivatePostgres&& other) noexcept {
  if (this != &other) {
    // The server held so far is stopped first, while the folders, password and owner needed to
    // stop it are still in place.
    release();
    child_ = std::exchange(other.child_, std::nullopt);
    bin_folder_ = std::move(other.bin_folder_);
    cluster_root_ = std::move(other.cluster_root_);
    data_folder_ = std::move(other.data_folder_);
    password_ = std::move(other.password_);
    process_id_ = std::exchange(other.process_id_, 0);
    port_ = other.port_;
    owner_ = std::move(other.owner_);
  }
  return *this;
}

PrivatePostgres::~PrivatePostgres() { release(); }

void PrivatePostgres::release() noexcept {
  // A failed stop is dropped because a destructor has nobody to report it to. Callers that need to
  // know call stop_private_postgres themselves beforehand; it sets the id to 0 on success, and
  // this then does nothing.
  if (process_id_ != 0) (void)stop_private_postgres(*this);
  // A process still held is let go, not terminated.
  child_.reset();
}

runtime::PostgresServer PrivatePostgres::backup_server() const {
  runtime::PostgresServer server;
  server.bin_folder = bin_folder_;
  server.data_folder = data_folder_;
  server.password = password_;
  server.port = port_;
  server.user = kSuperuser;
  server.database = kCatalogDatabase;
  return server;
}

std::string private_postgres_url(const PrivatePostgres& handle) {
  return "postgres://" + std::string(kSuperuser) + ":" + handle.password() + "@127.0.0.1:" +
         std::to_string(handle.port()) + "/" + kCatalogDatabase;
}

void kill_private_postgres_child(PrivatePostgres& handle) {
  auto& child = Access::child(handle);
  // An adopted server is not a child of this process and is left alone here.
  if (!child) return;
  kill_server_process(*child);
  child.reset();
}

std::expected<PrivatePostgres, PrivatePostgresError> start_private_postgres(const fs::path& runtime_root_in,
                                                                           const fs::path& cluster_root_in,
                                                                           const ClusterTimings& timings) {
  const fs::path runtime_root = strip_verbatim_prefix(runtime_root_in);
  const fs::path cluster_root = strip_verbatim_prefix(cluster_root_in);
  const fs::path bin_folder = find_postgres_bin_dir(runtime_root);
  // Comes before anything is created, so an incomplete runtime leads to neither a new system user
  // nor a cluster folder.
  if (auto complete = check_programs(bin_folder); !complete) return std::unexpected(std::move(complete.error()));
  auto owner = cluster_owner();
  if (!owner) return std::unexpected(std::move(owner.error()));
  if (auto prepared = prepare_cluster_root(cluster_root); !prepared) return std::unexpected(std::move(prepared.error()));

  const fs::path data = cluster_root / "data";
  const fs::path secret = cluster_root / kDatabaseSecretFile;
  auto data_status = entry_status(data);
  if (!data_status) return std::unexpected(std::move(data_status.error()));
  // A missing data folder is fine at this point, because initdb creates it. A file or a link in
  // its place is refused.
  if (*data_status && !S_ISDIR((*data_status)->st_mode)) return unexpected_path(data);
  struct stat followed {};
  // stat follows links, so a link to a real file counts as existing here and is then refused by
  // the lstat check below.
  const bool secret_exists = ::stat(secret.c_str(), &followed) == 0;
  if (secret_exists) {
    auto secret_status = entry_status(secret);
    if (!secret_status) return std::unexpected(std::move(secret_status.error()));
    if (!*secret_status || S_ISDIR((*secret_status)->st_mode) || S_ISLNK((*secret_status)->st_mode)) {
      return unexpected_path(secret);
    }
  }
  std::error_code error;
  // initdb writes PG_VERSION into the data folder, so its presence marks a cluster that has been
  // set up. The answer is taken once, before any change, and decides three things below: whether a
  // missing password is an error, whether initdb runs, and whether a running server is looked for.
  const bool initialised = fs::exists(data / "PG_VERSION", error);

  std::expected<std::string, PrivatePostgresError> password = secret_exists ? read_secret(secret) : std::string();
  if (!secret_exists) {
    // An initialised cluster without its password cannot be opened: change nothing.
    if (initialised) return std::unexpected(PrivatePostgresError::with_path(Kind::state_incomplete, secret));
    password = create_secret(secret);
  }
  if (!password) return std::unexpected(std::move(password.error()));

  if (*owner) {
    // Checked before the handover, so a cluster in an unreachable place fails without any change
    // of ownership. The root itself is not part of this check, as the next step gives it to the
    // owner.
    if (auto reaches = check_owner_reaches(cluster_root, **owner); !reaches) return std::unexpected(std::move(reaches.error()));
    // Must come after the password file is written and before initdb, which reads that file as the
    // owner.
    if (auto given = give_to_owner(cluster_root, **owner); !given) return std::unexpected(std::move(given.error()));
  }
  if (!initialised) {
    if (auto made = run_initdb(bin_folder, data, secret, *owner); !made) return std::unexpected(std::move(made.error()));
  }
  // Looked at again because initdb may have just created the folder. Unlike before, a missing
  // folder is now an error too.
  data_status = entry_status(data);
  if (!data_status) return std::unexpected(std::move(data_status.error()));
  if (!*data_status || !S_ISDIR((*data_status)->st_mode)) return unexpected_path(data);

  // The process id is still 0 here, so an early return destroys the handle without trying to stop
  // anything.
  PrivatePostgres handle = Access::make(bin_folder, cluster_root, std::move(*password), *owner);
  // A cluster made a moment ago cannot have a server from an earlier run, so only an existing one
  // is probed.
  if (initialised) {
    auto running = probe_running_private_postgres(bin_folder, data, handle.password(), timings);
    if (!running) return std::unexpected(std::move(running.error()));
    if (*running) {
      // The child stays empty because this process did not start the server. Stopping it therefore
      // relies on pg_ctl and the process id alone.
      Access::process_id(handle) = (*running)->process_id;
      Access::port(handle) = (*running)->port;
      // An adopted server goes through the same extension and health steps as a new one, and is
      // stopped again when either fails.
      auto ready = enable_vector_extension(handle.address());
      if (ready) ready = check_private_postgres_health(handle.address());
      if (!ready) {
        (void)stop_private_postgres(handle);
        return std::unexpected(std::move(ready.error()));
      }
      return handle;
    }
  }
  return start_new_server(std::move(handle), timings);
}

std::expected<void, PrivatePostgresError> stop_private_postgres(PrivatePostgres& handle) {
  auto& process_id = Access::process_id(handle);
  // Zero means there is nothing to stop, so a second call after a successful stop succeeds at
  // once.
  if (process_id == 0) return {};
  auto& child = Access::child(handle);
  if (child) {
    auto ended = poll_server_process(*child);
    if (!ended) return std::unexpected(std::move(ended.error()));
    // The server had already ended by itself and the poll has collected it, so pg_ctl is not
    // needed.
    if (*ended) {
      child.reset();
      process_id = 0;
      return {};
    }
  }
  const fs::path pid_file = handle.data_folder() / "postmaster.pid";
  std::string text;
  {
    platform::UniqueFd fd(::open(pid_file.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) return io_failure(errno);
    char buffer[4096];
    ssize_t n = 0;
    while ((n = ::read(fd.get(), buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<std::size_t>(n));
    if (n < 0) return io_failure(errno);
  }
  const auto lines = split_lines(text);
  const auto owner_pid = lines.empty() ? std::nullopt : parse_unsigned<std::uint32_t>(trimmed(lines[0]));
  // pg_ctl stops whichever server the data folder names, so the id must match first. If the handle
  // holds 4120 and the file says 4977, the other server is left running, this handle's own child
  // is killed if it has one, and lock_not_owned is returned. An empty or unreadable first line is
  // treated the same way.
  if (!owner_pid || *owner_pid != process_id) {
    kill_private_postgres_child(handle);
    return std::unexpected(PrivatePostgresError{Kind::lock_not_owned, {}, {}, {}, {}});
  }
  ClusterTool tool = cluster_tool(cluster_program(handle.bin_folder(), "pg_ctl"), handle.password());
  // Fast mode disconnects clients and rolls back their open transactions instead of waiting for
  // them to leave, and -w makes pg_ctl return only after the shutdown or its own time limit.
  tool.request.args = {"stop", "-D", handle.data_folder().string(), "-m", "fast", "-w"};
  tool.request.stdout_cap = 0;
  tool.request.stderr_cap = 0;
  // pg_ctl refuses to run as root, so it needs the same change of user as the server.
  run_as_owner(tool.request, Access::owner(handle));
  auto result = platform::run_process(tool.request);
  if (!result) return std::unexpected(PrivatePostgresError::io(os_error_text(result.error().sys_errno, result.error().message)));
  if (result->end != platform::ProcessEnd::exited || result->exit_code != 0) {
    // The orderly way failed, so a server started by this process is terminated directly. The
    // error still carries the status of pg_ctl.
    kill_private_postgres_child(handle);
    PrivatePostgresError failed;
    failed.kind = Kind::command_failed;
    failed.program = tool.program_text;
    failed.status = exit_status_of(*result);
    return std::unexpected(std::move(failed));
  }
  if (child) {
    // pg_ctl waits for the shutdown but cannot collect another process's child. Without this wait
    // the ended server would remain as a zombie.
    wait_server_process(*child);
    child.reset();
  }
  // Cleared only after a confirmed stop, so that the destructor does not try again.
  process_id = 0;
  return {};
}

}  // namespace ambrisa::desktop
