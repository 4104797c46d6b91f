/*
 * Builds catalog rows for the tests, mostly with direct SQL so that a test can set up states of
 * its own choosing. The make functions generate a random id, insert the row and return the id for
 * later calls, so a space comes first, then a source, then assets. All statements go through one
 * helper that records a failure in the running test and lets it continue. Edit documents are the
 * exception: they are saved through the catalog's own function.
 */
#include "catalog_fixture.hpp"

#include "ambrisa/db/catalog/edit_documents.hpp"

namespace ambrisa::db::catalog::testing {

// Takes a connection from the pool for this call only, so a transaction or session setting cannot
// carry over to the next call. On failure it returns an empty result, and callers must check the
// size before reading a row.
QueryResult CatalogTest::sql(std::string_view text, const Params& params) {
  auto conn = pool().acquire();
  EXPECT_TRUE(conn.has_value()) << (conn ? "" : conn.error().message());
  if (!conn) return {};
  auto rows = (*conn)->query(text, params);
  EXPECT_TRUE(rows.has_value()) << text << ": " << (rows ? "" : rows.error().message());
  return rows ? *rows : QueryResult{};
}

// Expects exactly one row with a column named "count", the name PostgreSQL gives a bare count(*).
// Any failure gives -1, which no real count can be.
std::int64_t CatalogTest::count(std::string_view text, const Params& params) {
  auto rows = sql(text, params);
  if (rows.size() != 1) return -1;
  auto value = rows[0].get<std::int64_t>("count");
  EXPECT_TRUE(value.has_value()) << text;
  return value ? *value : -1;
}

Uuid CatalogTest::make_space() {
  Uuid space = Uuid::random_v4();
  sql("INSERT INTO spaces (space_id) VALUES ($1)", {space});
  return space;
}

Uuid CatalogTest::make_source(const Uuid& space, const std::string& root, std::optional<std::string> display_name) {
  Uuid source = Uuid::random_v4();
  sql("INSERT INTO managed_libraries (library_id, space_id, root_path, display_name) VALUES ($1, $2, $3, $4)",
      {source, space, root, display_name});
  return source;
}

Uuid CatalogTest::make_library(const Uuid& space, const std::string& name) {
  Uuid library = Uuid::random_v4();
  sql("INSERT INTO zevir_libraries (library_id, space_id, name) VALUES ($1, $2, $3)", {library, space, name});
  return library;
}

Uuid CatalogTest::make_device(const Uuid& space, const std::string& name, bool revoked) {
  Uuid device = Uuid::random_v4();
  // The token hash is derived from the device's own id, so two devices never share a token.
  sql("INSERT INTO paired_devices (device_id, space_id, display_name, platform, app_version, token_sha256, "
      "revoked_at) VALUES ($1, $2, $3, 'ios', '1.0', sha256($4::bytea), CASE WHEN $5 THEN now() END)",
      {device, space, name, device.to_string(), revoked});
  return device;
}

// Inserts the blob, asset, optional metadata and one file, in that order, so that each row's
// references already exist.
Uuid CatalogTest::make_asset(const Uuid& space, const Uuid& source, const AssetSpec& spec) {
  Uuid asset = Uuid::random_v4();
  // Seeding with the asset's id gives each asset its own blob. Both statements below hash the same
  // seed, so the hashes match.
  std::string blob_seed = asset.to_string();
  sql("INSERT INTO blobs (blob_hash) VALUES (encode(sha256($1::bytea), 'hex'))", {blob_seed});
  sql("INSERT INTO assets (asset_id, space_id, original_blob_hash, media_kind, timeline_at, rating, is_favorite, "
      "is_archived, trashed_at, pick_state, color_label) VALUES ($1, $2, encode(sha256($3::bytea), 'hex'), $4, "
      "$5::timestamptz, $6, $7, $8, CASE WHEN $9 THEN now() END, $10, $11)",
      {asset, space, blob_seed, spec.media_kind, spec.timeline_at, static_cast<std::int16_t>(spec.rating),
       spec.favorite, spec.archived, spec.trashed, spec.pick_state, spec.color_label});
  // Without this row the asset stays off the pages, which is how tests create one kind of hidden
  // asset.
  if (spec.metadata) {
    std::optional<std::int32_t> iso;
    if (spec.iso) iso = static_cast<std::int32_t>(*spec.iso);
    sql("INSERT INTO asset_metadata (asset_id, mime_type, camera_make, camera_model, lens_model, iso, latitude, "
        "longitude) VALUES ($1, $2, $3, $4, $5, $6, $7, $8)",
        {asset, spec.mime_type, spec.camera_make, spec.camera_model, spec.lens_model, iso, spec.latitude,
         spec.longitude});
  }
  // The running number keeps default paths distinct when one source holds several assets.
  std::string path = spec.relative_path.empty() ? "photos/" + std::to_string(next_file_++) + ".jpg" : spec.relative_path;
  add_file(source, asset, path, spec.file_state);
  return asset;
}

// Adds a file and links it to the asset; a second call with another path gives the asset another
// copy.
void CatalogTest::add_file(const Uuid& source, const Uuid& asset, const std::string& relative_path,
                           const std::string& state) {
  // Only a "hashed" file gets a blob hash, copied from the asset; in other states it stays null.
  sql("INSERT INTO library_files (library_id, relative_path, observed_byte_length, observed_modified_unix_nanos, "
      "state, blob_hash) VALUES ($1, $2, 1000, 5, $3, CASE WHEN $3 = 'hashed' THEN (SELECT original_blob_hash FROM "
      "assets WHERE asset_id = $4) END)",
      {source, relative_path, state, asset});
  sql("INSERT INTO asset_sources (library_id, relative_path, asset_id) VALUES ($1, $2, $3)",
      {source, relative_path, asset});
}

std::string CatalogTest::blob_of(const Uuid& asset) {
  auto rows = sql("SELECT original_blob_hash FROM assets WHERE asset_id = $1", {asset});
  return rows.size() == 1 ? rows[0].get<std::string>("original_blob_hash").value_or("") : "";
}

// Uses the id as the version too, so profiles with the same capability still differ.
Uuid CatalogTest::make_model_profile(const Uuid& space, const std::string& capability) {
  Uuid profile = Uuid::random_v4();
  sql("INSERT INTO model_profiles (model_profile_id, space_id, capability, profile_version, manifest) VALUES ($1, "
      "$2, $3, $4, '{}'::jsonb)",
      {profile, space, capability, profile.to_string()});
  return profile;
}

// Selecting from the asset row copies its current blob hash into the face. If the asset is not in
// that space, nothing is inserted and no error is raised.
void CatalogTest::make_face(const Uuid& space, const Uuid& asset, const Uuid& profile, int face_index) {
  sql("INSERT INTO asset_face_instances (asset_id, space_id, model_profile_id, source_blob_hash, face_index, "
      "bounds_left, bounds_top, bounds_right, bounds_bottom, landmark_count) SELECT asset_id, space_id, $2, "
      "original_blob_hash, $3, 0.1, 0.1, 0.5, 0.5, 5 FROM assets WHERE asset_id = $1 AND space_id = $4",
      {asset, profile, static_cast<std::int16_t>(face_index), space});
}

// Each save names the revision it expects to replace, starting at 0: three revisions send 0, 1 and
// 2. A refused save is recorded, and the loop goes on.
void CatalogTest::save_revisions(const Uuid& space, const Uuid& asset, const Uuid& document, int revisions) {
  for (int revision = 0; revision < revisions; ++revision) {
    EditDocumentWrite write;
    write.source_blob_hash = blob_of(asset);
    write.engine_build = "build-1";
    write.document_id = document;
    write.asset_id = asset;
    write.expected_revision = revision;
    auto saved = save_edit_document(pool(), space, write);
    EXPECT_TRUE(saved.has_value()) << (saved ? "" : saved.error().message());
  }
}

}  // namespace ambrisa::db::catalog::testing
