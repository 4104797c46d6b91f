// Migrations that rewrite existing rows: each test builds a catalog up to the
// version before, seeds rows in that older shape, applies the one migration and
// checks the rows it rewrote.
#include "schema_support.hpp"

#include "ambrisa/testsupport/test_database.hpp"

#include <gtest/gtest.h>

#include <memory>

namespace ambrisa::schematest {
namespace {

// The ids are macros, not constants, so that adjacent string literals join them into one SQL text
// at compile time. Each value carries its own single quotes and can stand directly as an SQL
// literal. Within a family the ids differ in their last digit, which lets the checks name a row
// with right(id::text, 1).
#define S1 "'11111111-1111-4111-8111-111111111111'"
#define S2 "'22222222-2222-4222-8222-222222222222'"
#define A1 "'a1000000-0000-4000-8000-000000000001'"
#define A2 "'a1000000-0000-4000-8000-000000000002'"
#define A3 "'a1000000-0000-4000-8000-000000000003'"
#define L1 "'b1000000-0000-4000-8000-000000000001'"
#define D1 "'d1000000-0000-4000-8000-000000000001'"
#define P1 "'c0000000-0000-4000-8000-000000000001'"
#define P2 "'c0000000-0000-4000-8000-000000000002'"
// These expand to an SQL call, not to a quoted literal, so they must be spliced in outside quotes.
// The server computes the 64 characters, and left(blob_hash, 1) is enough to tell the three apart.
#define HA "repeat('a', 64)"
#define HB "repeat('b', 64)"
#define HC "repeat('c', 64)"

// Spaces and blobs come first because the assets name both. All three assets belong to S1, which
// leaves S2 free for cross-space cases, and their import times differ. The text ends in a
// semicolon so that tests can append further statements directly.
const std::string kSpacesAndAssets =
    "INSERT INTO spaces (space_id) VALUES (" S1 "), (" S2 ");"
    "INSERT INTO blobs (blob_hash) VALUES (" HA "), (" HB "), (" HC ");"
    "INSERT INTO assets (asset_id, space_id, original_blob_hash, media_kind, imported_at) VALUES"
    " (" A1 ", " S1 ", " HA ", 'image', '2001-01-01T00:00:00Z'), (" A2 ", " S1 ", " HB ", 'image', '2002-01-01T00:00:00Z'),"
    " (" A3 ", " S1 ", " HC ", 'image', '2003-01-01T00:00:00Z');";

// A fresh database at the version before `version`, ready to seed; apply()
// then runs `version` itself.
class RewriteFixture {
 public:
  explicit RewriteFixture(std::int64_t version) : version_(version), files_(migration_files()) {}

  // Must be checked before before(): the macro below turns a false result into a skipped test
  // instead of running an incomplete list of migrations.
  bool available() const { return has_version(files_, version_); }

  // Opens the connection and runs versions 1 to version_ - 1, so a fixture for 33 stops after 32.
  // The returned reference points into conn_: it lives as long as the fixture, and a second call
  // would leave it dangling by replacing the connection.
  Connection& before() {
    conn_ = std::make_unique<Connection>(db_.url());
    apply_migrations(*conn_, files_, 1, version_ - 1);
    return *conn_;
  }

  // Equal bounds run exactly one migration, on the same connection that seeded the rows. before()
  // must have run first, since conn_ is null until then.
  void apply() { apply_migrations(*conn_, files_, version_, version_); }

