#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "ambrisa/library/context.hpp"
#include "ambrisa/library/errors.hpp"
#include "ambrisa/library/source_operator.hpp"
#include "ambrisa/platform/uuid.hpp"

namespace ambrisa::library {

struct RemoteFileStat {
  std::string path;
  std::uint64_t content_length = 0;
  std::optional<std::chrono::system_clock::time_point> last_modified;
  bool is_directory = false;
};

// Size, modification time and kind of one object, without reading it.
std::expected<RemoteFileStat, ProviderError> stat_remote_file(SourceOperator& op, std::string_view relative_path);

inline constexpr std::uint64_t kMaxRangeBytes = 8'388'608;

// The bytes [offset, offset + length) of an object, at most 8 MiB, after
// checking that the object still holds them.
std::expected<std::string, ProviderError> read_source_range(SourceOperator& op, std::string_view relative_path,
                                                            std::uint64_t offset, std::uint64_t length);

// A verified local copy of a remote object below "remote-sources/<library id>"
// of the cache root; an existing copy is reused while its SHA-256 matches.
std::expected<std::filesystem::path, LibraryError> cache_remote_original(const LibraryContext& context,
                                                                         const platform::Uuid& library_id,
                                                                         std::string_view relative_path,
                                                                         std::uint64_t expected_size,
                                                                         std::string_view expected_hash,
                                                                         SourceOperator& op);

// The SHA-256 of a file as 64 lower-case hexadecimal characters, read in 1 MiB blocks.
std::expected<std::string, IoError> ingest_file_sha256(const std::filesystem::path& path);

// True when the source is offline, false when online; other trouble fails.
std::expected<bool, ProviderError> check_source_reachable(SourceOperator& op);

struct SourceCapabilities {
  bool ranged_reads = true;
  bool immutable_replica_verification = true;
  bool resumable_reads = true;
  bool streaming_writes = true;
  bool delete_ = true;
};

struct SourceReadiness {
  platform::Uuid source_id;
  ProviderKind provider_kind = ProviderKind::Filesystem;
  SourceCapabilities capabilities;
  std::string availability;  // "online", "offline", "unavailable" or "invalid"
  bool ready = false;
  std::optional<std::string> error;
};

// The readiness of a source whose operator could be opened (or not): the part
// of the probe that follows loading the source's rows.
SourceReadiness readiness_from_open(const platform::Uuid& source_id, ProviderKind kind,
                                    std::expected<SourceOperator, LibraryError>& opened);

// The record as the web UI reads it: keys in declared order.
std::string source_readiness_json(const SourceReadiness& readiness);

}  // namespace ambrisa::library
