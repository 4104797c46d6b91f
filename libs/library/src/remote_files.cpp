/*
 * Reads files from a source through its storage operator, keeps hash-checked local copies, and
 * reports whether a source is reachable. cache_remote_original fetches in chunks through
 * read_source_range, which calls stat_remote_file each time; the copy goes to a staging file and
 * takes its final name only after its SHA-256 matches. readiness_from_open combines the result of
 * an open with check_source_reachable, and source_readiness_json writes the outcome. Functions
 * that take a relative path validate it before they touch storage.
 */
#include "ambrisa/library/remote_files.hpp"
#include "ambrisa/platform/sha256.hpp"
#include "ambrisa/platform/unique_fd.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <limits>

namespace ambrisa::library {

namespace {

using Clock = std::chrono::system_clock;

using platform::Sha256;

using Fd = platform::UniqueFd;

// write may take only part of the data, so the rest is sent again until nothing is left. EINTR is
// retried; a return of 0 becomes an error, as looping on it might never end.
std::expected<void, IoError> write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::from_errno(errno));
    }
    if (n == 0) return std::unexpected(IoError::other("failed to write whole buffer"));
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace

std::expected<RemoteFileStat, ProviderError> stat_remote_file(SourceOperator& op, std::string_view relative_path) {
  if (auto ok = validate_source_relative_path(relative_path); !ok) return std::unexpected(ok.error());
  auto meta = op.storage.stat(relative_path);
  if (!meta) return std::unexpected(map_remote_storage_error(op.service, "stat", relative_path, meta.error()));
  return RemoteFileStat{std::string(relative_path), meta->content_length, meta->last_modified, meta->is_directory};
}

std::expected<std::string, ProviderError> read_source_range(SourceOperator& op, std::string_view relative_path,
                                                            std::uint64_t offset, std::uint64_t length) {
  if (auto ok = validate_source_relative_path(relative_path); !ok) return std::unexpected(ok.error());
  // Refused before any storage call; larger reads must be split, as cache_remote_original does.
  if (length > kMaxRangeBytes) return std::unexpected(ProviderError::range_too_large(kMaxRangeBytes));
  auto status = stat_remote_file(op, relative_path);
  if (!status) return std::unexpected(status.error());
  if (status->is_directory) return std::unexpected(ProviderError::unsupported_operation(op.service, "read directory"));
  if (offset > status->content_length) return std::unexpected(ProviderError::range_not_satisfiable(offset, 0));
  // Caps the sum at the 64-bit maximum instead of letting it wrap. With size 100, offset 90 and
  // length 20 the end is 110, then cut to 100, so 10 bytes are read. An offset equal to the size
  // gives an empty result.
  std::uint64_t end = offset > std::numeric_limits<std::uint64_t>::max() - length
                          ? std::numeric_limits<std::uint64_t>::max()
                          : offset + length;
  end = std::min(end, status->content_length);
  if (end == offset) return std::string{};
  auto bytes = op.storage.read(relative_path, offset, end - offset);
  if (!bytes) return std::unexpected(map_remote_storage_error(op.service, "read_range", relative_path, bytes.error()));
  // The end was already cut to the file's size, so any other count means the read disagrees with
  // the stat before it.
  if (bytes->size() != end - offset) {
    return std::unexpected(ProviderError::incomplete_read(end - offset, bytes->size()));
  }
  return std::move(*bytes);
}

std::expected<std::string, IoError> ingest_file_sha256(const std::filesystem::path& path) {
  auto digest = platform::sha256_file(path);
  if (!digest) return std::unexpected(IoError{digest.error(), digest.error().message()});
  return std::move(digest->sha256);
}

