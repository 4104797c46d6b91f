/*
 * Gives library tests a database fixture with one space already inserted and short helpers that
 * add libraries, assets and their source files. The helpers send their statements through sql,
 * which reports a failure to the running test. Rows are meant to be added in order: a library and
 * an asset first, then add_source to tie them together. context() builds the LibraryContext that
 * the code under test receives, over the same database and a cache folder inside the temporary
 * directory.
 */
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "ambrisa/db/connection.hpp"
#include "ambrisa/library/context.hpp"
#include "ambrisa/library/credential_store.hpp"
#include <nlohmann/json.hpp>
#include "ambrisa/testsupport/migrated_database.hpp"
#include "test_servers.hpp"

namespace ambrisa::library::testing {

namespace fs = std::filesystem;
using platform::Uuid;

// A migrated catalog of its own with one space, and helpers that add rows.
inline std::int64_t mtime_nanos(const fs::path& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  // Seconds are widened to 64 bits before the multiplication. A time of 2 s and 5 ns gives
  // 2000000005.
  return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
}

class CatalogTest : public ::testing::Test {
 public:
  ambrisa::testsupport::MigratedDatabase database;
  TempDir dir;
  Uuid space = Uuid::random_v4();

  // ASSERT macros need a void function and leave only this one, so after a failed statement the
  // calling helper carries on and may still return an id.
  void sql(const std::string& text, const db::Params& params = {}) {
    auto conn = database.pool().acquire();
    ASSERT_TRUE(conn);
    auto done = (*conn)->execute(text, params);
    ASSERT_TRUE(done) << done.error().message();
  }

  // A derived fixture that overrides SetUp has to call this one, or the space row used by the
  // helpers is missing.
  void SetUp() override { sql("INSERT INTO spaces (space_id) VALUES ($1)", {space}); }

  // The default kind and config both say filesystem; a test that changes one should pass a
  // matching other.
  Uuid add_library(const std::string& root, const std::string& kind = "filesystem",
                   const std::string& config = R"({"type":"filesystem"})",
                   std::optional<std::string> credential_ref = std::nullopt) {
    Uuid id = Uuid::random_v4();
    sql("INSERT INTO managed_libraries (library_id, space_id, root_path, provider_kind, provider_config, credential_ref) "
        "VALUES ($1, $2, $3, $4, $5::jsonb, $6)",
        {id, space, root, kind, config, credential_ref});
    return id;
  }

  Uuid add_asset(const std::string& hash) {
    Uuid id = Uuid::random_v4();
    // Ignoring a conflict lets several assets share one hash, each with its own id.
    sql("INSERT INTO blobs (blob_hash) VALUES ($1) ON CONFLICT DO NOTHING", {hash});
    sql("INSERT INTO assets (asset_id, space_id, original_blob_hash, media_kind) VALUES ($1, $2, $3, 'image')",
        {id, space, hash});
    sql("INSERT INTO asset_metadata (asset_id, mime_type) VALUES ($1, 'image/jpeg')", {id});
    return id;
  }

  // Writes the observed file first and then the link from that file to the asset, both under the
  // same library and relative path.
  void add_source(const Uuid& asset, const Uuid& library, const std::string& relative, std::int64_t length,
                  std::int64_t nanos, const std::string& state = "discovered") {
    sql("INSERT INTO library_files (library_id, relative_path, observed_byte_length, observed_modified_unix_nanos, "
        "state) VALUES ($1, $2, $3, $4, $5)",
        {library, relative, length, nanos, state});
    sql("INSERT INTO asset_sources (library_id, relative_path, asset_id) VALUES ($1, $2, $3)",
        {library, relative, asset});
  }

  LibraryContext context(std::shared_ptr<const CredentialSource> credentials = std::make_shared<EmptyCredentialSource>()) {
    return LibraryContext(database.pool(), dir.path() / "cache", std::move(credentials));
  }
};


}  // namespace ambrisa::library::testing
