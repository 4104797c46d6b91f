/*
 * Writes rows straight into a migrated test database with SQL and runs operations against them
 * through the operation table. The constructor inserts the space and its library first, because
 * the later helpers store the ids of both in their own rows. An asset is built from several
 * inserts in dependency order, and a running counter keeps the file paths apart. Failed statements
 * are reported as non-fatal test failures, while a failed operation comes back as a JSON string
 * that a test can compare like a normal reply.
 */
#include "browse_catalog.hpp"

#include <gtest/gtest.h>

namespace ambrisa::commands::testing {

using platform::Uuid;

BrowseCatalog::BrowseCatalog() {
  sql("INSERT INTO spaces (space_id) VALUES ($1)", {space_});
  sql("INSERT INTO managed_libraries (library_id, space_id, root_path) VALUES ($1, $2, '/library')", {source_, space_});
}

CommandContext BrowseCatalog::context() const {
  CommandContext context;
  // The context points at the pool owned by this object, so it must not be used after the
  // BrowseCatalog is gone.
  context.catalog = &db_.pool();
  context.space = space_;
  context.local_curation = local_curation;
  context.places = places;
  return context;
}

db::QueryResult BrowseCatalog::sql(std::string_view text, const db::Params& params) {
  auto conn = db_.pool().acquire();
  EXPECT_TRUE(conn) << (conn ? "" : conn.error().message());
  auto rows = (*conn)->query(text, params);
  EXPECT_TRUE(rows) << text << ": " << (rows ? "" : rows.error().message());
  // A failed statement has already been recorded by the expectation above; the empty result lets
  // the test run on to its other checks.
  return rows ? std::move(*rows) : db::QueryResult{};
}

std::string BrowseCatalog::value(std::string_view text, const db::Params& params) {
  auto conn = db_.pool().acquire();
  EXPECT_TRUE(conn);
  // The text is placed in parentheses as one scalar expression, so it can be an expression or a
  // subquery with one column. A subquery without rows yields NULL, and one with several rows is an
  // error in PostgreSQL.
  auto row = (*conn)->query_one(std::string("SELECT (") + std::string(text) + ")::text AS value", params);
  EXPECT_TRUE(row) << text << ": " << (row ? "" : row.error().message());
  if (!row) return "";
  auto v = row->get<std::optional<std::string>>("value");
  return v && *v ? **v : "";
}

Uuid BrowseCatalog::make_asset(const AssetSpec& spec) {
  // The id doubles as the seed of the content hash. The blob insert and the asset insert hash the
  // same seed, which links the two rows and gives each asset a blob of its own.
  const Uuid asset = Uuid::random_v4();
  const std::string seed = asset.to_string();
  sql("INSERT INTO blobs (blob_hash, byte_length) VALUES (encode(sha256($1::bytea), 'hex'), $2)",
      {seed, spec.byte_length});
  sql("INSERT INTO assets (asset_id, space_id, original_blob_hash, media_kind, timeline_at, is_favorite, is_archived, "
      "trashed_at, rating, pick_state, color_label) VALUES ($1, $2, encode(sha256($3::bytea), 'hex'), $4, "
      "$5::timestamptz, $6, $7, CASE WHEN $8 THEN now() END, $9, $10, $11)",
      {asset, space_, seed, spec.media_kind, spec.timeline_at, spec.favorite, spec.archived, spec.trashed,
       static_cast<std::int16_t>(spec.rating), spec.pick_state, spec.color_label});
  // Any kind but "video" gets image/jpeg, so a "live_zevir" asset is stored as a JPEG too.
  sql("INSERT INTO asset_metadata (asset_id, mime_type) VALUES ($1, $2)",
      {asset, std::string(spec.media_kind == "video" ? "video/mp4" : "image/jpeg")});
  // The evidence copies the blob hash from the asset row, so it has to follow the insert into
  // assets.
  if (spec.local_time) {
    sql("INSERT INTO asset_capture_time_evidence (asset_id, source_blob_hash, local_time, source_tag, "
        "parser_version) SELECT asset_id, original_blob_hash, $2, 'EXIF:DateTimeOriginal', '1' FROM assets WHERE "
        "asset_id = $1",
        {asset, *spec.local_time});
  }
  // The counter runs on across folders and calls, starting at 0, so the first asset is
  // photos/0.jpg and the sixth ends in 5.jpg. Tests rely on these numbers, so an extra make_asset
  // call shifts the later paths.
  const std::string path = spec.folder + "/" + std::to_string(next_file_++) + ".jpg";
  sql("INSERT INTO library_files (library_id, relative_path, observed_byte_length, observed_modified_unix_nanos, "
      "state) VALUES ($1, $2, 1000, 5, $3)",
      {source_, path, spec.file_state});
  sql("INSERT INTO asset_sources (library_id, relative_path, asset_id) VALUES ($1, $2, $3)", {source_, path, asset});
  return asset;
}

void BrowseCatalog::pair(const Uuid& primary, const Uuid& companion, const std::string& kind) {
  sql("INSERT INTO media_groups (group_id, space_id, group_kind, primary_asset_id, companion_asset_id, "
      "pair_observation_digest) VALUES ($1, $2, $3, $4, $5, encode(sha256($1::text::bytea), 'hex'))",
      {Uuid::random_v4(), space_, kind, primary, companion});
}

Uuid BrowseCatalog::foreign_asset() {
  // The second space is created on the first call and reused after that. Its assets get no file or
  // source rows.
  if (!foreign_space_) {
    foreign_space_ = Uuid::random_v4();
    sql("INSERT INTO spaces (space_id) VALUES ($1)", {*foreign_space_});
  }
  const Uuid asset = Uuid::random_v4();
  sql("INSERT INTO blobs (blob_hash) VALUES (encode(sha256($1::bytea), 'hex'))", {asset.to_string()});
  sql("INSERT INTO assets (asset_id, space_id, original_blob_hash, media_kind, timeline_at) VALUES ($1, $2, "
      "encode(sha256($3::bytea), 'hex'), 'image', now())",
      {asset, *foreign_space_, asset.to_string()});
  sql("INSERT INTO asset_metadata (asset_id, mime_type) VALUES ($1, 'image/jpeg')", {asset});
  return asset;
}

nlohmann::json BrowseCatalog::call(std::string_view operation, const nlohmann::json& input, Program program) const {
  // The context is built anew for each call, so a change to local_curation or places applies from
  // the next call on.
  auto reply = run_operation(context(), operation, input, program);
  if (reply) return *reply;
  const CommandErrorText text = describe_command_error(reply.error());
  return "error: " + (text.log_detail ? *text.log_detail : text.message);
}

std::vector<std::string> ids_of(const nlohmann::json& page) {
  std::vector<std::string> ids;
  // A reply that is no page, such as an error string, becomes a single entry holding its JSON
  // text, so a failed comparison of ids prints the message.
  if (!page.is_array()) return {page.dump()};
  for (const auto& item : page) ids.push_back(item["identity"]["asset_id"].get<std::string>());
  return ids;
}

}  // namespace ambrisa::commands::testing