std::expected<std::filesystem::path, LibraryError> cache_remote_original(const LibraryContext& context,
                                                                         const platform::Uuid& library_id,
                                                                         std::string_view relative_path,
                                                                         std::uint64_t expected_size,
                                                                         std::string_view expected_hash,
                                                                         SourceOperator& op) {
  namespace fs = std::filesystem;
  if (auto ok = validate_source_relative_path(relative_path); !ok) return std::unexpected(LibraryError::cloud(ok.error()));
  auto root = context.thumbnail_cache_root();
  if (!root) return std::unexpected(root.error());
  fs::path destination = *root / "remote-sources" / library_id.to_string();
  // The validated path has no empty, "." or ".." part, so the name built here stays below the
  // library's folder.
  for (std::size_t start = 0;;) {
    std::size_t slash = relative_path.find('/', start);
    destination /= std::string(relative_path.substr(start, slash == std::string_view::npos ? slash : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }

  std::error_code ec;
  // An existing copy is hashed on every call and reused only if it matches; a mismatch or a failed
  // read leads to a new download.
  if (fs::is_regular_file(destination, ec)) {
    auto digest = ingest_file_sha256(destination);
    if (digest && *digest == expected_hash) return destination;
  }
  fs::create_directories(destination.parent_path(), ec);
  if (ec) return std::unexpected(LibraryError::from_io(IoError{ec, ec.message()}));
  // Staging sits in the destination's folder so that the final rename stays within one directory;
  // the random name keeps parallel runs apart.
  fs::path staging = destination.parent_path() / ("stage-" + platform::Uuid::random_v4().to_string() + ".partial");
  Fd fd(::open(staging.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644));
  if (fd.get() < 0) return std::unexpected(LibraryError::from_io(IoError::from_errno(errno)));

  Sha256 digest;
  std::uint64_t copied = 0;
  // An expected size of 0 skips the loop and leaves an empty file, whose hash is still compared
  // below.
  while (copied < expected_size) {
    std::uint64_t chunk = std::min<std::uint64_t>(expected_size - copied, kMaxRangeBytes);
    auto bytes = read_source_range(op, relative_path, copied, chunk);
    if (!bytes) return std::unexpected(LibraryError::cloud(bytes.error()));
    // read_source_range cuts its range to the current size, so a short result means the remote
    // file is now smaller than expected_size.
    if (bytes->size() < chunk) {
      fs::remove(staging, ec);
      return std::unexpected(LibraryError::cloud(ProviderError::incomplete_read(chunk, bytes->size())));
    }
    if (auto written = write_all(fd.get(), *bytes); !written) {
      return std::unexpected(LibraryError::from_io(written.error()));
    }
    digest.update(*bytes);
    copied += bytes->size();
  }
  // Flushes the contents before the rename, so that after a crash the final name does not stand
  // for data that was never written out.
  if (::fsync(fd.get()) != 0) return std::unexpected(LibraryError::from_io(IoError::from_errno(errno)));
  // close can report a late write error, so its result counts. release gives up the descriptor
  // first, so the wrapper does not close it again.
  if (::close(fd.release()) != 0) return std::unexpected(LibraryError::from_io(IoError::from_errno(errno)));

  if (digest.hex() != expected_hash) {
    fs::remove(staging, ec);
    return std::unexpected(LibraryError::make(LibraryError::Kind::CandidateChanged, std::string(relative_path)));
  }
  // symlink_status looks at the link itself, and a link found here is removed without touching its
  // target.
  if (fs::symlink_status(destination, ec).type() != fs::file_type::not_found && !ec) {
    if (!fs::remove(destination, ec) || ec) {
      // fs::remove returns false without an error when nothing was there, so that case needs a
      // code of its own.
      if (!ec) ec = std::make_error_code(std::errc::no_such_file_or_directory);
      return std::unexpected(LibraryError::from_io(IoError{ec, ec.message()}));
    }
  }
  fs::rename(staging, destination, ec);
  if (ec) return std::unexpected(LibraryError::from_io(IoError{ec, ec.message()}));
  return destination;
}

// The result is true when the source is offline and false when it is reachable; an error means the
// probe could not tell, for instance on a permission failure.
std::expected<bool, ProviderError> check_source_reachable(SourceOperator& op) {
  if (op.kind == ProviderKind::Filesystem) {
    // The root itself is probed, never a path relative to the working folder:
    // a root that is not absolute cannot be reached.
    const std::string root = op.local_root.value_or("");
    if (root.empty() || root.front() != '/') return true;
    struct stat st {};
    if (::stat(root.c_str(), &st) != 0) {
      if (errno == ENOENT || errno == ENOTDIR) return true;
      return std::unexpected(ProviderError::io(IoError::from_errno(errno)));
    }
    return !S_ISDIR(st.st_mode);
  }
  auto status = op.storage.stat("");
  if (status) return false;
  if (status.error().category == storage::StorageError::Category::NotFound) return true;
  return std::unexpected(map_remote_storage_error(op.service, "probe", "", status.error()));
}

SourceReadiness readiness_from_open(const platform::Uuid& source_id, ProviderKind kind,
                                    std::expected<SourceOperator, LibraryError>& opened) {
  SourceReadiness r;
  r.source_id = source_id;
  r.provider_kind = kind;
  // Sets the three fields together, so ready is true exactly when availability is online.
  // Capabilities are not set in this function.
  auto set = [&](std::string availability, std::optional<std::string> error) {
    r.availability = std::move(availability);
    r.ready = r.availability == "online";
    r.error = std::move(error);
  };
  constexpr std::string_view kOffline = "Source is not currently reachable";
  if (!opened) {
    const auto& e = opened.error();
    using PK = ProviderError::Kind;
    // Missing credentials or features give unavailable, an offline source gives offline, and any
    // other open failure gives invalid with the error's own message.
    if (e.kind == LibraryError::Kind::Cloud && e.provider &&
        (e.provider->kind == PK::CredentialUnavailable || e.provider->kind == PK::FeatureDisabled)) {
      set("unavailable", "provider credentials or feature pack are unavailable");
    } else if (e.kind == LibraryError::Kind::Cloud && e.provider && e.provider->kind == PK::SourceOffline) {
      set("offline", std::string(kOffline));
    } else {
      set("invalid", e.message());
    }
    return r;
  }
  // The same probe as a rescan's, so both agree on what "reachable" means.
  auto offline = check_source_reachable(*opened);
  if (!offline) {
    set("unavailable", offline.error().message());
  } else if (*offline) {
    set("offline", std::string(kOffline));
  } else {
    set("online", std::nullopt);
  }
  return r;
}

std::string source_readiness_json(const SourceReadiness& r) {
  nlohmann::ordered_json caps{{"rangedReads", r.capabilities.ranged_reads},
                              {"immutableReplicaVerification", r.capabilities.immutable_replica_verification},
                              {"resumableReads", r.capabilities.resumable_reads},
                              {"streamingWrites", r.capabilities.streaming_writes},
                              {"delete", r.capabilities.delete_}};
  // Ordered JSON keeps the keys in the order written here. The error key is always present, as
  // null when there is none.
  nlohmann::ordered_json out{{"sourceId", r.source_id.to_string()},
                             {"providerKind", std::string(provider_kind_text(r.provider_kind))},
                             {"capabilities", caps},
                             {"availability", r.availability},
                             {"ready", r.ready},
                             {"error", r.error ? nlohmann::ordered_json(*r.error) : nlohmann::ordered_json(nullptr)}};
  return out.dump();
}

}  // namespace ambrisa::library
