#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

#include "ambrisa/json/json.hpp"

namespace ambrisa::runtime {

// The part of a backup manifest the server checks; other members are ignored.
struct ServerCatalogBackupManifest {
  std::string format;
  json::Timestamp created_at;
  std::string dump_file;
  std::uint64_t dump_byte_length = 0;
  std::string dump_sha256;
};

inline const auto& describe(json::Tag<ServerCatalogBackupManifest>) {
  using M = ServerCatalogBackupManifest;
  static const auto d = json::record<M>("ServerCatalogBackupManifest", json::lenient,
                                        json::field("format", &M::format),
                                        json::field("createdAt", &M::created_at),
                                        json::field("dumpFile", &M::dump_file),
                                        json::field("dumpByteLength", &M::dump_byte_length),
                                        json::field("dumpSha256", &M::dump_sha256));
  return d;
}

// A refusal of a backup check: the kind decides the HTTP status a server
// answers with (conflict 409, invalid_request 400, forbidden 403).
struct BackupCheckError {
  enum class Kind { conflict, invalid_request, forbidden };
  Kind kind = Kind::conflict;
  std::string message;
};

struct DumpDigest {
  std::string sha256;  // 64 lower-case hexadecimal characters
  std::uint64_t byte_length = 0;
};

// SHA-256 and length of a file, read in 1 MiB pieces through one buffer.
std::expected<DumpDigest, BackupCheckError> hash_catalog_dump(const std::filesystem::path& path);

// Proves a backup directory (canonical, as validated against the backup root)
// complete, untouched and readable by pg_restore (AMBRISA_PG_RESTORE, or
// "pg_restore" through PATH): layout, manifest, digest, archive listing, digest again.
std::expected<ServerCatalogBackupManifest, BackupCheckError> verify_server_catalog_backup(
    const std::filesystem::path& directory);

}  // namespace ambrisa::runtime
