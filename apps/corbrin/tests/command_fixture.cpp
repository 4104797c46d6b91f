/*
 * Builds the world each command test runs in: a migrated database, a catalog opened on its URL, a
 * scratch directory with a cache, one space row and a server over that state. Commands go over
 * HTTP through post, which call and reply_of wrap with a status check and JSON parsing. Seeding
 * bypasses the server: make_source and make_asset write rows through sql on the database's own
 * pool. A source must exist before assets are made in it.
 */
#include "command_fixture.hpp"

#include <unistd.h>

namespace corbrin::testing {

using ambrisa::platform::Uuid;

void CommandTest::SetUp() {
  db_ = std::make_unique<ambrisa::testsupport::MigratedDatabase>();
  auto catalog = Catalog::open(db_->url());
  ASSERT_TRUE(catalog) << catalog.error().message;
  // Process id and random UUID keep test processes running side by side out of each other's
  // directories.
  scratch_ = std::filesystem::temp_directory_path() /
             ("corbrin-command-" + std::to_string(::getpid()) + "-" + Uuid::random_v4().to_string());
  std::filesystem::create_directories(scratch_ / "cache");
  state_ = test_state();
  state_.catalog = *catalog;
  state_.library_context = std::make_shared<ambrisa::library::LibraryContext>((*catalog)->pool(), scratch_ / "cache");
  sql("INSERT INTO spaces (space_id) VALUES ($1)", {state_.space});
  server_ = std::make_unique<TestServer>(state_);
}

void CommandTest::TearDown() {
  // Reverse of SetUp: the server goes first, then the catalog and library context in the state,
  // then the database they were opened on. Each step also works after SetUp stopped early, when
  // server_ is still null.
  server_.reset();
  state_ = ServerState{};
  db_.reset();
  std::error_code ignored;
  std::filesystem::remove_all(scratch_, ignored);
}

ClientResponse CommandTest::post(const std::string& operation, const std::string& body, const std::string& token,
                                 const std::string& content_type) {
  return send({.method = "POST",
               .url = server_->url("/ambrisa-api/v1/commands/" + operation),
               .headers = {"Authorization: Bearer " + token, "Content-Type: " + content_type},
               .body = body});
}

nlohmann::json CommandTest::call(const std::string& operation, const nlohmann::json& input) {
  auto response = post(operation, input.dump());
  EXPECT_EQ(response.status, 200) << operation << ": " << response.body;
  auto value = nlohmann::json::parse(response.body, nullptr, false);
  EXPECT_FALSE(value.is_discarded()) << response.body;
  return value;
}

// Unlike call, a body that is not JSON adds no failure here; it comes back as a discarded value.
nlohmann::json CommandTest::reply_of(const std::string& operation, const nlohmann::json& input, long status) {
  auto response = post(operation, input.dump());
  EXPECT_EQ(response.status, status) << operation << " " << response.body;
  return nlohmann::json::parse(response.body, nullptr, false);
}

ambrisa::db::QueryResult CommandTest::sql(std::string_view text, const ambrisa::db::Params& params) {
  auto conn = pool().acquire();
  EXPECT_TRUE(conn.has_value());
  if (!conn) return {};
  auto rows = (*conn)->query(text, params);
  EXPECT_TRUE(rows.has_value()) << text << ": " << (rows ? "" : rows.error().message());
  return rows ? *rows : ambrisa::db::QueryResult{};
}

Uuid CommandTest::make_source(const std::filesystem::path& root) {
  Uuid source = Uuid::random_v4();
  sql("INSERT INTO managed_libraries (library_id, space_id, root_path) VALUES ($1, $2, $3)",
      {source, space(), root.string()});
  return source;
}

Uuid CommandTest::make_asset(const Uuid& source, const SeedAsset& spec) {
  Uuid asset = Uuid::random_v4();
  const std::string seed = asset.to_string();
  // The asset's UUID text stands in for its content, so each asset gets its own hash and no file
  // is written to disk.
  sql("INSERT INTO blobs (blob_hash) VALUES (encode(sha256($1::bytea), 'hex'))", {seed});
  sql("INSERT INTO assets (asset_id, space_id, original_blob_hash, media_kind, timeline_at, is_archived) VALUES "
      "($1, $2, encode(sha256($3::bytea), 'hex'), $4, $5::timestamptz, $6)",
      {asset, space(), seed, spec.media_kind, spec.timeline_at, spec.archived});
  // Every kind but video, raw_image included, is recorded as image/jpeg.
  sql("INSERT INTO asset_metadata (asset_id, mime_type) VALUES ($1, $2)",
      {asset, std::string(spec.media_kind == "video" ? "video/mp4" : "image/jpeg")});
  if (spec.local_time) {
    sql("INSERT INTO asset_capture_time_evidence (asset_id, source_blob_hash, local_time, source_tag, "
        "parser_version) SELECT asset_id, original_blob_hash, $2, 'EXIF:DateTimeOriginal', '1' FROM assets WHERE "
        "asset_id = $1",
        {asset, *spec.local_time});
  }
  const std::string path = "photos/" + std::to_string(next_file_++) + ".jpg";
  // blob_hash is not set here; a test that needs the file's content hash has to fill it in.
  sql("INSERT INTO library_files (library_id, relative_path, observed_byte_length, observed_modified_unix_nanos, "
      "state) VALUES ($1, $2, 1000, 5, $3)",
      {source, path, spec.file_state});
  sql("INSERT INTO asset_sources (library_id, relative_path, asset_id) VALUES ($1, $2, $3)", {source, path, asset});
  return asset;
}

}  // namespace corbrin::testing
