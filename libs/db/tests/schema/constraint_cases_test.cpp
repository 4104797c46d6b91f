// Constraint cases of the catalog schema, one table of cases per group of
// tables: each statement runs after the group's seed in a transaction of its
// own (rolled back), and either is accepted or is refused by the named
// constraint. Expectations about rows are written as `expect(...)`, a DO block
// that raises when its condition is false.
#include "constraint_cases.hpp"

#include <gtest/gtest.h>

namespace ambrisa::schematest {
namespace {

// Identifiers of the seed rows.
#define S1 "'11111111-1111-4111-8111-111111111111'"
#define S2 "'22222222-2222-4222-8222-222222222222'"
#define A1 "'a1000000-0000-4000-8000-000000000001'"
#define A2 "'a1000000-0000-4000-8000-000000000002'"
#define A3 "'a2000000-0000-4000-8000-000000000003'"
#define L1 "'b1000000-0000-4000-8000-000000000001'"
#define L2 "'b2000000-0000-4000-8000-000000000002'"
#define P_FACE "'c0000000-0000-4000-8000-000000000001'"
#define P_IDENT "'c0000000-0000-4000-8000-000000000002'"
#define D1 "'d1000000-0000-4000-8000-000000000001'"
#define D2 "'d2000000-0000-4000-8000-000000000002'"
#define HA "repeat('a', 64)"
#define HB "repeat('b', 64)"
#define HC "repeat('c', 64)"
#define HE "repeat('e', 64)"
#define NEW_ID "'e0000000-0000-4000-8000-000000000001'"
#define NEW_ID2 "'e0000000-0000-4000-8000-000000000002'"

std::string expect(const std::string& condition) {
  return "DO $expect$ BEGIN IF NOT (" + condition + ") THEN RAISE EXCEPTION 'expected: %', $c$" + condition +
         "$c$; END IF; END $expect$";
}

// The text with every `from` replaced by `to`.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) text.replace(at, from.size(), to);
  return text;
}

// Two spaces; assets A1, A2 in S1 and A3 (same content as A1) in S2; a source
// in each space with one hashed file linked to A1; face and identity profiles;
// a paired phone in each space.
const std::string kBase =
    "INSERT INTO spaces (space_id) VALUES (" S1 "), (" S2 ");"
    "INSERT INTO blobs (blob_hash) VALUES (" HA "), (" HB "), (" HC "), (" HE ");"
    "INSERT INTO assets (asset_id, space_id, original_blob_hash, media_kind) VALUES"
    " (" A1 ", " S1 ", " HA ", 'image'), (" A2 ", " S1 ", " HB ", 'image'), (" A3 ", " S2 ", " HA ", 'video');"
    "INSERT INTO managed_libraries (library_id, space_id, root_path) VALUES (" L1 ", " S1 ", '/photos'), (" L2 ", " S2
    ", '/other');"
    "INSERT INTO library_files (library_id, relative_path, observed_byte_length, observed_modified_unix_nanos, blob_hash, state)"
    " VALUES (" L1 ", 'x/y/one.jpg', 10, 1, " HA ", 'hashed');"
    "INSERT INTO asset_sources (library_id, relative_path, asset_id) VALUES (" L1 ", 'x/y/one.jpg', " A1 ");"
    "INSERT INTO model_profiles (model_profile_id, space_id, capability, profile_version, manifest) VALUES"
    " (" P_FACE ", " S1 ", 'face_curation', '1', '{}'), (" P_FACE ", " S2 ", 'face_curation', '1', '{}'),"
    " (" P_IDENT ", " S1 ", 'face_identity_embedding', '1', '{}');"
    "INSERT INTO paired_devices (device_id, space_id, display_name, platform, app_version, token_sha256) VALUES"
    " (" D1 ", " S1 ", 'Phone', 'ios', '1.0', decode(repeat('01', 32), 'hex')),"
    " (" D2 ", " S2 ", 'Other', 'android', '1.0', decode(repeat('02', 32), 'hex'));";

TEST(ConstraintCases, SpacesBlobsAndAssets) {
  const std::string seed = kBase +
      "INSERT INTO asset_metadata (asset_id, mime_type, camera_make, camera_model, lens_model) VALUES (" A1
      ", 'image/jpeg', 'Canon', 'R5', 'RF 50');";
  run_constraint_cases(seed, {
      {"upper-case blob hash", "INSERT INTO blobs (blob_hash) VALUES (repeat('A', 64))", "blobs_sha256_shape"},
      {"63-character blob hash", "INSERT INTO blobs (blob_hash) VALUES (repeat('f', 63))", "blobs_sha256_shape"},
      {"65-character blob hash", "INSERT INTO blobs (blob_hash) VALUES (repeat('f', 65))", "blobs_sha256_shape"},
      {"lower-case blob hash", "INSERT INTO blobs (blob_hash, byte_length) VALUES (repeat('f', 64), 0)", ""},
      {"negative blob length", "INSERT INTO blobs (blob_hash, byte_length) VALUES (repeat('f', 64), -1)",
       "blobs_byte_length_nonnegative"},
      {"same content twice in a space",
       "INSERT INTO assets (asset_id, space_id, original_blob_hash, media_kind) VALUES (" NEW_ID ", " S1 ", " HA ", 'image')",
       "assets_space_id_original_blob_hash_key"},
      {"same content in another space",
       "INSERT INTO assets (asset_id, space_id, original_blob_hash, media_kind) VALUES (" NEW_ID ", " S2 ", " HB ", 'image')",
       ""},
      {"unknown media kind",
       "INSERT INTO assets (asset_id, space_id, original_blob_hash, media_kind) VALUES (" NEW_ID ", " S1 ", " HC ", 'audio')",
       "assets_media_kind"},
      {"colour label defaults to empty", expect("(SELECT color_label FROM assets WHERE asset_id = " A1 ") = ''"), ""},
      {"colour label of 64 characters", "UPDATE assets SET color_label = repeat('é', 64) WHERE asset_id = " A1, ""},
      {"colour label of 65 characters", "UPDATE assets SET color_label = repeat('r', 65) WHERE asset_id = " A1,
       "assets_color_label_length"},
      {"colour label with a tab", "UPDATE assets SET color_label = E'red\\tblue' WHERE asset_id = " A1,
       "assets_color_label_no_controls"},
      {"colour label with a line break", "UPDATE assets SET color_label = E'red\\n' WHERE asset_id = " A1,
       "assets_color_label_no_controls"},
      {"rating 6", "UPDATE assets SET rating = 6 WHERE asset_id = " A1, "assets_rating_range"},
      {"unknown pick state", "UPDATE assets SET pick_state = 'maybe' WHERE asset_id = " A1, "assets_pick_state"},
      {"negative organisation version", "UPDATE assets SET organization_version = -1 WHERE asset_id = " A1,
       "assets_organization_version_nonnegative"},
      {"latitude out of range", "UPDATE asset_metadata SET latitude = 90.5 WHERE asset_id = " A1,
       "asset_metadata_latitude_range"},
      {"deleting an asset removes its dependent rows",
       "INSERT INTO thumbnail_artifacts (asset_id, tier, cache_path, byte_length) VALUES (" A1 ", 'grid', 'g', 1);"
       "INSERT INTO asset_capture_time_evidence (asset_id, source_blob_hash, source_tag, parser_version) VALUES (" A1
       ", " HA ", 'DateTimeOriginal', '1');"
       "INSERT INTO asset_place_evidence (asset_id, space_id, source_blob_hash, dataset_sha256, place_id, country_code,"
       " admin1, place_name) VALUES (" A1 ", " S1 ", " HA ", " HE ", 1, 'DE', 'Berlin', 'Berlin');"
       "DELETE FROM assets WHERE asset_id = " A1 ";" +
           expect("NOT EXISTS (SELECT 1 FROM asset_metadata WHERE asset_id = " A1 ") AND NOT EXISTS (SELECT 1 FROM "
                  "asset_sources WHERE asset_id = " A1 ") AND NOT EXISTS (SELECT 1 FROM thumbnail_artifacts WHERE asset_id = " A1
                  ") AND NOT EXISTS (SELECT 1 FROM asset_capture_time_evidence WHERE asset_id = " A1
                  ") AND NOT EXISTS (SELECT 1 FROM asset_place_evidence WHERE asset_id = " A1 ")"),
       ""},
      {"deleting a media group's companion",
       "INSERT INTO media_groups (group_id, space_id, group_kind, primary_asset_id, companion_asset_id, pair_observation_digest)"
       " VALUES (" NEW_ID ", " S1 ", 'raw_jpeg', " A1 ", " A2 ", " HE "); DELETE FROM assets WHERE asset_id = " A2,
       "media_groups_companion_asset_id_space_id_fkey"},
      {"deleting a stack's primary asset",
       "INSERT INTO stacks (stack_id, space_id, primary_asset_id) VALUES (" NEW_ID ", " S1 ", " A2 ");"
       "DELETE FROM assets WHERE asset_id = " A2,
       "stacks_primary_asset_id_fkey"},
      {"deleting a space that has assets", "DELETE FROM spaces WHERE space_id = " S2, "assets_space_id_fkey"},
      {"search vector follows the camera model but not the lens make",
       "CREATE TEMP TABLE before_change AS SELECT search_vector FROM asset_metadata WHERE asset_id = " A1 ";"
       "UPDATE asset_metadata SET lens_make = 'Canon Lens' WHERE asset_id = " A1 ";" +
           expect("(SELECT search_vector FROM asset_metadata WHERE asset_id = " A1 ") = (SELECT search_vector FROM before_change)") +
           "; UPDATE asset_metadata SET camera_model = 'R6' WHERE asset_id = " A1 ";" +
           expect("(SELECT search_vector FROM asset_metadata WHERE asset_id = " A1 ") = to_tsvector('simple', 'image/jpeg Canon R6 RF 50')"),
       ""},
      {"renaming a library file moves its asset source",
       "UPDATE library_files SET relative_path = 'x/z/one.jpg' WHERE library_id = " L1 ";" +
           expect("EXISTS (SELECT 1 FROM asset_sources WHERE library_id = " L1 " AND relative_path = 'x/z/one.jpg' AND asset_id = " A1
                  ") AND NOT EXISTS (SELECT 1 FROM asset_sources WHERE relative_path = 'x/y/one.jpg')"),
       ""},
      {"unknown thumbnail tier", "INSERT INTO thumbnail_artifacts (asset_id, tier, cache_path, byte_length) VALUES (" A1 ", 'huge', 'h', 1)",
       "thumbnail_artifacts_tier"},
      {"place evidence with a lower-case country",
       "INSERT INTO asset_place_evidence (asset_id, space_id, source_blob_hash, dataset_sha256, place_id, country_code, admin1,"
       " place_name) VALUES (" A1 ", " S1 ", " HA ", " HE ", 1, 'de', 'Berlin', 'Berlin')",
       "asset_place_evidence_country"},
  });
}

TEST(ConstraintCases, LibrariesSourcesScansAndFiles) {
  const std::string seed = kBase +
      "INSERT INTO zevir_libraries (library_id, space_id, name, is_system) VALUES"
      " ('f1000000-0000-4000-8000-000000000001', " S1 ", 'Home', true), ('f1000000-0000-4000-8000-000000000002', " S1
      ", 'Work', false), ('f2000000-0000-4000-8000-000000000003', " S2 ", 'Other', false);"
      "INSERT INTO library_scans (scan_id, library_id) VALUES ('51000000-0000-4000-8000-000000000001', " L1 ");";
  const std::string lib_home = "'f1000000-0000-4000-8000-000000000001'";
  const std::string lib_work = "'f1000000-0000-4000-8000-000000000002'";
  const std::string lib_other = "'f2000000-0000-4000-8000-000000000003'";
  const std::string scan = "'51000000-0000-4000-8000-000000000001'";
  auto config = [](const std::string& json) {
    return "UPDATE managed_libraries SET provider_config = '" + json + "' WHERE library_id = " L1;
  };
  auto credential = [](const std::string& value) {
    return "UPDATE managed_libraries SET credential_ref = " + value + " WHERE library_id = " L1;
  };
  auto folder = [](const std::string& path) {
    return "INSERT INTO library_folder_preferences (library_id, relative_path) VALUES (" L1 ", '" + path + "')";
  };
  auto bind = [](const std::string& library, const std::string& source, bool owner) {
    return "INSERT INTO library_source_bindings (space_id, library_id, source_id, is_operation_owner) VALUES (" S1 ", " +
           library + ", " + source + ", " + (owner ? "true" : "false") + ")";
  };
  // A secret-looking key is also outside the key list; the key check is the
  // first to refuse it (PostgreSQL tests checks in name order).
  const std::string secret_key = "managed_libraries_provider_config_keys_check|managed_libraries_provider_config_secret_check";
  run_constraint_cases(seed, {
      {"key apikey", config(R"({"type":"s3-compatible","apikey":"x"})"), secret_key},
      {"nested key Client_Secret", config(R"({"type":"webdav","root":{"Client_Secret":"x"}})"), secret_key},
      {"key AUTHORIZATION", config(R"({"type":"webdav","AUTHORIZATION":"x"})"), secret_key},
      {"bearer value", config(R"({"type":"webdav","endpoint":"Bearer abc.def"})"),
       "managed_libraries_provider_config_secret_check"},
      {"bearer value inside an array", config(R"({"type":"webdav","root":["ok","bearer abc"]})"),
       "managed_libraries_provider_config_secret_check"},
      {"bearer directly after a letter", config(R"({"type":"webdav","endpoint":"xbearer abc"})"), ""},
      {"AI service key", config(R"({"type":"webdav","endpoint":"sk-proj1234"})"), "managed_libraries_provider_config_secret_check"},
      {"AI service key after a slash", config(R"({"type":"webdav","path":"keys/sk-1234"})"),
       "managed_libraries_provider_config_secret_check"},
      {"AI service prefix inside a word", config(R"({"type":"webdav","path":"task-1234"})"), ""},
      {"code-hosting token", config(R"({"type":"webdav","root":{"path":"ghp_abcdef123"}})"),
       "managed_libraries_provider_config_secret_check"},
      {"cloud access-key identifier", config(R"({"type":"s3-compatible","bucket":"AKIAABCDEFGHIJKL1234"})"),
       "managed_libraries_provider_config_secret_check"},
      {"private key marker", config(R"({"type":"sftp","host":"-----BEGIN OPENSSH PRIVATE KEY-----"})"),
       "managed_libraries_provider_config_secret_check"},
      {"ordinary settings", config(R"({"type":"sftp","host":"nas.local","port":22,"known_hosts_mode":"strict","root":"/srv"})"), ""},
      {"ordinary endpoint", config(R"({"type":"webdav","endpoint":"dav.example.org"})"), ""},
      {"unknown key", config(R"({"type":"sftp","username":"bob"})"), "managed_libraries_provider_config_keys_check"},
      {"empty object", config("{}"), ""},
      {"default configuration", expect("(SELECT provider_config FROM managed_libraries WHERE library_id = " L1
                                       ") = '{\"type\":\"filesystem\"}'::jsonb"), ""},
      {"configuration that is an array", config("[]"), "managed_libraries_provider_config_object_check"},
      {"unknown provider kind", "UPDATE managed_libraries SET provider_kind = 'ftp' WHERE library_id = " L1,
       "managed_libraries_provider_kind_check"},
      {"credential reference of 256 bytes", credential("repeat('r', 256)"), ""},
      {"credential reference of 257 bytes", credential("repeat('r', 257)"), "managed_libraries_credential_ref_check"},
      {"credential reference with a leading blank", credential("' cred'"), "managed_libraries_credential_ref_check"},
      {"credential reference with an inner blank", credential("'my cred'"), "managed_libraries_credential_ref_check"},
      {"credential reference naming a token", credential("'MyToKeN-1'"), "managed_libraries_credential_ref_check"},
      {"empty credential reference", credential("''"), "managed_libraries_credential_ref_check"},
      {"no credential reference", credential("NULL"), ""},
      {"credential reference naming a password", credential("'nas-Password'"), "managed_libraries_credential_ref_check"},
      {"credential reference naming an API key", credential("'cloud-api_key'"), "managed_libraries_credential_ref_check"},
      {"credential reference naming a bearer", credential("'BEARER1'"), "managed_libraries_credential_ref_check"},
      {"ordinary credential reference", credential("'nas-main'"), ""},
      {"camera source kind", "UPDATE managed_libraries SET source_kind = 'camera' WHERE library_id = " L1, ""},
      {"library name of 120 bytes", "UPDATE zevir_libraries SET name = repeat('€', 40) WHERE library_id = " + lib_work, ""},
      {"library name of 123 bytes", "UPDATE zevir_libraries SET name = repeat('€', 41) WHERE library_id = " + lib_work,
       "zevir_libraries_name_nonempty"},
      {"library names differing in case",
       "INSERT INTO zevir_libraries (library_id, space_id, name) VALUES (" NEW_ID ", " S1 ", 'HOME')",
       "zevir_libraries_space_name_idx"},
      {"same library name in another space",
       "INSERT INTO zevir_libraries (library_id, space_id, name) VALUES (" NEW_ID ", " S2 ", 'Home')", ""},
      {"second built-in library",
       "INSERT INTO zevir_libraries (library_id, space_id, name, is_system) VALUES (" NEW_ID ", " S1 ", 'Second', true)",
       "zevir_libraries_one_system_idx"},
      {"second owning binding of a source", bind(lib_home, L1, true) + ";" + bind(lib_work, L1, true),
       "library_source_bindings_one_owner_idx"},
      {"binding a source of another space", bind(lib_home, L2, false), "library_source_bindings_source_fkey"},
      {"source rows keep memberships in step",
       bind(lib_home, L1, false) + ";" + bind(lib_work, L1, false) +
           "; INSERT INTO library_files (library_id, relative_path, observed_byte_length, observed_modified_unix_nanos) VALUES"
           " (" L1 ", 'two.jpg', 1, 1);"
           "INSERT INTO asset_sources (library_id, relative_path, asset_id) VALUES (" L1 ", 'two.jpg', " A2 ");" +
           expect("(SELECT count(*) FROM library_asset_memberships WHERE asset_id = " A2 ") = 2") +
           "; DELETE FROM asset_sources WHERE asset_id = " A2 ";" +
           expect("NOT EXISTS (SELECT 1 FROM library_asset_memberships WHERE asset_id = " A2 ")"),
       ""},
      {"a membership stays while another bound source holds the asset",
       "INSERT INTO managed_libraries (library_id, space_id, root_path) VALUES (" NEW_ID ", " S1 ", '/more');" +
           bind(lib_home, L1, false) + ";" + bind(lib_home, NEW_ID, false) +
           "; INSERT INTO library_files (library_id, relative_path, observed_byte_length, observed_modified_unix_nanos) VALUES"
           " (" L1 ", 'b1.jpg', 1, 1), (" NEW_ID ", 'b2.jpg', 1, 1);"
           "INSERT INTO asset_sources (library_id, relative_path, asset_id) VALUES (" L1 ", 'b1.jpg', " A2 "), (" NEW_ID
           ", 'b2.jpg', " A2 ");"
           "DELETE FROM asset_sources WHERE library_id = " L1 " AND relative_path = 'b1.jpg';" +
           expect("EXISTS (SELECT 1 FROM library_asset_memberships WHERE asset_id = " A2 " AND library_id = " + lib_home + ")"),
       ""},
      {"deleting a library removes its bindings, memberships and grants only",
       bind(lib_home, L1, false) +
           "; INSERT INTO library_asset_memberships (space_id, library_id, asset_id) VALUES (" S1 ", " + lib_home + ", " A1 ");"
           "INSERT INTO device_library_grants (space_id, device_id, library_id) VALUES (" S1 ", " D1 ", " + lib_home + ");"
           "DELETE FROM zevir_libraries WHERE library_id = " + lib_home + ";" +
           expect("NOT EXISTS (SELECT 1 FROM library_source_bindings) AND NOT EXISTS (SELECT 1 FROM library_asset_memberships)"
                  " AND NOT EXISTS (SELECT 1 FROM device_library_grants) AND EXISTS (SELECT 1 FROM managed_libraries WHERE"
                  " library_id = " L1 ") AND EXISTS (SELECT 1 FROM library_files) AND EXISTS (SELECT 1 FROM assets WHERE asset_id = " A1 ")"),
       ""},
      {"second default upload target",
       "INSERT INTO device_library_grants (space_id, device_id, library_id, is_default_upload_target) VALUES (" S1 ", " D1
       ", " + lib_home + ", true), (" S1 ", " D1 ", " + lib_work + ", true)",
       "device_library_grants_one_default_idx"},
      {"granting a library of another space",
       "INSERT INTO device_library_grants (space_id, device_id, library_id) VALUES (" S1 ", " D1 ", " + lib_other + ")",
       "device_library_grants_library_fkey"},
      {"parent path of a nested, a root and a renamed file",
       "INSERT INTO library_files (library_id, relative_path, observed_byte_length, observed_modified_unix_nanos) VALUES"
       " (" L1 ", 'a/b/c.jpg', 1, 1), (" L1 ", 'root.jpg', 1, 1);" +
           expect("(SELECT parent_path FROM library_files WHERE relative_path = 'a/b/c.jpg') = 'a/b' AND (SELECT parent_path"
                  " FROM library_files WHERE relative_path = 'root.jpg') = ''") +
           "; UPDATE library_files SET relative_path = 'd/e.jpg' WHERE relative_path = 'a/b/c.jpg';" +
           expect("(SELECT parent_path FROM library_files WHERE relative_path = 'd/e.jpg') = 'd'"),
       ""},
      {"hashed file without a hash",
       "INSERT INTO library_files (library_id, relative_path, observed_byte_length, observed_modified_unix_nanos, state)"
       " VALUES (" L1 ", 'h.jpg', 1, 1, 'hashed')",
       "library_files_hashed_has_blob"},
      {"missing file keeps its hash", "UPDATE library_files SET state = 'missing' WHERE library_id = " L1, ""},
      {"deleting a source that still has files", "DELETE FROM managed_libraries WHERE library_id = " L1,
       "library_files_library_id_fkey"},
      {"succeeded scan without completion time", "UPDATE library_scans SET state = 'succeeded' WHERE scan_id = " + scan,
       "library_scans_completion"},
      {"running scan with completion time", "UPDATE library_scans SET completed_at = now() WHERE scan_id = " + scan,
       "library_scans_completion"},
      {"canceled scan with completion time",
       "UPDATE library_scans SET state = 'canceled', completed_at = now() WHERE scan_id = " + scan, ""},
      {"failed scan item without an error",
       "INSERT INTO library_scan_items (scan_id, relative_path, outcome) VALUES (" + scan + ", 'a.jpg', 'failed')",
       "library_scan_items_error"},
      {"skipped scan item with an error",
       "INSERT INTO library_scan_items (scan_id, relative_path, outcome, error) VALUES (" + scan + ", 'a.jpg', 'skipped', 'x')",
       "library_scan_items_error"},
      {"scan item path of blanks",
       "INSERT INTO library_scan_items (scan_id, relative_path) VALUES (" + scan + ", '   ')", "library_scan_items_path_nonempty"},
      {"folder preference at the root", folder(""), ""},
      {"folder preference of one segment", folder("a"), ""},
      {"folder preference of two segments", folder("a/b"), ""},
      {"folder preference with a leading slash", folder("/a"), "library_folder_preferences_path"},
      {"folder preference with a trailing slash", folder("a/"), "library_folder_preferences_path"},
      {"folder preference with a double slash", folder("a//b"), "library_folder_preferences_path"},
      {"folder preference with a dot segment", folder("a/./b"), "library_folder_preferences_path"},
      {"folder preference with a dot-dot segment", folder(".."), "library_folder_preferences_path"},
      {"folder preference with a backslash", folder("a\\b"), "library_folder_preferences_path"},
  });
}

TEST(ConstraintCases, FileOperationsSidecarsPairsAndGroups) {
  const std::string seed = kBase +
      "INSERT INTO file_operations (operation_id, space_id, library_id, operation_kind, source_relative_path,"
      " target_relative_path, expected_blob_hash) VALUES ('0f000000-0000-4000-8000-000000000001', " S1 ", " L1
      ", 'move', 'x/y/one.jpg', 'z/one.jpg', " HA ");"
      "INSERT INTO library_file_versions (library_id, relative_path, blob_hash) VALUES (" L1 ", 'x/y/one.jpg', " HA "),"
      " (" L1 ", 'x/y/one.xmp', " HB ");";
  const std::string op = "'0f000000-0000-4000-8000-000000000001'";
  auto sidecar = [](const std::string& path, const std::string& version, const std::string& current,
                    const std::string& source_path, const std::string& source_hash) {
    return "INSERT INTO sidecar_observations (library_id, relative_path, blob_hash, parser_version, primary_relative_path,"
           " sidecar_kind, observed_byte_length, observed_modified_unix_nanos, result_payload_sha256, observation_state,"
           " is_current, primary_source_relative_path, primary_blob_hash) VALUES (" L1 ", '" + path + "', " HB ", " + version +
           ", 'x/y/one.jpg', 'xmp', 1, 1, " HE ", 'observed', " + current + ", " + source_path + ", " + source_hash + ")";
  };
  auto pair = [](const std::string& primary, const std::string& companion, const std::string& version) {
    return "INSERT INTO media_pair_observations (library_id, primary_relative_path, companion_relative_path, pair_kind,"
           " primary_blob_hash, companion_blob_hash, parser_version, evidence_digest, observation_state) VALUES (" L1 ", '" +
           primary + "', '" + companion + "', 'raw_jpeg', " HA ", " HB ", " + version + ", " HE ", 'candidate')";
  };
  auto group = [](const std::string& id, const std::string& kind, const std::string& primary, const std::string& companion) {
    return "INSERT INTO media_groups (group_id, space_id, group_kind, primary_asset_id, companion_asset_id,"
           " pair_observation_digest) VALUES (" + id + ", " S1 ", '" + kind + "', " + primary + ", " + companion + ", " HE ")";
  };
  auto motion = [](const std::string& offset, const std::string& length, const std::string& timestamp,
                   const std::string& hash) {
    return "INSERT INTO motion_zevir_components (component_id, asset_id, space_id, source_blob_hash, parser_version,"
           " evidence_digest, evidence, primary_mime_type, video_mime_type, video_codec, video_offset, video_length,"
           " presentation_timestamp_us) VALUES (" NEW_ID ", " A1 ", " S1 ", " + hash + ", '1', " HE ", '{}', 'image/jpeg',"
           " 'video/mp4', 'hevc', " + offset + ", " + length + ", " + timestamp + ")";
  };
  const std::string new_asset =
      "INSERT INTO blobs (blob_hash) VALUES (repeat('f', 64));"
      "INSERT INTO assets (asset_id, space_id, original_blob_hash, media_kind) VALUES (" NEW_ID2 ", " S1
      ", repeat('f', 64), 'image');";
  run_constraint_cases(seed, {
      {"applied operation without completion time", "UPDATE file_operations SET state = 'applied' WHERE operation_id = " + op,
       "file_operations_completion"},
      {"rolling back with completion time",
       "UPDATE file_operations SET state = 'rolling_back', completed_at = now() WHERE operation_id = " + op,
       "file_operations_completion"},
      {"rolled back with completion time",
       "UPDATE file_operations SET state = 'rolled_back', completed_at = now() WHERE operation_id = " + op, ""},
      {"target path of blanks", "UPDATE file_operations SET target_relative_path = '  ' WHERE operation_id = " + op,
       "file_operations_paths_nonempty"},
      {"recoverable trash kind", "UPDATE file_operations SET operation_kind = 'recoverable_trash' WHERE operation_id = " + op, ""},
      {"progress beyond the total",
       "UPDATE file_operations SET progress_completed = 5, progress_total = 4 WHERE operation_id = " + op,
       "file_operations_progress_nonnegative"},
      {"progress without a total", "UPDATE file_operations SET progress_completed = 5 WHERE operation_id = " + op, ""},
      {"second current sidecar observation",
       sidecar("x/y/one.xmp", "'1'", "true", "NULL", "NULL") + ";" + sidecar("x/y/one.xmp", "'2'", "true", "NULL", "NULL"),
       "sidecar_observations_one_current_per_path_idx"},
      {"older sidecar observation not current",
       sidecar("x/y/one.xmp", "'1'", "true", "NULL", "NULL") + ";" + sidecar("x/y/one.xmp", "'2'", "false", "NULL", "NULL"), ""},
      {"sidecar reader version with a leading blank", sidecar("x/y/one.xmp", "' 1.0'", "true", "NULL", "NULL"),
       "sidecar_parser_version_valid"},
      {"sidecar reader version of 129 characters", sidecar("x/y/one.xmp", "repeat('v', 129)", "true", "NULL", "NULL"),
       "sidecar_parser_version_valid"},
      {"sidecar reader version of 128 characters", sidecar("x/y/one.xmp", "repeat('v', 128)", "true", "NULL", "NULL"), ""},
      {"sidecar naming no file version", sidecar("x/y/one.xmp", "'1'", "true", "'x/y/one.jpg'", HC),
       "sidecar_primary_source_version_fkey"},
      {"sidecar naming a file version", sidecar("x/y/one.xmp", "'1'", "true", "'x/y/one.jpg'", HA), ""},
      {"pair of one path", pair("x/y/one.jpg", "x/y/one.jpg", "'1'"), "media_pair_paths_distinct"},
      {"pair naming an unrecorded content", pair("x/y/one.jpg", "x/y/other.jpg", "'1'"), "media_pair_companion_version_fkey"},
      {"pair of two recorded versions", pair("x/y/one.jpg", "x/y/one.xmp", "'1'"), ""},
      {"pair reader version of 129 characters", pair("x/y/one.jpg", "x/y/one.xmp", "repeat('v', 129)"),
       "media_pair_parser_version_valid"},
      {"group with one asset twice", group(NEW_ID, "raw_jpeg", A1, A1), "media_group_assets_distinct"},
      {"second group with the same companion",
       new_asset + group(NEW_ID, "raw_jpeg", A1, A2) + ";" + group("'e0000000-0000-4000-8000-000000000003'", "live_zevir", NEW_ID2, A2),
       "media_groups_space_id_companion_asset_id_key"},
      {"second group of a kind led by the same primary",
       new_asset + group(NEW_ID, "raw_jpeg", A1, A2) + ";" + group("'e0000000-0000-4000-8000-000000000003'", "raw_jpeg", A1, NEW_ID2),
       "media_groups_primary_kind_unique"},
      {"group of another kind led by the same primary",
       new_asset + group(NEW_ID, "raw_jpeg", A1, A2) + ";" + group("'e0000000-0000-4000-8000-000000000003'", "live_zevir", A1, NEW_ID2),
       ""},
      {"group across spaces", group(NEW_ID, "raw_jpeg", A1, A3), "media_groups_companion_asset_id_space_id_fkey"},
      {"presented assets leave out companions only",
       "UPDATE assets SET trashed_at = now() WHERE asset_id = " A1 ";" + group(NEW_ID, "raw_jpeg", A1, A2) + ";" +
           expect("NOT EXISTS (SELECT 1 FROM library_presentation_assets WHERE asset_id = " A2 ") AND EXISTS (SELECT 1 FROM"
                  " library_presentation_assets WHERE asset_id = " A1 ") AND EXISTS (SELECT 1 FROM library_presentation_assets"
                  " WHERE asset_id = " A3 ")"),
       ""},
      {"motion video of length 0", motion("10", "0", "NULL", HA), "motion_zevir_range_valid"},
      {"motion video at a negative offset", motion("-1", "10", "NULL", HA), "motion_zevir_range_valid"},
      {"motion video beyond the largest offset", motion("9223372036854775800", "100", "NULL", HA), "motion_zevir_range_valid"},
      {"motion timestamp -1", motion("10", "10", "-1", HA), ""},
      {"motion timestamp -2", motion("10", "10", "-2", HA), "motion_zevir_timestamp_valid"},
      {"motion component of another content", motion("10", "10", "NULL", HB),
       "motion_zevir_components_asset_id_source_blob_hash_fkey"},
  });
}

TEST(ConstraintCases, OrganisationAndReview) {
  const std::string seed = kBase +
      "INSERT INTO albums (album_id, space_id, title) VALUES ('0a000000-0000-4000-8000-000000000001', " S1 ", 'Trip');"
      "INSERT INTO album_assets (album_id, asset_id, position) VALUES ('0a000000-0000-4000-8000-000000000001', " A1 ", 0),"
      " ('0a000000-0000-4000-8000-000000000001', " A2 ", 1);"
      "INSERT INTO zevir_collections (collection_id, space_id, title) VALUES ('0c000000-0000-4000-8000-000000000001', " S1 ", 'Best');"
      "INSERT INTO zevir_collection_assets (collection_id, space_id, asset_id, position) VALUES"
      " ('0c000000-0000-4000-8000-000000000001', " S1 ", " A1 ", 0), ('0c000000-0000-4000-8000-000000000001', " S1 ", " A2 ", 1);"
      "INSERT INTO stacks (stack_id, space_id, primary_asset_id) VALUES ('05000000-0000-4000-8000-000000000001', " S1 ", " A1 ");"
      "INSERT INTO stack_assets (stack_id, asset_id, position) VALUES ('05000000-0000-4000-8000-000000000001', " A2 ", 0);"
      "INSERT INTO tags (tag_id, space_id, path) VALUES ('07000000-0000-4000-8000-000000000001', " S1 ", 'A/B'),"
      " ('07000000-0000-4000-8000-000000000002', " S1 ", 'A/B/C'), ('07000000-0000-4000-8000-000000000003', " S1 ", 'A/BC');"
      "INSERT INTO asset_batch_operations (operation_id, space_id, action, target_value, selected_count, changed_count) VALUES"
      " ('0b000000-0000-4000-8000-000000000001', " S1 ", 'archive', true, 1, 1);";
  const std::string album = "'0a000000-0000-4000-8000-000000000001'";
  const std::string collection = "'0c000000-0000-4000-8000-000000000001'";
  const std::string batch = "'0b000000-0000-4000-8000-000000000001'";
  auto smart = [](const std::string& id, const std::string& title, const std::string& predicates) {
    return "INSERT INTO smart_albums (smart_album_id, space_id, title, match_mode, predicates, sort_order) VALUES (" + id +
           ", " S1 ", '" + title + "', 'all', '" + predicates + "', 'timeline_desc')";
  };
  auto operation = [](const std::string& action, const std::string& value, const std::string& integer,
                      const std::string& text) {
    return "INSERT INTO asset_batch_operations (operation_id, space_id, action, target_value, selected_count, changed_count,"
           " target_integer, target_text) VALUES (" NEW_ID ", " S1 ", '" + action + "', " + value + ", 1, 1, " + integer + ", " +
           text + ")";
  };
  auto member = [](const std::string& value, const std::string& integer, const std::string& text) {
    return "INSERT INTO asset_batch_operation_members (operation_id, asset_id, previous_value, applied_version, changed,"
           " previous_integer, previous_text) VALUES ('0b000000-0000-4000-8000-000000000001', " A1 ", " + value + ", 1, true, " +
           integer + ", " + text + ")";
  };
  auto rights = [](const std::string& creator, const std::string& text) {
    return "INSERT INTO asset_rights_overrides (asset_id, creator, rights) VALUES (" A1 ", " + creator + ", " + text + ")";
  };
  const std::string twelve = "[" + std::string(R"({"p":1},)") + R"({"p":2},{"p":3},{"p":4},{"p":5},{"p":6},{"p":7},{"p":8},{"p":9},{"p":10},{"p":11},{"p":12})" + "]";
  const std::string thirteen = twelve.substr(0, twelve.size() - 1) + R"(,{"p":13}])";
  run_constraint_cases(seed, {
      {"smart album without predicates", smart(NEW_ID, "Empty", "[]"), "smart_albums_predicates_array"},
      {"smart album with 12 predicates", smart(NEW_ID, "Twelve", twelve), ""},
      {"smart album with 13 predicates", smart(NEW_ID, "Thirteen", thirteen), "smart_albums_predicates_array"},
      {"smart album titles differing in case",
       smart(NEW_ID, "Recent", R"([{"p":1}])") + ";" + smart(NEW_ID2, "RECENT", R"([{"p":1}])"),
       "smart_albums_space_title_unique_idx"},
      {"tag paths differing in case",
       "INSERT INTO tags (tag_id, space_id, path) VALUES (" NEW_ID ", " S1 ", 'a/b')", ""},
      {"tag search finds a path segment",
       expect("(SELECT count(*) FROM tags WHERE to_tsvector('simple', replace(path, '/', ' ')) @@ to_tsquery('simple', 'c')) = 1"),
       ""},
      {"asset in a second stack",
       "INSERT INTO stacks (stack_id, space_id, primary_asset_id) VALUES (" NEW_ID ", " S1 ", " A1 ");"
       "INSERT INTO stack_assets (stack_id, asset_id, position) VALUES (" NEW_ID ", " A2 ", 0)",
       "stack_assets_one_stack_per_asset_idx"},
      {"asset in a second stack after leaving the first",
       "DELETE FROM stack_assets WHERE asset_id = " A2 ";"
       "INSERT INTO stacks (stack_id, space_id, primary_asset_id) VALUES (" NEW_ID ", " S1 ", " A1 ");"
       "INSERT INTO stack_assets (stack_id, asset_id, position) VALUES (" NEW_ID ", " A2 ", 0)",
       ""},
      {"swapping album positions in one transaction",
       "UPDATE album_assets SET position = 1 WHERE album_id = " + album + " AND asset_id = " A1 ";"
       "UPDATE album_assets SET position = 0 WHERE album_id = " + album + " AND asset_id = " A2,
       ""},
      {"duplicate album position at commit",
       "UPDATE album_assets SET position = 1 WHERE album_id = " + album + " AND asset_id = " A1, "album_assets_position_unique"},
      {"swapping collection positions",
       "UPDATE zevir_collection_assets SET position = 1 WHERE collection_id = " + collection + " AND asset_id = " A1 ";"
       "UPDATE zevir_collection_assets SET position = 0 WHERE collection_id = " + collection + " AND asset_id = " A2,
       "zevir_collection_assets_collection_id_position_key"},
      {"collection holding an asset of another space",
       "INSERT INTO zevir_collection_assets (collection_id, space_id, asset_id, position) VALUES (" + collection + ", " S1
       ", " A3 ", 5)",
       "zevir_collection_assets_asset_fkey"},
      {"rating operation with target 6", operation("rating", "NULL", "6", "NULL"), "asset_batch_operations_target_shape"},
      {"rating operation with a target value", operation("rating", "true", "3", "NULL"), "asset_batch_operations_target_shape"},
      {"rating operation without its target", operation("rating", "NULL", "NULL", "NULL"), "asset_batch_operations_target_shape"},
      {"rating operation", operation("rating", "NULL", "3", "NULL"), ""},
      {"pick operation", operation("pick", "NULL", "NULL", "'picked'"), ""},
      {"pick operation with an unknown state", operation("pick", "NULL", "NULL", "'maybe'"), "asset_batch_operations_target_shape"},
      {"colour label operation with an empty label", operation("color_label", "NULL", "NULL", "''"), ""},
      {"colour label operation of 65 characters", operation("color_label", "NULL", "NULL", "repeat('x', 65)"),
       "asset_batch_operations_target_shape"},
      {"colour label operation with a line break", operation("color_label", "NULL", "NULL", "E'a\\nb'"),
       "asset_batch_operations_target_shape"},
      {"favourite operation without its value", operation("favorite", "NULL", "NULL", "NULL"),
       "asset_batch_operations_target_shape"},
      {"unknown action", operation("delete", "true", "NULL", "NULL"), "asset_batch_operations_action"},
      {"member with two previous values", member("true", "3", "NULL"), "asset_batch_operation_members_previous_shape"},
      {"member without a previous value", member("NULL", "NULL", "NULL"), "asset_batch_operation_members_previous_shape"},
      {"member with a previous colour label", member("NULL", "NULL", "'any label'"), ""},
      {"member with a previous rating of 6", member("NULL", "6", "NULL"), "asset_batch_operation_members_previous_shape"},
      {"member with a previous label holding a tab", member("NULL", "NULL", "E'a\\tb'"),
       "asset_batch_operation_members_previous_shape"},
      {"favourite operation with a rating target", operation("favorite", "true", "3", "NULL"),
       "asset_batch_operations_target_shape"},
      {"permanent dismissal with a date",
       "INSERT INTO memory_dismissals (space_id, memory_key, hidden_until, permanently_hidden) VALUES (" S1
       ", 'k', current_date, true)",
       "memory_dismissals_mode"},
      {"dismissal until a date",
       "INSERT INTO memory_dismissals (space_id, memory_key, hidden_until) VALUES (" S1 ", 'k', current_date)", ""},
      {"comment of 10000 characters within blanks",
       "INSERT INTO asset_comments (comment_id, asset_id, body) VALUES (" NEW_ID ", " A1 ", '  ' || repeat('c', 10000) || '  ')", ""},
      {"comment of blanks", "INSERT INTO asset_comments (comment_id, asset_id, body) VALUES (" NEW_ID ", " A1 ", '   ')",
       "asset_comments_body_length"},
      {"collection title of 123 bytes", "UPDATE zevir_collections SET title = repeat('€', 41)",
       "zevir_collections_title_nonempty"},
      {"rights override with no texts", rights("NULL", "NULL"), "asset_rights_overrides_nonempty"},
      {"rights override with a creator of 301 characters", rights("repeat('c', 301)", "'All rights reserved'"),
       "asset_rights_overrides_creator_length"},
      {"rights override with a rights text only", rights("NULL", "'CC BY'"), ""},
      {"deleting an asset removes its memberships and notes",
       "INSERT INTO asset_tags (asset_id, tag_id) VALUES (" A2 ", '07000000-0000-4000-8000-000000000001');"
       "INSERT INTO asset_comments (comment_id, asset_id, body) VALUES (" NEW_ID ", " A2 ", 'nice');" +
           replaced(rights("'Me'", "NULL"), A1, A2) + ";" + replaced(member("true", "NULL", "NULL"), A1, A2) +
           "; DELETE FROM assets WHERE asset_id = " A2 ";" +
           expect("NOT EXISTS (SELECT 1 FROM album_assets WHERE asset_id = " A2 ") AND NOT EXISTS (SELECT 1 FROM asset_tags)"
                  " AND NOT EXISTS (SELECT 1 FROM stack_assets) AND NOT EXISTS (SELECT 1 FROM zevir_collection_assets WHERE"
                  " asset_id = " A2 ") AND NOT EXISTS (SELECT 1 FROM asset_comments) AND NOT EXISTS (SELECT 1 FROM"
                  " asset_rights_overrides) AND NOT EXISTS (SELECT 1 FROM asset_batch_operation_members)"),
       ""},
      {"deleting a review's keeper",
       "INSERT INTO curation_groups (group_id, space_id, model_profile_id, kind, recommendation, merge_feasibility,"
       " recommended_asset_id, confidence, expected_reclaimable_bytes) VALUES (" NEW_ID ", " S1 ", " P_FACE
       ", 'burst', 'review', 'unsafe', " A1 ", 0.5, 0);"
       "INSERT INTO curation_review_operations (operation_id, group_id, keeper_asset_id) VALUES (" + batch + ", " NEW_ID ", " A2
       "); DELETE FROM assets WHERE asset_id = " A2,
       "curation_review_operations_keeper_asset_id_fkey"},
      {"deleting a batch operation removes its members and review link",
       "INSERT INTO curation_groups (group_id, space_id, model_profile_id, kind, recommendation, merge_feasibility,"
       " recommended_asset_id, confidence, expected_reclaimable_bytes) VALUES (" NEW_ID ", " S1 ", " P_FACE
       ", 'burst', 'review', 'unsafe', " A1 ", 0.5, 0);"
       "INSERT INTO curation_review_operations (operation_id, group_id, keeper_asset_id) VALUES (" + batch + ", " NEW_ID ", " A2
       ");" + member("true", "NULL", "NULL") + "; DELETE FROM asset_batch_operations WHERE operation_id = " + batch + ";" +
           expect("NOT EXISTS (SELECT 1 FROM asset_batch_operation_members) AND NOT EXISTS (SELECT 1 FROM curation_review_operations)"),
       ""},
  });
}

TEST(ConstraintCases, ModelProfilesAndCuration) {
  const std::string seed = kBase +
      "INSERT INTO curation_groups (group_id, space_id, model_profile_id, kind, recommendation, merge_feasibility,"
      " recommended_asset_id, confidence, expected_reclaimable_bytes) VALUES ('09000000-0000-4000-8000-000000000001', " S1
      ", " P_FACE ", 'exact_copy', 'keep_best', 'eligible', " A1 ", 0.9, 100);"
      "INSERT INTO curation_group_assets (group_id, space_id, asset_id, role, rank) VALUES"
      " ('09000000-0000-4000-8000-000000000001', " S1 ", " A2 ", 'remove_candidate', 1);";
  const std::string group = "'09000000-0000-4000-8000-000000000001'";
  auto plan = [&](const std::string& id, const std::string& state, const std::string& output) {
    return "INSERT INTO curation_merge_plans (merge_plan_id, group_id, space_id, base_asset_id, output_asset_id, state, recipe)"
           " VALUES (" + id + ", " + group + ", " S1 ", " A1 ", " + output + ", '" + state + "', '{}')";
  };
  auto member_status = [&](const std::string& count, const std::string& eyes) {
    return "UPDATE curation_group_assets SET face_evidence_status = 'comparable', detected_face_count = " + count +
           ", eyes_open_score = " + eyes + " WHERE group_id = " + group;
  };
  run_constraint_cases(seed, {
      {"second profile of one capability and version",
       "INSERT INTO model_profiles (model_profile_id, space_id, capability, profile_version, manifest) VALUES (" NEW_ID ", " S1
       ", 'face_curation', '1', '{}')",
       "model_profiles_space_id_capability_profile_version_key"},
      {"same identifier in another space",
       "INSERT INTO model_profiles (model_profile_id, space_id, capability, profile_version, manifest) VALUES (" P_IDENT ", " S2
       ", 'face_identity_embedding', '1', '{}')",
       ""},
      {"same identifier again in one space",
       "INSERT INTO model_profiles (model_profile_id, space_id, capability, profile_version, manifest) VALUES (" P_FACE ", " S1
       ", 'face_curation', '2', '{\"x\":1}')",
       "model_profiles_pkey|model_profiles_model_profile_id_space_id_key"},
      {"blank capability",
       "INSERT INTO model_profiles (model_profile_id, space_id, capability, profile_version, manifest) VALUES (" NEW_ID ", " S1
       ", '  ', '1', '{}')",
       "model_profiles_capability_not_blank"},
      {"merge recommended but not worthwhile",
       "UPDATE curation_groups SET recommendation = 'merge_zevir', merge_feasibility = 'not_worthwhile' WHERE group_id = " + group,
       "curation_groups_merge_requires_eligibility"},
      {"confidence above 1", "UPDATE curation_groups SET confidence = 1.5 WHERE group_id = " + group,
       "curation_groups_confidence_range"},
      {"group naming a profile of another space",
       "UPDATE curation_groups SET model_profile_id = " P_IDENT ", space_id = " S2 ", recommended_asset_id = " A3
       " WHERE group_id = " + group,
       "!23503"},
      {"comparable member without an eyes-open score", member_status("2", "NULL"), "curation_group_assets_comparable_face_evidence"},
      {"comparable member without faces", member_status("0", "0.5"), "curation_group_assets_comparable_face_evidence"},
      {"comparable member without a face count", member_status("NULL", "0.5"), "curation_group_assets_comparable_face_evidence"},
      {"comparable member", member_status("2", "0.5"), ""},
      {"quality score above 1", "UPDATE curation_group_assets SET quality_score = 1.01 WHERE group_id = " + group,
       "curation_group_assets_quality_range"},
      {"second active plan", plan(NEW_ID, "proposed", "NULL") + ";" + plan(NEW_ID2, "rendered", "NULL"),
       "curation_merge_plans_one_active_per_group_idx"},
      {"rejected plan beside an active one", plan(NEW_ID, "proposed", "NULL") + ";" + plan(NEW_ID2, "rejected", "NULL"), ""},
      {"deleting a member asset removes its membership",
       "DELETE FROM assets WHERE asset_id = " A2 ";" + expect("NOT EXISTS (SELECT 1 FROM curation_group_assets)"), ""},
      {"deleting a group's recommended asset", "DELETE FROM assets WHERE asset_id = " A1,
       "curation_groups_recommended_asset_space_fkey"},
      {"deleting a plan's output asset", plan(NEW_ID, "proposed", A2) + "; DELETE FROM assets WHERE asset_id = " A2,
       "curation_merge_plans_output_asset_space_fkey"},
      {"deleting a group removes members and plans",
       plan(NEW_ID, "proposed", "NULL") + "; DELETE FROM curation_groups WHERE group_id = " + group + ";" +
           expect("NOT EXISTS (SELECT 1 FROM curation_group_assets) AND NOT EXISTS (SELECT 1 FROM curation_merge_plans)"),
       ""},
  });
}

// Faces of A1 by the face profile, used by the people and analysis cases.
const std::string kFaces =
    "INSERT INTO asset_face_instances (asset_id, space_id, model_profile_id, source_blob_hash, face_index, bounds_left,"
    " bounds_top, bounds_right, bounds_bottom, landmark_count) VALUES"
    " (" A1 ", " S1 ", " P_FACE ", " HA ", 0, 0.1, 0.1, 0.6, 0.6, 5), (" A1 ", " S1 ", " P_FACE ", " HA ", 1, 0.7, 0.7, 0.8, 0.8, 5);";

TEST(ConstraintCases, PeopleAndCorrections) {
  const std::string seed = kBase + kFaces +
      "INSERT INTO people_authorities (space_id) VALUES (" S1 ");"
      "INSERT INTO people (person_id, space_id, display_name, authority_revision) VALUES"
      " ('0e000000-0000-4000-8000-000000000001', " S1 ", 'Ana', 1), ('0e000000-0000-4000-8000-000000000002', " S1 ", 'Ben', 1);"
      "INSERT INTO person_corrections (person_correction_id, space_id, idempotency_key, operation, payload, result,"
      " base_authority_revision, result_authority_revision) VALUES ('0d000000-0000-4000-8000-000000000001', " S1
      ", 'k1', 'create', '{}', '{}', 4, 5);";
  const std::string ana = "'0e000000-0000-4000-8000-000000000001'";
  const std::string ben = "'0e000000-0000-4000-8000-000000000002'";
  auto membership = [&](const std::string& person, const std::string& face, const std::string& state,
                        const std::string& source, const std::string& profile, const std::string& confidence) {
    return "INSERT INTO person_memberships (person_id, space_id, asset_id, face_profile_id, face_index, state, source,"
           " identity_profile_id, confidence) VALUES (" + person + ", " S1 ", " A1 ", " P_FACE ", " + face + ", '" + state +
           "', '" + source + "', " + profile + ", " + confidence + ")";
  };
  auto correction = [](const std::string& key, const std::string& base, const std::string& result) {
    return "INSERT INTO person_corrections (person_correction_id, space_id, idempotency_key, operation, payload, result,"
           " base_authority_revision, result_authority_revision) VALUES (" NEW_ID ", " S1 ", " + key + ", 'rename', '{}', '{}', " +
           base + ", " + result + ")";
  };
  run_constraint_cases(seed, {
      {"person merged into itself",
       "UPDATE people SET state = 'merged', merged_into_person_id = person_id WHERE person_id = " + ana, "people_merge_shape"},
      {"active person naming a merge target",
       "UPDATE people SET merged_into_person_id = " + ben + " WHERE person_id = " + ana, "people_merge_shape"},
      {"merged person", "UPDATE people SET state = 'merged', merged_into_person_id = " + ben + " WHERE person_id = " + ana, ""},
      {"featured asset without a face index",
       "UPDATE people SET featured_asset_id = " A1 ", featured_face_profile_id = " P_FACE " WHERE person_id = " + ana,
       "people_feature_shape"},
      {"featured face",
       "UPDATE people SET featured_asset_id = " A1 ", featured_face_profile_id = " P_FACE ", featured_face_index = 0"
       " WHERE person_id = " + ana,
       ""},
      {"name of 201 bytes", "UPDATE people SET display_name = repeat('n', 201) WHERE person_id = " + ana,
       "people_display_name_length"},
      {"name of 67 three-byte characters", "UPDATE people SET display_name = repeat('€', 67) WHERE person_id = " + ana,
       "people_display_name_length"},
      {"second live membership of a face",
       membership(ana, "0", "confirmed", "manual", "NULL", "NULL") + ";" + membership(ben, "0", "suggested", "manual", "NULL", "NULL"),
       "person_memberships_one_active_person_per_face"},
      {"removed memberships beside a live one",
       membership(ana, "0", "confirmed", "manual", "NULL", "NULL") + ";" + membership(ben, "0", "removed", "manual", "NULL", "NULL"),
       ""},
      {"manual membership with a confidence", membership(ana, "0", "confirmed", "manual", "NULL", "0.5"),
       "person_memberships_confidence"},
      {"model membership without a profile", membership(ana, "0", "suggested", "model", "NULL", "0.5"),
       "person_memberships_confidence"},
      {"model membership without a confidence", membership(ana, "0", "suggested", "model", P_IDENT, "NULL"),
       "person_memberships_confidence"},
      {"model membership", membership(ana, "0", "suggested", "model", P_IDENT, "0.5"), ""},
      {"correction skipping a revision", correction("'k2'", "4", "6"), "person_corrections_revisions"},
      {"second correction to revision 5", correction("'k2'", "4", "5"), "person_corrections_space_revision_unique"},
      {"correction key of blanks", correction("'   '", "5", "6"), "person_corrections_key_length"},
      {"repeated correction key", correction("'k1'", "5", "6"), "person_corrections_space_key_unique"},
      {"deleting an asset whose face a person features",
       "UPDATE people SET featured_asset_id = " A1 ", featured_face_profile_id = " P_FACE ", featured_face_index = 0"
       " WHERE person_id = " + ana + "; DELETE FROM assets WHERE asset_id = " A1,
       "people_feature_face_fkey"},
      {"deleting an asset whose face a membership names",
       membership(ana, "1", "confirmed", "manual", "NULL", "NULL") + "; DELETE FROM assets WHERE asset_id = " A1,
       "person_memberships_face_fkey"},
  });
}

TEST(ConstraintCases, AnalysisResults) {
  const std::string seed = kBase + kFaces;
  auto visual = [](const std::string& dims, const std::string& payload, const std::string& device) {
    return "INSERT INTO asset_visual_embeddings (asset_id, space_id, model_profile_id, source_blob_hash, embedding,"
           " vector_payload_sha256, origin_device_id) VALUES (" A1 ", " S1 ", " P_FACE ", " HA ", array_fill(0.5::real, ARRAY[" +
           dims + "])::vector, " + payload + ", " + device + ")";
  };
  auto ocr = [](const std::string& language, const std::string& rotation, const std::string& text) {
    return "INSERT INTO asset_ocr_observations (asset_id, space_id, model_profile_id, source_blob_hash, language,"
           " rotation_degrees, text_content) VALUES (" A1 ", " S1 ", " P_FACE ", " HA ", " + language + ", " + rotation + ", " +
           text + ")";
  };
  auto moment = [](const std::string& start, const std::string& end, const std::string& representative) {
    return "INSERT INTO video_moment_embeddings (asset_id, space_id, model_profile_id, source_blob_hash, chunk_ordinal,"
           " sample_ordinal, start_seconds, end_seconds, representative_seconds, embedding) VALUES (" A1 ", " S1 ", " P_FACE
           ", " HA ", 0, 0, " + start + ", " + end + ", " + representative + ", '[1,2,3]')";
  };
  auto identity = [](const std::string& face, const std::string& hash) {
    return "INSERT INTO face_identity_embeddings (asset_id, space_id, face_profile_id, face_index, identity_profile_id,"
           " source_blob_hash, aligned_input_sha256, embedding, vector_payload_sha256, origin_device_id, seed_role) VALUES (" A1
           ", " S1 ", " P_FACE ", " + face + ", " P_IDENT ", " + hash + ", " HE ", '[1,0]', " HE ", 'desktop',"
           " CASE WHEN (SELECT (bounds_right - bounds_left) * (bounds_bottom - bounds_top) FROM asset_face_instances WHERE"
           " face_index = " + face + ") >= 0.04 THEN 'core' ELSE 'support' END)";
  };
  run_constraint_cases(seed, {
      {"visual embedding of 4096 dimensions", visual("4096", "NULL", "NULL"), ""},
      {"visual embedding of 4097 dimensions", visual("4097", "NULL", "NULL"), "asset_visual_embeddings_dimensions"},
      {"device identifier without payload hash", visual("8", "NULL", "'phone'"), "asset_visual_embeddings_mobile_shape"},
      {"result received from a phone", visual("8", HE, "'phone'"), ""},
      {"result of another original", replaced(visual("8", "NULL", "NULL"), ", " HA ", array_fill", ", " HB ", array_fill"),
       "asset_visual_embeddings_asset_source_fkey"},
      {"face box of no width",
       "UPDATE asset_face_instances SET bounds_right = bounds_left WHERE face_index = 0", "asset_face_instances_bounds"},
      {"face without landmarks", "UPDATE asset_face_instances SET landmark_count = 0 WHERE face_index = 0",
       "asset_face_instances_landmarks_positive"},
      {"OCR at 45 degrees", ocr("'en'", "45", "'text'"), "asset_ocr_observations_rotation"},
      {"empty OCR text", ocr("'en'", "0", "''"), "asset_ocr_observations_text"},
      {"OCR language beginning with a hyphen", ocr("'-en'", "0", "'text'"), "asset_ocr_observations_language"},
      {"OCR language of 36 characters", ocr("repeat('a', 36)", "0", "'text'"), "asset_ocr_observations_language"},
      {"OCR language of 35 characters", ocr("repeat('a', 35)", "90", "'text'"), ""},
      {"OCR text is searchable",
       ocr("'en'", "0", "'Hello World'") + ";" +
           expect("(SELECT search_vector FROM asset_ocr_observations) @@ to_tsquery('simple', 'world')"),
       ""},
      {"moment whose representative lies outside", moment("1", "2", "3"), "video_moment_embeddings_representative_range"},
      {"moment whose end equals its start", moment("2", "2", "2"), "video_moment_embeddings_media_kind_fkey"},
      {"moment", moment("1", "2", "1.5"), ""},
      {"identity embedding of another original", identity("0", HB), "face_identity_embeddings_face_source_fkey"},
      {"seed roles by face area",
       identity("0", HA) + ";" + identity("1", HA) + ";" +
           expect("(SELECT seed_role FROM face_identity_embeddings WHERE face_index = 0) = 'core' AND (SELECT seed_role FROM"
                  " face_identity_embeddings WHERE face_index = 1) = 'support'"),
       ""},
      {"unknown seed role", identity("0", HA) + "; UPDATE face_identity_embeddings SET seed_role = 'lead'",
       "face_identity_embeddings_seed_role"},
      {"VLM annotation with tags that are not an array",
       "INSERT INTO asset_vlm_annotations (asset_id, space_id, model_profile_id, source_blob_hash, input_sha256, model_name,"
       " caption, tags, structured) VALUES (" A1 ", " S1 ", " P_FACE ", " HA ", " HE ", 'm', 'A cat', '{}', '{}')",
       "asset_vlm_annotations_tags_array"},
      {"VLM annotation naming a profile of another space",
       "INSERT INTO asset_vlm_annotations (asset_id, space_id, model_profile_id, source_blob_hash, input_sha256, model_name,"
       " caption, tags, structured) VALUES (" A3 ", " S2 ", " P_IDENT ", " HA ", " HE ", 'm', 'A cat', '[]', '{}')",
       "asset_vlm_annotations_profile_space_fkey"},
      {"deleting an asset removes its analysis results",
       visual("8", "NULL", "NULL") + ";" + ocr("'en'", "0", "'text'") + ";" + moment("1", "2", "1.5") + ";" +
           identity("0", HA) +
           "; INSERT INTO asset_copy_fingerprints (asset_id, space_id, model_profile_id, source_blob_hash, fingerprint, quality)"
           " VALUES (" A1 ", " S1 ", " P_FACE ", " HA ", decode(repeat('00', 32), 'hex'), 50);"
           "DELETE FROM assets WHERE asset_id = " A1 ";" +
           expect("NOT EXISTS (SELECT 1 FROM asset_visual_embeddings) AND NOT EXISTS (SELECT 1 FROM asset_ocr_observations)"
                  " AND NOT EXISTS (SELECT 1 FROM video_moment_embeddings) AND NOT EXISTS (SELECT 1 FROM face_identity_embeddings)"
                  " AND NOT EXISTS (SELECT 1 FROM asset_face_instances) AND NOT EXISTS (SELECT 1 FROM asset_copy_fingerprints)"),
       ""},
      {"changing the original while results remain",
       visual("8", "NULL", "NULL") + "; UPDATE assets SET original_blob_hash = " HC " WHERE asset_id = " A1,
       "asset_visual_embeddings_asset_source_fkey"},
  });
}

TEST(ConstraintCases, PetsWorkersAndRemoteResults) {
  const std::string seed = kBase +
      "INSERT INTO model_profiles (model_profile_id, space_id, capability, profile_version, manifest) VALUES"
      " ('c0000000-0000-4000-8000-000000000003', " S1 ", 'pet_detection', '1', '{}'),"
      " ('c0000000-0000-4000-8000-000000000004', " S1 ", 'pet_identity', '1', '{}');"
      "INSERT INTO asset_pet_analysis_runs (asset_id, space_id, detector_profile_id, identity_profile_id, source_blob_hash,"
      " detected_count) VALUES (" A1 ", " S1 ", 'c0000000-0000-4000-8000-000000000003', 'c0000000-0000-4000-8000-000000000004', " HA
      ", 1);"
      "INSERT INTO asset_pet_detections (asset_id, space_id, detector_profile_id, detection_index, source_blob_hash, species,"
      " confidence, bounds_left, bounds_top, bounds_right, bounds_bottom) VALUES (" A1 ", " S1
      ", 'c0000000-0000-4000-8000-000000000003', 0, " HA ", 'cat', 0.9, 0.1, 0.1, 0.5, 0.5);"
      "INSERT INTO jobs (job_id, space_id, kind, deduplication_key, payload) VALUES ('0b000000-0000-4000-8000-0000000000a1', " S1
      ", 'analyze_pet_asset', 'k', '{}'), ('0b000000-0000-4000-8000-0000000000a2', " S1 ", 'analyze_curation_asset', 'k', '{}');";
  const std::string detector = "'c0000000-0000-4000-8000-000000000003'";
  const std::string ident = "'c0000000-0000-4000-8000-000000000004'";
  auto detection = [&](const std::string& index, const std::string& profile, const std::string& embedding) {
    return "INSERT INTO asset_pet_detections (asset_id, space_id, detector_profile_id, detection_index, source_blob_hash,"
           " species, confidence, bounds_left, bounds_top, bounds_right, bounds_bottom, identity_profile_id, embedding) VALUES (" A1
           ", " S1 ", " + detector + ", " + index + ", " HA ", 'dog', 0.8, 0.1, 0.1, 0.5, 0.5, " + profile + ", " + embedding + ")";
  };
  auto pet = [&](const std::string& id, const std::string& cluster) {
    return "INSERT INTO pets (pet_id, space_id, identity_profile_id, species, model_cluster_key) VALUES (" + id + ", " S1 ", " +
           ident + ", 'cat', " + cluster + ")";
  };
  auto worker = [](const std::string& name, const std::string& platform, const std::string& architecture) {
    return "INSERT INTO compute_workers (space_id, worker_id, display_name, platform, architecture, capabilities,"
           " model_profile_ids, lease_expires_at) VALUES (" S1 ", " NEW_ID ", " + name + ", '" + platform + "', '" +
           architecture + "', '[]', '[]', now())";
  };
  auto inbox = [&](const std::string& table, const std::string& job) {
    return "INSERT INTO " + table + " (job_id, space_id, worker_id, asset_id, source_blob_hash, " +
           (table == "remote_pet_result_inbox" ? "detector_profile_id, identity_profile_id, " : "") + "result) VALUES (" + job +
           ", " S1 ", " NEW_ID ", " A1 ", " HA ", " +
           (table == "remote_pet_result_inbox" ? detector + ", " + ident + ", " : std::string()) + "'{}')";
  };
  const std::string pet_job = "'0b000000-0000-4000-8000-0000000000a1'";
  const std::string curation_job = "'0b000000-0000-4000-8000-0000000000a2'";
  run_constraint_cases(seed, {
      {"detection with a profile but no embedding", detection("1", ident, "NULL"), "asset_pet_detections_embedding_pair"},
      {"detection with an embedding of 256 dimensions",
       detection("1", ident, "array_fill(0.1::real, ARRAY[256])::vector"), "asset_pet_detections_embedding_pair"},
      {"detection with a 512-dimension embedding", detection("1", ident, "array_fill(0.1::real, ARRAY[512])::vector"), ""},
      {"detection with neither", detection("1", "NULL", "NULL"), ""},
      {"detection with an embedding but no profile",
       detection("1", "NULL", "array_fill(0.1::real, ARRAY[512])::vector"), "asset_pet_detections_embedding_pair"},
      {"run with 301 detections", "UPDATE asset_pet_analysis_runs SET detected_count = 301", "asset_pet_analysis_runs_count"},
      {"two pets with one cluster key", pet(NEW_ID, "'k'") + ";" + pet(NEW_ID2, "'k'"),
       "pets_space_id_identity_profile_id_model_cluster_key_key"},
      {"two pets without a cluster key", pet(NEW_ID, "NULL") + ";" + pet(NEW_ID2, "NULL"), ""},
      {"deleting a pet's representative detection",
       pet(NEW_ID, "NULL") + "; UPDATE pets SET representative_asset_id = " A1 ", representative_detector_profile_id = " +
           detector + ", representative_detection_index = 0; DELETE FROM asset_pet_detections;" +
           expect("(SELECT num_nulls(representative_asset_id, representative_detector_profile_id, representative_detection_index)"
                  " FROM pets) = 3"),
       ""},
      {"assignment without a target pet",
       "INSERT INTO pet_detection_corrections (space_id, asset_id, detector_profile_id, detection_index, action) VALUES (" S1
       ", " A1 ", " + detector + ", 0, 'assigned')",
       "pet_corrections_action"},
      {"worker of an unknown platform", worker("'Box'", "beos", "x86_64"), "compute_workers_platform_check"},
      {"worker of an unknown architecture", worker("'Box'", "linux", "riscv"), "compute_workers_architecture_check"},
      {"worker with an empty name", worker("''", "linux", "x86_64"), "compute_workers_display_name_check"},
      {"worker name of 121 characters", worker("repeat('w', 121)", "linux", "x86_64"), "compute_workers_display_name_check"},
      {"worker", worker("repeat('w', 120)", "macos", "aarch64"), ""},
      {"deleting a job deletes its inbox entries",
       inbox("remote_pet_result_inbox", pet_job) + ";" + inbox("remote_curation_result_inbox", curation_job) +
           "; DELETE FROM jobs;" +
           expect("NOT EXISTS (SELECT 1 FROM remote_pet_result_inbox) AND NOT EXISTS (SELECT 1 FROM remote_curation_result_inbox)"),
       ""},
      {"deleting an asset keeps pet inbox entries only",
       inbox("remote_pet_result_inbox", pet_job) + ";" + inbox("remote_curation_result_inbox", curation_job) +
           "; DELETE FROM assets WHERE asset_id = " A1 ";" +
           expect("EXISTS (SELECT 1 FROM remote_pet_result_inbox) AND NOT EXISTS (SELECT 1 FROM remote_curation_result_inbox)"),
       ""},
  });
}

TEST(ConstraintCases, MobileSyncAndPairing) {
  const std::string upload_columns =
      "INSERT INTO mobile_sync_uploads (upload_id, space_id, device_id, idempotency_key, client_asset_id, source_blob_hash,"
      " byte_length, media_kind, file_name, content_type, modified_at, chunk_bytes, temp_relative_path";
  const std::string seed = kBase +
      "INSERT INTO mobile_asset_identity_mappings (space_id, device_id, client_asset_id, canonical_asset_id, source_blob_hash)"
      " VALUES (" S1 ", " D1 ", " A1 ", " A1 ", " HA ");" +
      upload_columns + ") VALUES ('0a000000-0000-4000-8000-0000000000b1', " S1 ", " D1 ", 'u1', " A1 ", " HA
      ", 100, 'image', 'a.jpg', 'image/jpeg', now(), 262144, 'tmp/a.part');";
  const std::string upload = "'0a000000-0000-4000-8000-0000000000b1'";
  auto new_upload = [&](const std::string& bytes, const std::string& chunk, const std::string& name, const std::string& temp) {
    return upload_columns + ") VALUES (" NEW_ID ", " S1 ", " D1 ", 'u2', " A2 ", " HB ", " + bytes +
           ", 'image', " + name + ", 'image/jpeg', now(), " + chunk + ", " + temp + ")";
  };
  auto device = [](const std::string& source, const std::string& epoch, const std::string& account) {
    return "INSERT INTO paired_devices (device_id, space_id, display_name, platform, app_version, token_sha256, pairing_source,"
           " account_device_id, account_device_epoch, account_host_device_id, account_host_device_epoch) VALUES (" NEW_ID ", " S1
           ", 'P', 'ios', '1', decode(repeat('03', 32), 'hex'), '" + source + "', " + account + ", " + epoch + ", " + account +
           ", " + epoch + ")";
  };
  const std::string commit =
      "UPDATE mobile_sync_uploads SET state = 'committed', commit_id = " NEW_ID2 ", commit_idempotency_key = 'c1', committed_at ="
      " now(), commit_canonical_asset_id = " A1 ", commit_asset_created = true, commit_identity_mapped = false,"
      " commit_mapping_client_asset_id = " A1 ", commit_resource_asset_id = " A1 ", next_offset = 100 WHERE upload_id = " + upload;
  auto rating = [](const std::string& value, const std::string& previous) {
    return "INSERT INTO mobile_manual_rating_corrections (space_id, device_id, operation_id, client_asset_id, canonical_asset_id,"
           " source_blob_hash, rating, previous_rating) VALUES (" S1 ", " D1 ", " NEW_ID ", " A1 ", " A1 ", " HA ", " + value +
           ", " + previous + ")";
  };
  run_constraint_cases(seed, {
      {"account pairing with epoch 0", device("pelinor_account", "0", "'acct'"), "paired_devices_pairing_provenance"},
      {"account pairing", device("pelinor_account", "1", "'acct'"), ""},
      {"QR pairing with account columns", device("qr", "1", "'acct'"), "paired_devices_pairing_provenance"},
      {"account pairing without account devices", device("pelinor_account", "1", "NULL"), "paired_devices_pairing_provenance"},
      {"account pairing with a blank account device", device("pelinor_account", "1", "'  '"), "paired_devices_pairing_provenance"},
      {"account pairing with an account device of 201 bytes", device("pelinor_account", "1", "repeat('a', 201)"),
       "paired_devices_pairing_provenance"},
      {"account pairing offer without account devices",
       "INSERT INTO mobile_pairing_sessions (pairing_session_id, space_id, one_time_secret_sha256, tls_spki_sha256, expires_at,"
       " pairing_source, account_device_epoch, account_host_device_epoch) VALUES (" NEW_ID ", " S1 ", decode(repeat('04', 32),"
       " 'hex'), decode(repeat('05', 32), 'hex'), now(), 'pelinor_account', 1, 1)",
       "mobile_pairing_sessions_pairing_provenance"},
      {"pairing offer claimed with a blank key",
       "INSERT INTO mobile_pairing_sessions (pairing_session_id, space_id, one_time_secret_sha256, tls_spki_sha256, expires_at,"
       " claimed_device_id, claim_idempotency_key, claimed_at) VALUES (" NEW_ID ", " S1 ", decode(repeat('04', 32), 'hex'),"
       " decode(repeat('05', 32), 'hex'), 'infinity', " D1 ", '  ', now())",
       "mobile_pairing_idempotency"},
      {"QR pairing is the default",
       "INSERT INTO paired_devices (device_id, space_id, display_name, platform, app_version, token_sha256) VALUES (" NEW_ID ", " S1
       ", 'P', 'ios', '1', decode(repeat('03', 32), 'hex'));" +
           expect("(SELECT pairing_source FROM paired_devices WHERE device_id = " NEW_ID ") = 'qr'"),
       ""},
      {"two live devices with one token",
       "INSERT INTO paired_devices (device_id, space_id, display_name, platform, app_version, token_sha256) VALUES (" NEW_ID ", " S2
       ", 'P', 'ios', '1', decode(repeat('01', 32), 'hex'))",
       "paired_devices_active_token_idx"},
      {"token reused after revocation",
       "UPDATE paired_devices SET revoked_at = now() WHERE device_id = " D1 ";"
       "INSERT INTO paired_devices (device_id, space_id, display_name, platform, app_version, token_sha256) VALUES (" NEW_ID ", " S2
       ", 'P', 'ios', '1', decode(repeat('01', 32), 'hex'))",
       ""},
      {"claimed pairing offer without claim time",
       "INSERT INTO mobile_pairing_sessions (pairing_session_id, space_id, one_time_secret_sha256, tls_spki_sha256, expires_at,"
       " claimed_device_id, claim_idempotency_key) VALUES (" NEW_ID ", " S1 ", decode(repeat('04', 32), 'hex'),"
       " decode(repeat('05', 32), 'hex'), 'infinity', " D1 ", 'claim')",
       "mobile_pairing_claim_shape"},
      {"upload of 0 bytes", new_upload("0", "262144", "'b.jpg'", "'tmp/b'"), "mobile_sync_uploads_size"},
      {"upload of 2^40 bytes", new_upload("1099511627776", "262144", "'b.jpg'", "'tmp/b'"), ""},
      {"upload beyond 2^40 bytes", new_upload("1099511627777", "262144", "'b.jpg'", "'tmp/b'"), "mobile_sync_uploads_size"},
      {"chunk of 262143 bytes", new_upload("10", "262143", "'b.jpg'", "'tmp/b'"), "mobile_sync_uploads_chunk_size"},
      {"chunk of 8388609 bytes", new_upload("10", "8388609", "'b.jpg'", "'tmp/b'"), "mobile_sync_uploads_chunk_size"},
      {"chunk of 8388608 bytes", new_upload("10", "8388608", "'b.jpg'", "'tmp/b'"), ""},
      {"file name with a slash", new_upload("10", "262144", "'a/b.jpg'", "'tmp/b'"), "mobile_sync_uploads_file_name"},
      {"file name with a backslash", new_upload("10", "262144", "E'a\\\\b.jpg'", "'tmp/b'"), "mobile_sync_uploads_file_name"},
      {"staging path with a leading slash", new_upload("10", "262144", "'b.jpg'", "'/tmp/b'"), "mobile_sync_uploads_temp_path"},
      {"staging path with a leading backslash", new_upload("10", "262144", "'b.jpg'", "E'\\\\tmp'"),
       "mobile_sync_uploads_temp_path"},
      {"staging path with two dots in a name", new_upload("10", "262144", "'b.jpg'", "'tmp/b..part'"),
       "mobile_sync_uploads_temp_path"},
      {"offset beyond the length", "UPDATE mobile_sync_uploads SET next_offset = 101 WHERE upload_id = " + upload,
       "mobile_sync_uploads_offset"},
      {"committed without a receipt",
       "UPDATE mobile_sync_uploads SET state = 'committed' WHERE upload_id = " + upload, "!23514"},
      {"receiving with a commit column",
       "UPDATE mobile_sync_uploads SET commit_canonical_asset_id = " A1 " WHERE upload_id = " + upload, "!23514"},
      {"committed with its receipt", commit, ""},
      {"committed with a blank commit key", replaced(commit, "commit_idempotency_key = 'c1'", "commit_idempotency_key = '  '"),
       "mobile_sync_uploads_commit_idempotency"},
      {"receiving with a mapping receipt",
       "UPDATE mobile_sync_uploads SET commit_mapping_client_asset_id = " A1 " WHERE upload_id = " + upload,
       "mobile_sync_uploads_commit_mapping_shape"},
      {"motion upload without its still",
       new_upload("10", "262144", "'b.mov'", "'tmp/b'") + "; UPDATE mobile_sync_uploads SET resource_role = 'live_zevir_motion'"
       " WHERE upload_id = " NEW_ID,
       "mobile_sync_uploads_resource_parent_shape"},
      {"second motion resource for one asset",
       "INSERT INTO mobile_asset_identity_mappings (space_id, device_id, client_asset_id, canonical_asset_id, source_blob_hash)"
       " VALUES (" S1 ", " D1 ", " A2 ", " A2 ", " HB ");"
       "INSERT INTO mobile_asset_resources (space_id, device_id, client_resource_asset_id, resource_role, parent_client_asset_id,"
       " canonical_asset_id, resource_asset_id, source_blob_hash, upload_id) VALUES (" S1 ", " D1 ", " NEW_ID
       ", 'live_zevir_motion', " A1 ", " A1 ", " A2 ", " HB ", " + upload + "), (" S1 ", " D1 ", " NEW_ID2
       ", 'live_zevir_motion', " A2 ", " A1 ", " A2 ", " HB ", " + upload + ")",
       "!23505"},
      {"deleting an asset named by a committed upload", commit + "; DELETE FROM assets WHERE asset_id = " A1, "!23503"},
      {"changing the original of a mapped asset", "UPDATE assets SET original_blob_hash = " HC " WHERE asset_id = " A1,
       "mobile_asset_mapping_source_fkey"},
      {"deleting a device with uploads", "DELETE FROM paired_devices WHERE device_id = " D1, "!23503"},
      {"deleting a space removes its phones",
       "DELETE FROM assets WHERE space_id = " S2 "; DELETE FROM managed_libraries WHERE space_id = " S2 ";"
       " DELETE FROM spaces WHERE space_id = " S2 ";" +
           expect("NOT EXISTS (SELECT 1 FROM paired_devices WHERE space_id = " S2 ")"),
       ""},
      {"rating 0", rating("0", "3"), "!23514"},
      {"rating 6", rating("6", "3"), "!23514"},
      {"previous rating 6", rating("3", "6"), "!23514"},
      {"rating 5", rating("5", "0"), ""},
  });
}

TEST(ConstraintCases, MembersAndWorkspaces) {
  const std::string seed = kBase +
      "INSERT INTO zevir_members (member_id, space_id, display_name, role) VALUES ('0f100000-0000-4000-8000-000000000001', " S1
      ", 'Ann', 'admin'), ('0f100000-0000-4000-8000-000000000002', " S1 ", 'Bob', 'member'),"
      " ('0f200000-0000-4000-8000-000000000003', " S2 ", 'Cid', 'admin');"
      "INSERT INTO zevir_workspaces (workspace_id, space_id, name, workspace_kind, created_by_member_id) VALUES"
      " ('0f300000-0000-4000-8000-000000000001', " S1 ", 'Family', 'family', '0f100000-0000-4000-8000-000000000001');"
      "INSERT INTO zevir_libraries (library_id, space_id, name) VALUES ('f1000000-0000-4000-8000-000000000001', " S1 ", 'Home');";
  const std::string ann = "'0f100000-0000-4000-8000-000000000001'";
  const std::string bob = "'0f100000-0000-4000-8000-000000000002'";
  const std::string workspace = "'0f300000-0000-4000-8000-000000000001'";
  const std::string library = "'f1000000-0000-4000-8000-000000000001'";
  auto link = [](const std::string& member, const std::string& device, const std::string& space) {
    return "INSERT INTO member_devices (space_id, member_id, device_id) VALUES (" + space + ", " + member + ", " + device + ")";
  };
  auto workspace_named = [](const std::string& name, const std::string& kind) {
    return "INSERT INTO zevir_workspaces (workspace_id, space_id, name, workspace_kind) VALUES (" NEW_ID ", " S1 ", '" + name +
           "', '" + kind + "')";
  };
  const std::string all_links =
      link(bob, D1, S1) + "; INSERT INTO member_upload_spaces (upload_space_id, space_id, member_id, display_name) VALUES (" NEW_ID
      ", " S1 ", " + bob + ", 'Bob uploads');"
      "INSERT INTO workspace_members (workspace_id, space_id, member_id, role) VALUES (" + workspace + ", " S1 ", " + bob +
      ", 'editor');"
      "INSERT INTO workspace_library_permissions (workspace_id, space_id, library_id, permission) VALUES (" + workspace + ", " S1
      ", " + library + ", 'view');";
  run_constraint_cases(seed, {
      {"second admin in a space",
       "INSERT INTO zevir_members (member_id, space_id, display_name, role) VALUES (" NEW_ID ", " S1 ", 'Dan', 'admin')",
       "zevir_members_one_admin_idx"},
      {"linking a phone of another space", link(bob, D2, S1), "member_devices_device_id_space_id_fkey"},
      {"linking one phone to two members", link(bob, D1, S1) + ";" + link(ann, D1, S1), "member_devices_device_id_key"},
      {"deleting a member removes its links",
       all_links + "DELETE FROM zevir_members WHERE member_id = " + bob + ";" +
           expect("NOT EXISTS (SELECT 1 FROM member_devices) AND NOT EXISTS (SELECT 1 FROM member_upload_spaces) AND NOT EXISTS"
                  " (SELECT 1 FROM workspace_members)"),
       ""},
      {"deleting a workspace's creator", "DELETE FROM zevir_members WHERE member_id = " + ann, "zevir_workspaces_creator_fkey"},
      {"deleting a device, a workspace and a library",
       all_links + "DELETE FROM paired_devices WHERE device_id = " D1 ";" +
           expect("NOT EXISTS (SELECT 1 FROM member_devices)") + "; DELETE FROM zevir_workspaces WHERE workspace_id = " +
           workspace + ";" +
           expect("NOT EXISTS (SELECT 1 FROM workspace_members) AND NOT EXISTS (SELECT 1 FROM workspace_library_permissions)"),
       ""},
      {"deleting a library removes its permissions",
       all_links + "DELETE FROM zevir_libraries WHERE library_id = " + library + ";" +
           expect("NOT EXISTS (SELECT 1 FROM workspace_library_permissions)"),
       ""},
      {"unknown workspace kind", workspace_named("Club", "club"), "zevir_workspaces_kind"},
      {"workspace role admin",
       "INSERT INTO workspace_members (workspace_id, space_id, member_id, role) VALUES (" + workspace + ", " S1 ", " + bob +
           ", 'admin')",
       "workspace_members_role"},
      {"unknown permission level",
       "INSERT INTO workspace_library_permissions (workspace_id, space_id, library_id, permission) VALUES (" + workspace + ", " S1
       ", " + library + ", 'own')",
       "workspace_library_permissions_level"},
      {"workspace names differing in case", workspace_named("family", "team"), ""},
      {"two workspaces of one name", workspace_named("Family", "team"), "zevir_workspaces_space_id_name_key"},
  });
}

TEST(ConstraintCases, EditingCompositionsAndGeneration) {
  const std::string seed = kBase +
      "INSERT INTO zevir_edit_documents (document_id, space_id, asset_id, source_blob_hash, engine, engine_build, operations)"
      " VALUES ('0d100000-0000-4000-8000-000000000001', " S1 ", " A1 ", " HA ", 'rezederu', '1', '[]');"
      "INSERT INTO zevir_edit_revisions (document_id, revision, operations) VALUES ('0d100000-0000-4000-8000-000000000001', 1, '[]');"
      "INSERT INTO zevir_edit_branches (branch_id, document_id, name, source_blob_hash, head_revision, fork_revision, is_active)"
      " VALUES ('0d200000-0000-4000-8000-000000000001', '0d100000-0000-4000-8000-000000000001', 'main', " HA ", 1, 1, true);"
      "INSERT INTO zevir_edit_snapshots (snapshot_id, space_id, document_id, revision, source_blob_hash, name) VALUES"
      " ('0d300000-0000-4000-8000-000000000001', " S1 ", '0d100000-0000-4000-8000-000000000001', 1, " HA ", 'first');";
  const std::string document = "'0d100000-0000-4000-8000-000000000001'";
  auto artifact = [&](const std::string& id, const std::string& mime, const std::string& recipe) {
    return "INSERT INTO zevir_edit_artifacts (artifact_id, space_id, document_id, asset_id, source_blob_hash, output_blob_hash,"
           " recipe_hash, revision, artifact_kind, mime_type, width, height, cache_path, byte_length) VALUES (" + id + ", " S1
           ", " + document + ", " A1 ", " HA ", " HB ", " + recipe + ", 1, 'export', '" + mime + "', 10, 10, 'c', 1)";
  };
  auto preset = [](const std::string& name, const std::string& operations, const std::string& metadata) {
    return "INSERT INTO zevir_edit_presets (preset_id, space_id, name, engine, engine_build, operations, metadata) VALUES (" NEW_ID
           ", " S1 ", " + name + ", 'rezederu', '1', '" + operations + "', '" + metadata + "')";
  };
  auto task = [](const std::string& mode, const std::string& mask, const std::string& count, const std::string& attempts) {
    return "INSERT INTO zevir_generation_tasks (task_id, space_id, asset_id, source_blob_hash, input_recipe_hash, mask_blob_hash,"
           " mode, model_profile, candidate_count, max_attempts, request) VALUES (" NEW_ID ", " S1 ", " A1 ", " HA ", " HE ", " +
           mask + ", '" + mode + "', 'fill', " + count + ", " + attempts + ", '{}')";
  };
  auto depth = [](const std::string& target, const std::string& strength, const std::string& mask, const std::string& state) {
    return "INSERT INTO zevir_depth_derivations (space_id, asset_id, source_blob_hash, parent_depth_blob_hash, mask_blob_hash,"
           " output_depth_blob_hash, target_depth, strength, width, height, content_path, state) VALUES (" S1 ", " A1 ", " HA ", " HB
           ", " + mask + ", " HC ", " + target + ", " + strength + ", 10, 10, 'd', '" + state + "')";
  };
  run_constraint_cases(seed, {
      {"second document for an asset and engine",
       "INSERT INTO zevir_edit_documents (document_id, space_id, asset_id, source_blob_hash, engine, engine_build, operations)"
       " VALUES (" NEW_ID ", " S1 ", " A1 ", " HA ", 'rezederu', '2', '[]')",
       "zevir_edit_documents_space_id_asset_id_engine_key"},
      {"document of another engine",
       "INSERT INTO zevir_edit_documents (document_id, space_id, asset_id, source_blob_hash, engine, engine_build, operations)"
       " VALUES (" NEW_ID ", " S1 ", " A2 ", " HB ", 'other', '1', '[]')",
       "!23514"},
      {"document at revision 0", "UPDATE zevir_edit_documents SET revision = 0", ""},
      {"revision numbered 0", "INSERT INTO zevir_edit_revisions (document_id, revision, operations) VALUES (" + document + ", 0, '[]')",
       "!23514"},
      {"branch whose head has no revision",
       "INSERT INTO zevir_edit_branches (branch_id, document_id, name, source_blob_hash, head_revision, fork_revision) VALUES (" NEW_ID
       ", " + document + ", 'alt', " HA ", 7, 1)",
       "zevir_edit_branches_document_id_head_revision_fkey"},
      {"deleting a branch's head revision", "DELETE FROM zevir_edit_revisions WHERE revision = 1", "!23503"},
      {"deleting a revision removes its snapshots",
       "INSERT INTO zevir_edit_revisions (document_id, revision, operations) VALUES (" + document + ", 2, '[]');"
       "INSERT INTO zevir_edit_snapshots (snapshot_id, space_id, document_id, revision, source_blob_hash, name) VALUES (" NEW_ID ", " S1
       ", " + document + ", 2, " HA ", 'second'); DELETE FROM zevir_edit_revisions WHERE revision = 2;" +
           expect("NOT EXISTS (SELECT 1 FROM zevir_edit_snapshots WHERE revision = 2)"),
       ""},
      {"second active branch",
       "INSERT INTO zevir_edit_branches (branch_id, document_id, name, source_blob_hash, head_revision, fork_revision, is_active)"
       " VALUES (" NEW_ID ", " + document + ", 'alt', " HA ", 1, 1, true)",
       "zevir_edit_branches_active_idx"},
      {"artifact of image/webp", artifact(NEW_ID, "image/webp", HE), "zevir_edit_artifacts_mime_type_check"},
      {"artifact of image/x-adobe-dng", artifact(NEW_ID, "image/x-adobe-dng", HE), ""},
      {"artifact of image/avif with an upper-case recipe hash", artifact(NEW_ID, "image/avif", "repeat('E', 64)"), ""},
      {"two artifacts of one recipe", artifact(NEW_ID, "image/png", HE) + ";" + artifact(NEW_ID2, "image/png", HE), ""},
      {"preset name of blanks", preset("'   '", "[]", "{}"), "zevir_edit_presets_name_check"},
      {"preset name of 120 three-byte characters", preset("repeat('€', 120)", "[]", "{}"), ""},
      {"preset name of 121 characters", preset("repeat('p', 121)", "[]", "{}"), "zevir_edit_presets_name_check"},
      {"preset operations as an object", preset("'p'", "{}", "{}"), "zevir_edit_presets_operations_check"},
      {"preset metadata as an array", preset("'p'", "[]", "[]"), "zevir_edit_presets_metadata_object_check"},
      {"composition of a plain stack",
       "INSERT INTO zevir_compositions (composition_id, space_id, primary_asset_id, kind, document) VALUES (" NEW_ID ", " S1 ", " A1
       ", 'stack', '{}')",
       "!23514"},
      {"inpaint task without a mask", task("inpaint", "NULL", "4", "3"), "zevir_generation_task_mask_check"},
      {"replace task without a mask", task("replace", "NULL", "4", "3"), "zevir_generation_task_mask_check"},
      {"outpaint task without a mask", task("outpaint", "NULL", "4", "3"), ""},
      {"task of 0 candidates", task("outpaint", "NULL", "0", "3"), "!23514"},
      {"task of 9 candidates", task("outpaint", "NULL", "9", "3"), "!23514"},
      {"task of 4 attempts", task("outpaint", "NULL", "4", "4"), "!23514"},
      {"task of 0 attempts", task("outpaint", "NULL", "4", "0"), "!23514"},
      {"task at attempt 4", task("outpaint", "NULL", "4", "3") + "; UPDATE zevir_generation_tasks SET attempt = 4", "!23514"},
      {"depth target slightly above 1", depth("1.0001", "0.5", HE, "pending"), "!23514"},
      {"depth strength slightly above 1", depth("0.5", "1.0001", HE, "pending"), "!23514"},
      {"depth mask in upper case", depth("0.5", "0.5", "repeat('E', 64)", "pending"), "!23514"},
      {"depth bounds 0 and 1", depth("0", "1", HE, "collected"), ""},
      {"deleting an asset removes its editing rows",
       artifact(NEW_ID, "image/png", HE) + ";" + task("outpaint", "NULL", "4", "3") + ";" + depth("0", "1", HE, "pending") +
           "; INSERT INTO zevir_compositions (composition_id, space_id, primary_asset_id, kind, document) VALUES (" NEW_ID2 ", " S1
           ", " A1 ", 'panorama', '{}'); DELETE FROM assets WHERE asset_id = " A1 ";" +
           expect("NOT EXISTS (SELECT 1 FROM zevir_edit_documents) AND NOT EXISTS (SELECT 1 FROM zevir_edit_revisions) AND NOT"
                  " EXISTS (SELECT 1 FROM zevir_edit_branches) AND NOT EXISTS (SELECT 1 FROM zevir_edit_snapshots) AND NOT EXISTS"
                  " (SELECT 1 FROM zevir_edit_artifacts) AND NOT EXISTS (SELECT 1 FROM zevir_compositions) AND NOT EXISTS (SELECT"
                  " 1 FROM zevir_generation_tasks) AND NOT EXISTS (SELECT 1 FROM zevir_depth_derivations)"),
       ""},
  });
}

TEST(ConstraintCases, JobQueue) {
  const std::string seed = kBase +
      "INSERT INTO jobs (job_id, space_id, kind, deduplication_key, payload) VALUES ('0b100000-0000-4000-8000-000000000001', " S1
      ", 'hash_asset', 'k', '{}');";
  const std::string job = "'0b100000-0000-4000-8000-000000000001'";
  auto insert = [](const std::string& id, const std::string& kind, const std::string& state) {
    return "INSERT INTO jobs (job_id, space_id, kind, state, deduplication_key, payload, lease_owner, lease_expires_at) VALUES (" +
           id + ", " S1 ", '" + kind + "', '" + state + "', 'k', '{}', " NEW_ID2 ", now())";
  };
  run_constraint_cases(seed, {
      {"second active job of one key", insert(NEW_ID, "hash_asset", "running"), "jobs_active_dedup_idx"},
      {"finished job of one key", insert(NEW_ID, "hash_asset", "succeeded"), ""},
      {"paused job of one key", insert(NEW_ID, "hash_asset", "paused"), ""},
      {"active job of another kind", insert(NEW_ID, "analyze_ocr_asset", "queued"), ""},
      {"unknown kind", insert(NEW_ID, "make_coffee", "queued"), "jobs_kind"},
      {"unknown state", "UPDATE jobs SET state = 'waiting' WHERE job_id = " + job, "jobs_state"},
      {"running without a lease", "UPDATE jobs SET state = 'running' WHERE job_id = " + job, "jobs_running_has_lease"},
      {"pause request while queued", "UPDATE jobs SET pause_requested = true WHERE job_id = " + job, "jobs_pause_request_state"},
      {"pause request while running",
       "UPDATE jobs SET state = 'running', lease_owner = " NEW_ID2 ", lease_expires_at = now(), pause_requested = true"
       " WHERE job_id = " + job,
       ""},
      {"progress beyond the total", "UPDATE jobs SET progress_completed = 3, progress_total = 2 WHERE job_id = " + job,
       "jobs_progress_nonnegative"},
      {"negative attempts", "UPDATE jobs SET attempt_count = -1 WHERE job_id = " + job, "jobs_attempt_count_nonnegative"},
  });
}

}  // namespace
}  // namespace ambrisa::schematest
