#pragma once

// Catalog rows for tests over a filesystem library: the library of a space,
// and a real file of it with its asset, blob, metadata and source rows.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "ambrisa/db/pool.hpp"
#include "ambrisa/platform/sha256.hpp"
#include "ambrisa/platform/uuid.hpp"
#include "ambrisa/testsupport/sql.hpp"

namespace ambrisa::tessit::testing {

// A filesystem library of `space` rooted at `root` (which must exist).
inline void add_filesystem_library(const db::Pool& pool, const platform::Uuid& space, const platform::Uuid& library,
                                   const std::filesystem::path& root) {
  testsupport::run_sql(pool,
                       "INSERT INTO managed_libraries (library_id, space_id, root_path, provider_kind, provider_config) "
                       "VALUES ($1, $2, $3, 'filesystem', '{\"type\":\"filesystem\"}'::jsonb)",
                       {library, space, std::filesystem::canonical(root).string()});
}

inline std::int64_t modified_nanos(const std::filesystem::path& file) {
  const auto system = std::chrono::file_clock::to_sys(std::filesystem::last_write_time(file));
  return std::chrono::duration_cast<std::chrono::nanoseconds>(system.time_since_epoch()).count();
}

struct LibraryFileAsset {
  platform::Uuid asset;
  std::string hash;  // the file's SHA-256, the asset's original blob
};

// The file `name` below the library's `root`, written with known bytes, and its
// hashed library file row, blob, asset of `kind` ("image" or "video", on the
// timeline at `timeline_at` or now), metadata and source rows.
inline LibraryFileAsset add_library_file_asset(const db::Pool& pool, const platform::Uuid& space,
                                               const platform::Uuid& library, const std::filesystem::path& root,
                                               const std::string& name, const std::string& kind,
                                               const std::optional<std::string>& timeline_at = std::nullopt) {
  const std::filesystem::path file = root / name;
  std::ofstream(file, std::ios::binary) << "bytes of " << name;
  const std::string hash = platform::sha256_file(file)->sha256;
  const platform::Uuid asset = platform::Uuid::random_v4();
  testsupport::run_sql(pool, "INSERT INTO blobs (blob_hash) VALUES ($1)", {hash});
  testsupport::run_sql(pool,
                       "INSERT INTO assets (asset_id, space_id, original_blob_hash, media_kind, timeline_at) VALUES "
                       "($1, $2, $3, $4, COALESCE($5::timestamptz, now()))",
                       {asset, space, hash, kind, timeline_at});
  testsupport::run_sql(pool, "INSERT INTO asset_metadata (asset_id, mime_type) VALUES ($1, $2)",
                       {asset, std::string(kind == "video" ? "video/mp4" : "image/jpeg")});
  testsupport::run_sql(pool,
                       "INSERT INTO library_files (library_id, relative_path, observed_byte_length, "
                       "observed_modified_unix_nanos, blob_hash, state) VALUES ($1, $2, $3, $4, $5, 'hashed')",
                       {library, name, static_cast<std::int64_t>(std::filesystem::file_size(file)),
                        modified_nanos(file), hash});
  testsupport::run_sql(pool, "INSERT INTO asset_sources (library_id, relative_path, asset_id) VALUES ($1, $2, $3)",
                       {library, name, asset});
  return {asset, hash};
}

}  // namespace ambrisa::tessit::testing