 private:
  std::int64_t version_;
  std::vector<MigrationFile> files_;
  testsupport::TestDatabase db_;
  // Declared after db_ so that it is destroyed first: the connection closes before the database
  // object it was opened from goes away.
  std::unique_ptr<Connection> conn_;
};

// A macro because GTEST_SKIP and ASSERT_FALSE return from the function they expand in, which has
// to be the test body itself. The last line stops the test if a fatal assertion failed inside
// before(), as such a failure leaves just the helper it occurred in. It also declares conn in the
// caller's scope, so it fits once per scope.
#define REWRITE_FIXTURE(name, version)                                                   \
  RewriteFixture name(version);                                                          \
  if (!name.available()) GTEST_SKIP() << "migration " << (version) << " is not written yet"; \
  Connection& conn = name.before();                                                      \
  ASSERT_FALSE(HasFatalFailure())

TEST(MigrationRewrites, V11MarksNetworkShareRootsAsNetworkSources) {
  REWRITE_FIXTURE(migration, 11);
  // Backslashes are halved twice, first by the C++ literal and then by the SQL E'' string. Eight
  // in the source become four in the statement and two in the row, so the first root is stored as
  // \\server\share\photos and the second as \\?\UNC\server\share. The drive path and the Unix path
  // are the local counterexamples.
  conn.exec(kSpacesAndAssets +
            "INSERT INTO managed_libraries (library_id, space_id, root_path) VALUES"
            " ('b1000000-0000-4000-8000-000000000001', " S1 ", E'\\\\\\\\server\\\\share\\\\photos'),"
            " ('b1000000-0000-4000-8000-000000000002', " S1 ", E'\\\\\\\\?\\\\UNC\\\\server\\\\share'),"
            " ('b1000000-0000-4000-8000-000000000003', " S1 ", E'C:\\\\Photos'),"
            " ('b1000000-0000-4000-8000-000000000004', " S1 ", '/home/me/photos')");
  migration.apply();
  // rows() gives one string per row with the columns joined by '|', so "1|network" is the library
  // whose id ends in 1.
  EXPECT_EQ(conn.rows("SELECT right(library_id::text, 1), source_kind FROM managed_libraries ORDER BY library_id"),
            (std::vector<std::string>{"1|network", "2|network", "3|local", "4|local"}));
}

TEST(MigrationRewrites, V12TurnsBackslashesIntoSlashesAndCarriesThemIntoAssetSources) {
  REWRITE_FIXTURE(migration, 12);
  // One path uses backslashes and is stored in both tables as a\b\c.jpg; the other already uses
  // slashes and must come through unchanged. The asset source repeats the library file's path, so
  // both tables have to be rewritten consistently.
  conn.exec(kSpacesAndAssets +
            "INSERT INTO managed_libraries (library_id, space_id, root_path) VALUES (" L1 ", " S1 ", '/photos');"
            "INSERT INTO library_files (library_id, relative_path, observed_byte_length, observed_modified_unix_nanos, blob_hash,"
            " state) VALUES (" L1 ", E'a\\\\b\\\\c.jpg', 1, 1, " HA ", 'hashed'), (" L1 ", 'd/e.jpg', 1, 1, " HB ", 'hashed');"
            "INSERT INTO asset_sources (library_id, relative_path, asset_id) VALUES (" L1 ", E'a\\\\b\\\\c.jpg', " A1 "),"
            " (" L1 ", 'd/e.jpg', " A2 ")");
  migration.apply();
  EXPECT_EQ(conn.rows("SELECT relative_path FROM library_files ORDER BY 1"), (std::vector<std::string>{"a/b/c.jpg", "d/e.jpg"}));
  EXPECT_EQ(conn.rows("SELECT relative_path || '|' || right(asset_id::text, 1) FROM asset_sources ORDER BY 1"),
            (std::vector<std::string>{"a/b/c.jpg|1", "d/e.jpg|2"}));
  // The re-created key follows later path changes too.
  conn.exec("UPDATE library_files SET relative_path = 'f.jpg' WHERE relative_path = 'd/e.jpg'");
  // The update touched library_files alone, so finding f.jpg here shows that the key cascades the
  // new path into asset_sources.
  EXPECT_EQ(conn.value("SELECT relative_path FROM asset_sources WHERE asset_id = " A2), "f.jpg");
}

TEST(MigrationRewrites, V17TakesTheCaptureTimeOrImportTimeAsTimelineTime) {
  REWRITE_FIXTURE(migration, 17);
  // Three cases: A1 has a capture time, A2 has a metadata row with a null capture time, and A3 has
  // no metadata row at all.
  conn.exec(kSpacesAndAssets +
            "INSERT INTO asset_metadata (asset_id, mime_type, captured_at) VALUES (" A1 ", 'image/jpeg', '1999-05-06T07:08:09Z'),"
            " (" A2 ", 'image/jpeg', NULL)");
  // Read from the server, so that the later comparison uses a single clock and does not depend on
  // the test process's time. It has to be taken before apply() to serve as a lower bound.
  const std::string before = conn.value("SELECT now()");
  migration.apply();
  EXPECT_EQ(conn.value("SELECT timeline_at = '1999-05-06T07:08:09Z' FROM assets WHERE asset_id = " A1), "t");
  EXPECT_EQ(conn.value("SELECT timeline_at = imported_at FROM assets WHERE asset_id = " A2), "t");
  // Without a metadata row the asset keeps the time at which the migration ran.
  EXPECT_EQ(conn.value("SELECT timeline_at >= '" + before + "'::timestamptz FROM assets WHERE asset_id = " A3), "t");
}

TEST(MigrationRewrites, V20NumbersAlbumMembersByAddedTimeThenAsset) {
  REWRITE_FIXTURE(migration, 20);
  // A3 was added first and takes position 0. A2 and A1 share the same added time, so the asset id
  // breaks the tie and puts A1 at 1 and A2 at 2. A2 is inserted before A1 on purpose of the check:
  // numbering by insertion order would fail. The second album starts again at 0.
  conn.exec(kSpacesAndAssets +
            "INSERT INTO albums (album_id, space_id, title) VALUES ('0a000000-0000-4000-8000-000000000001', " S1 ", 'One'),"
            " ('0a000000-0000-4000-8000-000000000002', " S1 ", 'Two');"
            "INSERT INTO album_assets (album_id, asset_id, added_at) VALUES"
            " ('0a000000-0000-4000-8000-000000000001', " A3 ", '2020-01-01T00:00:00Z'),"
            " ('0a000000-0000-4000-8000-000000000001', " A2 ", '2020-01-02T00:00:00Z'),"
            " ('0a000000-0000-4000-8000-000000000001', " A1 ", '2020-01-02T00:00:00Z'),"
            " ('0a000000-0000-4000-8000-000000000002', " A2 ", '2020-01-05T00:00:00Z')");
  migration.apply();
  EXPECT_EQ(conn.rows("SELECT right(album_id::text, 1), right(asset_id::text, 1), position FROM album_assets"
                      " ORDER BY album_id, position"),
            (std::vector<std::string>{"1|3|0", "1|1|1", "1|2|2", "2|2|0"}));
  // The position is now required.
  EXPECT_TRUE(conn.try_exec("INSERT INTO album_assets (album_id, asset_id) VALUES ('0a000000-0000-4000-8000-000000000002', " A1 ")")
                  .has_value());
}

// A paired phone with two committed uploads (one whose phone asset is the
// catalog asset, one mapped onto another asset) and one still receiving.
const std::string kUploadsBefore33 =
    kSpacesAndAssets +
    "INSERT INTO paired_devices (device_id, space_id, display_name, platform, app_version, token_sha256) VALUES (" D1 ", " S1
    ", 'Phone', 'ios', '1.0', decode(repeat('01', 32), 'hex'));"
    "INSERT INTO mobile_asset_identity_mappings (space_id, device_id, client_asset_id, canonical_asset_id, source_blob_hash) VALUES"
    " (" S1 ", " D1 ", " A1 ", " A1 ", " HA "), (" S1 ", " D1 ", 'f0000000-0000-4000-8000-000000000009', " A2 ", " HB ");";

// The arguments are pasted in as SQL, so id and client must bring their own quotes and hash may be
// a repeat() call. The key suffix is the two characters before the closing quote: an id ending in
// b1' gives 'key-b1', which keeps keys distinct between uploads. No state is given, so the row
// starts in the column's default state.
std::string upload(const std::string& id, const std::string& client, const std::string& hash) {
  return "INSERT INTO mobile_sync_uploads (upload_id, space_id, device_id, idempotency_key, client_asset_id, source_blob_hash,"
         " byte_length, media_kind, file_name, content_type, modified_at, chunk_bytes, temp_relative_path) VALUES (" + id + ", " S1
         ", " D1 ", 'key-" + id.substr(id.size() - 3, 2) + "', " + client + ", " + hash +
         ", 100, 'image', 'a.jpg', 'image/jpeg', now(), 262144, 'tmp/a');";
}

// Commits an upload in one statement, with the receipt columns that the
// catalog version already requires.
std::string commit(const std::string& id, const std::string& receipt) {
  // next_offset is 100 to match the byte_length that upload() writes. The receipt text follows an
  // assignment directly, so it must be empty or begin with a comma.
  return "UPDATE mobile_sync_uploads SET state = 'committed', next_offset = 100, commit_id = gen_random_uuid(),"
         " commit_idempotency_key = 'commit-" + id.substr(id.size() - 3, 2) + "', committed_at = now()" + receipt +
         " WHERE upload_id = " + id + ";";
}

// Strings instead of macros because upload() and commit() cut their key suffixes out of them. The
// final digits 1 to 3 identify the uploads in the results.
const std::string kU1 = "'0a000000-0000-4000-8000-0000000000b1'";
const std::string kU2 = "'0a000000-0000-4000-8000-0000000000b2'";
const std::string kU3 = "'0a000000-0000-4000-8000-0000000000b3'";

TEST(MigrationRewrites, V33FillsCommitReceiptsFromIdentityMappings) {
  REWRITE_FIXTURE(migration, 33);
  // The first upload's client id equals its canonical asset, A1, so the receipt says created and
  // not mapped. The second's client id is mapped onto A2, which gives the opposite flags. The
  // third is never committed and must keep null receipt columns.
  conn.exec(kUploadsBefore33 + upload(kU1, A1, HA) + upload(kU2, "'f0000000-0000-4000-8000-000000000009'", HB) +
            upload(kU3, A3, HC) + commit(kU1, "") + commit(kU2, ""));
  migration.apply();
  EXPECT_EQ(conn.rows("SELECT right(upload_id::text, 1), right(commit_canonical_asset_id::text, 1), commit_asset_created,"
                      " commit_identity_mapped FROM mobile_sync_uploads ORDER BY upload_id"),
            (std::vector<std::string>{"1|1|t|f", "2|2|f|t", "3|<null>|<null>|<null>"}));
  // Committed uploads now must carry a receipt.
  EXPECT_TRUE(conn.try_exec("UPDATE mobile_sync_uploads SET commit_asset_created = NULL WHERE upload_id = " + kU1).has_value());
}

TEST(MigrationRewrites, V34RecordsTheMappingOfEachCommittedUpload) {
  REWRITE_FIXTURE(migration, 34);
  // From version 33 on a committed row needs its receipt, so commit() is handed the three columns
  // that the previous test left to the migration.
  conn.exec(kUploadsBefore33 + upload(kU1, A1, HA) + upload(kU2, "'f0000000-0000-4000-8000-000000000009'", HB) +
            upload(kU3, A3, HC) +
            commit(kU1, ", commit_canonical_asset_id = " A1 ", commit_asset_created = true, commit_identity_mapped = false") +
            commit(kU2, ", commit_canonical_asset_id = " A2 ", commit_asset_created = false, commit_identity_mapped = true"));
  migration.apply();
  // Comparing with null yields null, not false, so the uncommitted upload shows <null> in the
  // second column; the IS NULL column confirms that the mapping itself is empty. For the second
  // upload the recorded id is the phone's own, not the A2 it maps to.
  EXPECT_EQ(conn.rows("SELECT right(upload_id::text, 1), commit_mapping_client_asset_id = client_asset_id,"
                      " commit_mapping_client_asset_id IS NULL FROM mobile_sync_uploads ORDER BY upload_id"),
            (std::vector<std::string>{"1|t|f", "2|t|f", "3|<null>|t"}));
}

TEST(MigrationRewrites, V39RecordsEveryObservedFileVersion) {
  REWRITE_FIXTURE(migration, 39);
  // Two hashed files form a pair observation that carries the same hashes as their file rows.
  // new.jpg has no hash yet, so it must not produce a version row.
  conn.exec(kSpacesAndAssets +
            "INSERT INTO managed_libraries (library_id, space_id, root_path) VALUES (" L1 ", " S1 ", '/photos');"
            "INSERT INTO library_files (library_id, relative_path, observed_byte_length, observed_modified_unix_nanos, blob_hash,"
            " state) VALUES (" L1 ", 'a.cr3', 1, 1, " HA ", 'hashed'), (" L1 ", 'a.jpg', 1, 1, " HB ", 'hashed'),"
            " (" L1 ", 'new.jpg', 1, 1, NULL, 'discovered');"
            "INSERT INTO media_pair_observations (library_id, primary_relative_path, companion_relative_path, pair_kind,"
            " primary_blob_hash, companion_blob_hash, parser_version, evidence_digest, observation_state) VALUES (" L1
            ", 'a.cr3', 'a.jpg', 'raw_jpeg', " HA ", " HB ", '1', " HC ", 'candidate')");
  migration.apply();
  EXPECT_EQ(conn.rows("SELECT relative_path, left(blob_hash, 1) FROM library_file_versions ORDER BY 1"),
            (std::vector<std::string>{"a.cr3|a", "a.jpg|b"}));
  // Pair observations now point at file versions, so a file row's later
  // change no longer touches them.
  EXPECT_EQ(conn.value("SELECT string_agg(conname, ',' ORDER BY conname) FROM pg_constraint WHERE conrelid ="
                       " 'media_pair_observations'::regclass AND contype = 'f' AND confrelid = 'library_file_versions'::regclass"),
            "media_pair_companion_version_fkey,media_pair_primary_version_fkey");
  // try_exec() returns a value when the statement is rejected, so an empty result means that the
  // delete went through although an observation still names a.jpg.
  EXPECT_FALSE(conn.try_exec("DELETE FROM library_files WHERE relative_path = 'a.jpg'").has_value());
}

TEST(MigrationRewrites, V52TakesTheCanonicalAssetAsCommittedResource) {
  REWRITE_FIXTURE(migration, 52);
  // The receipt now includes the mapping column that version 34 introduced. Its right-hand side
  // reads client_asset_id from the row being updated.
  conn.exec(kUploadsBefore33 + upload(kU1, A1, HA) + upload(kU3, A3, HC) +
            commit(kU1, ", commit_canonical_asset_id = " A1 ", commit_asset_created = true, commit_identity_mapped = false,"
                        " commit_mapping_client_asset_id = client_asset_id"));
  migration.apply();
  // The role is filled in for both uploads, but the resource asset is taken from the canonical
  // asset and so stays null for the upload without a commit.
  EXPECT_EQ(conn.rows("SELECT right(upload_id::text, 1), right(commit_resource_asset_id::text, 1), resource_role"
                      " FROM mobile_sync_uploads ORDER BY upload_id"),
            (std::vector<std::string>{"1|1|primary_original", "3|<null>|primary_original"}));
}

TEST(MigrationRewrites, V76GivesLargeFacesTheCoreSeedRole) {
  REWRITE_FIXTURE(migration, 76);
  // Face 0 spans 0.25 to 0.75, half of each side and a quarter of the image area. Face 1 spans 0.1
  // to 0.2, a hundredth of the area. Both have five landmarks and the same source, so size is what
  // separates their roles.
  conn.exec(kSpacesAndAssets +
            "INSERT INTO model_profiles (model_profile_id, space_id, capability, profile_version, manifest) VALUES"
            " (" P1 ", " S1 ", 'face_curation', '1', '{}'), (" P2 ", " S1 ", 'face_identity_embedding', '1', '{}');"
            "INSERT INTO asset_face_instances (asset_id, space_id, model_profile_id, source_blob_hash, face_index, bounds_left,"
            " bounds_top, bounds_right, bounds_bottom, landmark_count) VALUES"
            " (" A1 ", " S1 ", " P1 ", " HA ", 0, 0.25, 0.25, 0.75, 0.75, 5), (" A1 ", " S1 ", " P1 ", " HA ", 1, 0.1, 0.1, 0.2, 0.2, 5);"
            "INSERT INTO face_identity_embeddings (asset_id, space_id, face_profile_id, face_index, identity_profile_id,"
            " source_blob_hash, aligned_input_sha256, embedding, vector_payload_sha256, origin_device_id) VALUES"
            " (" A1 ", " S1 ", " P1 ", 0, " P2 ", " HA ", " HB ", '[1,0]', " HC ", 'desktop'),"
            " (" A1 ", " S1 ", " P1 ", 1, " P2 ", " HA ", " HB ", '[0,1]', " HC ", 'desktop')");
  migration.apply();
  EXPECT_EQ(conn.rows("SELECT face_index, seed_role, is_visible FROM face_identity_embeddings ORDER BY face_index"),
            (std::vector<std::string>{"0|core|t", "1|support|t"}));
}

TEST(MigrationRewrites, V88MarksPreviewsMadeForAnalysisEscalation) {
  REWRITE_FIXTURE(migration, 88);
  auto job = [](const std::string& n, const std::string& space, const std::string& kind, const std::string& state,
                const std::string& asset, const std::string& escalation) {
    // n completes the last group of the uuid and must therefore be a single digit. space and asset
    // arrive already quoted, while kind and state get their quotes here. escalation is inserted
    // bare so that it becomes a JSON boolean, not a string.
    return "('0b000000-0000-4000-8000-00000000000" + n + "', " + space + ", '" + kind + "', '" + state + "', 'k" + n +
           "', jsonb_build_object('assetId', " + asset + ", 'analysisEscalation', " + escalation + "))";
  };
  // Job 1 marks A1's preview even though it failed, but not its grid or tiny artifact. The others
  // each miss one condition: job 2 has the flag false, job 3 belongs to S2 while A3 is in S1, and
  // job 4 is of another kind.
  conn.exec(kSpacesAndAssets +
            "INSERT INTO thumbnail_artifacts (asset_id, tier, cache_path, byte_length) VALUES"
            " (" A1 ", 'preview', 'p1', 1), (" A1 ", 'grid', 'g1', 1), (" A1 ", 'tiny', 't1', 1), (" A2 ", 'preview', 'p2', 1),"
            " (" A3 ", 'preview', 'p3', 1);"
            "INSERT INTO jobs (job_id, space_id, kind, state, deduplication_key, payload) VALUES " +
            job("1", S1, "generate_thumbnail", "failed", A1, "true") + ", " +
            job("2", S1, "generate_thumbnail", "succeeded", A2, "false") + ", " +
            job("3", S2, "generate_thumbnail", "succeeded", A3, "true") + ", " +
            job("4", S1, "extract_metadata", "succeeded", A3, "true"));
  migration.apply();
  EXPECT_EQ(conn.rows("SELECT right(asset_id::text, 1), tier, analysis_escalation FROM thumbnail_artifacts ORDER BY 1, 2"),
            (std::vector<std::string>{"1|grid|f", "1|preview|t", "1|tiny|f", "2|preview|f", "3|preview|f"}));
}

TEST(MigrationRewrites, V93MarksExistingPairingsAsLegacy) {
  REWRITE_FIXTURE(migration, 93);
  conn.exec(kSpacesAndAssets +
            "INSERT INTO paired_devices (device_id, space_id, display_name, platform, app_version, token_sha256) VALUES (" D1 ", " S1
            ", 'Phone', 'ios', '1.0', decode(repeat('01', 32), 'hex'));"
            "INSERT INTO mobile_pairing_sessions (pairing_session_id, space_id, one_time_secret_sha256, tls_spki_sha256, expires_at)"
            " VALUES ('0a000000-0000-4000-8000-0000000000c1', " S1 ", decode(repeat('02', 32), 'hex'),"
            " decode(repeat('03', 32), 'hex'), 'infinity')");
  migration.apply();
  EXPECT_EQ(conn.value("SELECT pairing_source FROM paired_devices"), "legacy_unknown");
  EXPECT_EQ(conn.value("SELECT pairing_source FROM mobile_pairing_sessions"), "legacy_unknown");
  // pairing_source is left out so that the column default applies, showing that new pairings do
  // not inherit the value given to the existing rows.
  conn.exec("INSERT INTO paired_devices (device_id, space_id, display_name, platform, app_version, token_sha256) VALUES"
            " ('d1000000-0000-4000-8000-000000000002', " S1 ", 'New', 'android', '1.0', decode(repeat('04', 32), 'hex'))");
  EXPECT_EQ(conn.value("SELECT pairing_source FROM paired_devices WHERE device_id = 'd1000000-0000-4000-8000-000000000002'"), "qr");
}

TEST(MigrationRewrites, V61AddsTheIdentityConstraintOnlyWhereNoneExists) {
  REWRITE_FIXTURE(migration, 61);
  // A catalog that lost both (asset_id, space_id) constraints (and the keys
  // that rest on them).
  conn.exec("ALTER TABLE assets DROP CONSTRAINT assets_asset_space_unique CASCADE;"
            "ALTER TABLE assets DROP CONSTRAINT assets_space_identity_unique CASCADE");
  migration.apply();
  // The definition is compared as well as the name, which also pins the column order.
  EXPECT_EQ(conn.value("SELECT pg_get_constraintdef(oid) FROM pg_constraint WHERE conname = 'assets_id_space_unique'"),
            "UNIQUE (asset_id, space_id)");
}

TEST(MigrationRewrites, V61LeavesACatalogWithTheConstraintAlone) {
  REWRITE_FIXTURE(migration, 61);
  // Dropping one constraint leaves assets_space_identity_unique in place, which already covers the
  // pair. CASCADE is needed because foreign keys may rest on the dropped one. The count of 0 then
  // shows that the migration added no duplicate.
  conn.exec("ALTER TABLE assets DROP CONSTRAINT assets_asset_space_unique CASCADE");
  migration.apply();
  EXPECT_EQ(conn.value("SELECT count(*) FROM pg_constraint WHERE conname = 'assets_id_space_unique'"), "0");
}

}  // namespace
}  // namespace ambrisa::schematest
