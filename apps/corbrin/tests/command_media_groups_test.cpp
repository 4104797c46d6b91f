// Media pairs, sidecars and media groups through the server's command
// endpoint over a real catalog: the listings (every pair kind, RAW+JPEG
// included), the confirmation of an observation and its refusals, and the
// cards of a group's two members.
#include <gtest/gtest.h>

#include <set>

#include "command_fixture.hpp"

namespace corbrin {
namespace {

using ambrisa::platform::Uuid;

// Seeds pairs in a fixed order: make_asset creates the file row, hashed_path gives it a content
// hash, and observe copies the hashes of both files into the observation. An observation made
// before hashed_path would record no hashes for its files.
class MediaGroups : public testing::CommandTest {
 protected:
  // The asset's file path, now holding the asset's original content.
  std::string hashed_path(const Uuid& asset) {
    // Joins from the asset through its source row to the file and returns the path from the same
    // statement. The caller reads the first row, which relies on make_asset having given the asset
    // exactly one file.
    auto rows = sql(
        "UPDATE library_files file SET blob_hash = asset.original_blob_hash FROM asset_sources source, assets asset "
        "WHERE source.asset_id = $1 AND asset.asset_id = source.asset_id AND file.library_id = source.library_id AND "
        "file.relative_path = source.relative_path RETURNING file.relative_path",
        {asset});
    // Covers all files hashed so far, not just this asset's, so from the second call on it meets
    // versions already recorded; the conflict clause skips those.
    sql("INSERT INTO library_file_versions (library_id, relative_path, blob_hash) SELECT library_id, relative_path, "
        "blob_hash FROM library_files WHERE blob_hash IS NOT NULL ON CONFLICT DO NOTHING");
    const ambrisa::db::Row row = rows[0];
    return row.get<std::string>("relative_path").value_or("");
  }

  // A current candidate observation of two assets' files, keyed by `digest`.
  void observe(const Uuid& library, const std::string& kind, const Uuid& primary, const Uuid& companion,
               const std::string& digest) {
    // Paths and hashes are read from the file rows, so the observation matches the files as they
    // are now and goes stale if a hash changes later. An asset without a source row would insert
    // nothing and raise no error. The evidence has its keys out of alphabetical order; the test
    // compares it as JSON, where key order does not matter.
    sql("INSERT INTO media_pair_observations (library_id, primary_relative_path, companion_relative_path, pair_kind, "
        "primary_blob_hash, companion_blob_hash, parser_version, evidence_digest, evidence, observation_state) "
        "SELECT $1, p.relative_path, c.relative_path, $2, p.blob_hash, c.blob_hash, '1', $5, '{\"z\":1,\"a\":2}', "
        "'candidate' FROM asset_sources ps JOIN library_files p ON p.library_id = ps.library_id AND p.relative_path = "
        "ps.relative_path, asset_sources cs JOIN library_files c ON c.library_id = cs.library_id AND c.relative_path = "
        "cs.relative_path WHERE ps.asset_id = $3 AND cs.asset_id = $4",
        {library, kind, primary, companion, digest});
  }

  // Names an observation by library, both paths, kind and digest. Tests change or erase one part
  // at a time to provoke refusals.
  nlohmann::json confirmation(const Uuid& library, const std::string& primary_path, const std::string& companion_path,
                              const std::string& kind, const std::string& digest) {
    return {{"libraryId", library.to_string()},
            {"primaryRelativePath", primary_path},
            {"companionRelativePath", companion_path},
            {"pairKind", kind},
            {"evidenceDigest", digest}};
  }
};

// One long scenario whose steps build on each other: list, confirm, refuse, list again, then
// change the assets and files. Later counts depend on exactly two confirmations having succeeded.
TEST_F(MediaGroups, ListingsConfirmationAndGroupCards) {
  // A space without sources lists nothing.
  for (const char* listing : {"media_pair_observations", "sidecar_observations", "media_groups"}) {
    EXPECT_EQ(call(listing, nlohmann::json::object()), nlohmann::json::array()) << listing;
  }

  const Uuid source = make_source(scratch_);
  const Uuid still = make_asset(source, {.media_kind = "image"});
  const Uuid motion = make_asset(source, {.media_kind = "video"});
  const Uuid jpeg = make_asset(source, {.media_kind = "image"});
  const Uuid raw = make_asset(source, {.media_kind = "raw_image"});
  const Uuid clip = make_asset(source, {.media_kind = "video"});
  // All five files need their hashes before the first observe below.
  const std::string still_path = hashed_path(still);
  const std::string motion_path = hashed_path(motion);
  const std::string jpeg_path = hashed_path(jpeg);
  const std::string raw_path = hashed_path(raw);
  const std::string clip_path = hashed_path(clip);
  // Three distinct digests of 64 characters tell the observations apart. The parentheses matter:
  // with braces, 64 and 'a' would become the string's two characters.
  const std::string live(64, 'a');
  const std::string raw_pair(64, 'b');
  const std::string wrong_kinds(64, 'c');
  observe(source, "live_zevir", still, motion, live);
  observe(source, "raw_jpeg", jpeg, raw, raw_pair);
  // Pairs the still with a video under the RAW+JPEG kind. The listing still shows it, but
  // confirming it must fail.
  observe(source, "raw_jpeg", jpeg, clip, wrong_kinds);

  // The server has no RAW+JPEG grouping setting: RAW+JPEG pairs are listed.
  auto observations = call("media_pair_observations", nlohmann::json::object());
  ASSERT_EQ(observations.size(), 3u);
  // A multiset, because raw_jpeg must be counted twice and the order of the listing is not being
  // tested here.
  std::multiset<std::string> kinds;
  for (const auto& one : observations) {
    kinds.insert(one["pairKind"].get<std::string>());
    EXPECT_EQ(one["observationState"], "candidate");
    EXPECT_EQ(one["sourcesAvailable"], true);
    EXPECT_EQ(one["libraryId"], source.to_string());
    EXPECT_EQ(one["evidence"], (nlohmann::json{{"a", 2}, {"z", 1}}));
  }
  EXPECT_EQ(kinds, (std::multiset<std::string>{"live_zevir", "raw_jpeg", "raw_jpeg"}));

  const auto confirm = confirmation(source, still_path, motion_path, "live_zevir", live);
  auto group = call("confirm_media_pair_group", confirm);
  EXPECT_EQ(group["primaryAssetId"], still.to_string());
  EXPECT_EQ(group["companionAssetId"], motion.to_string());
  EXPECT_EQ(group["groupKind"], "live_zevir");
  EXPECT_EQ(group["pairObservationDigest"], live);
  EXPECT_EQ(group["spaceId"], space().to_string());
  // Confirming the same observation again keeps the group and its identifier.
  EXPECT_EQ(call("confirm_media_pair_group", confirm)["groupId"], group["groupId"]);
  // Confirmed second, so this group must come after the live_zevir one when groups are listed.
  auto raw_group = call("confirm_media_pair_group", confirmation(source, jpeg_path, raw_path, "raw_jpeg", raw_pair));
  EXPECT_EQ(raw_group["companionAssetId"], raw.to_string());

  // Argument faults are the caller's (400, nothing read); every refusal of
  // the catalog, the pair kind's included, is a catalog failure.
  struct Refusal {
    std::string operation;
    nlohmann::json input;
    long status;
    std::string code;
    std::string message;
  };
  // Both faulty inputs start from the confirmation that has just succeeded, so the missing library
  // or the numeric digest is the only possible reason for refusal.
  nlohmann::json no_library = confirm;
  no_library.erase("libraryId");
  nlohmann::json no_digest = confirm;
  no_digest["evidenceDigest"] = 7;
  // Kinds are matched exactly, so Live_Zevir is refused although live_zevir works. The next row
  // has the right paths and kind but the digest of another observation, which must not be enough.
  // For groupId, null is reported like a missing argument, a malformed id as a bad UUID, and a
  // well-formed unknown id only fails in the catalog.
  const Refusal refusals[] = {
      {"confirm_media_pair_group", no_library, 400, "invalid_request", "libraryId is required"},
      {"confirm_media_pair_group", no_digest, 400, "invalid_request", "evidenceDigest must be a string"},
      {"confirm_media_pair_group", confirmation(source, still_path, motion_path, "Live_Zevir", live), 500,
       "catalog_error", "catalog operation failed"},
      {"confirm_media_pair_group", confirmation(source, still_path, motion_path, "live_zevir", wrong_kinds), 500,
       "catalog_error", "catalog operation failed"},
      // A RAW+JPEG observation whose companion is a video.
      {"confirm_media_pair_group", confirmation(source, jpeg_path, clip_path, "raw_jpeg", wrong_kinds), 500,
       "catalog_error", "catalog operation failed"},
      {"media_group_assets", {{"groupId", nullptr}}, 400, "invalid_request", "groupId is required"},
      {"media_group_assets", {{"groupId", "nope"}}, 400, "invalid_request", "groupId must be a UUID"},
      {"media_group_assets", {{"groupId", Uuid::random_v4().to_string()}}, 500, "catalog_error",
       "catalog operation failed"},
  };
  for (const Refusal& one : refusals) {
    SCOPED_TRACE(one.operation + " " + one.input.dump());
    auto reply = reply_of(one.operation, one.input, one.status);
    EXPECT_EQ(reply["error"]["code"], one.code);
    EXPECT_EQ(reply["error"]["message"], one.message);
  }
  // Two groups for three successful confirmations: the repeated one added none, nor did any
  // refusal. A null count would read as -1 and fail.
  EXPECT_EQ(sql("SELECT count(*) AS n FROM media_groups")[0].get<std::int64_t>("n").value_or(-1), 2);

  // Confirmed observations read as such; both kinds of group are listed, oldest first.
  for (const auto& one : call("media_pair_observations", nlohmann::json::object())) {
    // The only observation left as a candidate is the one whose confirmation was refused.
    const bool confirmed = one["evidenceDigest"] != wrong_kinds;
    EXPECT_EQ(one["observationState"], confirmed ? "confirmed" : "candidate") << one.dump();
  }
  auto groups = call("media_groups", nlohmann::json::object());
  // ASSERT stops the test here on a wrong count, before the groups are read by index.
  ASSERT_EQ(groups.size(), 2u);
  EXPECT_EQ(groups[0]["groupId"], group["groupId"]);
  EXPECT_EQ(groups[1]["groupKind"], "raw_jpeg");

  // A trashed companion still comes back, after the primary.
  sql("UPDATE assets SET trashed_at = now() WHERE asset_id = $1", {motion});
  auto cards = call("media_group_assets", {{"groupId", group["groupId"]}});
  ASSERT_EQ(cards.size(), 2u);
  EXPECT_EQ(cards[0]["identity"]["asset_id"], still.to_string());
  EXPECT_EQ(cards[1]["identity"]["asset_id"], motion.to_string());
  EXPECT_EQ(cards[1]["isTrashed"], true);

  // A missing file keeps its observation, no longer available; a file
  // rescanned with other content drops it.
  sql("UPDATE library_files SET state = 'missing' WHERE relative_path = $1", {motion_path});
  // The new hash is registered as a blob before the file row takes it. With it, the clip no longer
  // has the content recorded in the wrong_kinds observation, so that one leaves the listing.
  sql("INSERT INTO blobs (blob_hash) VALUES (repeat('d', 64))");
  sql("UPDATE library_files SET blob_hash = repeat('d', 64) WHERE relative_path = $1", {clip_path});
  auto after = call("media_pair_observations", nlohmann::json::object());
  // Three observations minus the stale one. The live pair stays but is unavailable, since its
  // motion file is missing; the remaining raw_jpeg pair is untouched and still available.
  ASSERT_EQ(after.size(), 2u);
  for (const auto& one : after) {
    EXPECT_EQ(one["sourcesAvailable"], one["pairKind"] == "raw_jpeg") << one.dump();
  }
}

// Compares three primaries: one unchanged, one whose content no longer matches its sidecar, and
// one whose file is missing. A fourth, superseded sidecar must not be listed.
TEST_F(MediaGroups, SidecarObservationsNameTheirPrimary) {
  const Uuid source = make_source(scratch_);
  const Uuid matched = make_asset(source);
  const Uuid changed = make_asset(source);
  const Uuid gone = make_asset(source, {.file_state = "missing"});
  const std::string matched_path = hashed_path(matched);
  const std::string changed_path = hashed_path(changed);
  const std::string gone_path = hashed_path(gone);
  // The e hash is the content of every sidecar here; the f hash is the older content of the
  // changed primary.
  sql("INSERT INTO blobs (blob_hash) VALUES (repeat('e', 64)), (repeat('f', 64))");
  // The second primary was rewritten after its sidecar was read.
  sql("INSERT INTO library_file_versions (library_id, relative_path, blob_hash) VALUES ($1, $2, repeat('f', 64))",
      {source, changed_path});
  // primary_hash_sql is pasted into the statement as SQL, not bound as a value, because it may be
  // a subquery. It must therefore be text written in this test. The suffix keeps two sidecars of
  // one primary at different paths.
  const auto sidecar = [&](const std::string& primary_path, const std::string& primary_hash_sql, bool current,
                           const std::string& suffix) {
    sql("INSERT INTO sidecar_observations (library_id, relative_path, blob_hash, parser_version, primary_relative_path, "
        "sidecar_kind, observed_byte_length, observed_modified_unix_nanos, result_payload_sha256, observation_state, "
        "is_current, metadata, primary_source_relative_path, primary_blob_hash) VALUES ($1, $2, repeat('e', 64), $5, $3, "
        "'xmp', 6, 7, repeat('b', 64), 'observed', $4, '{\"rating\":3}', $3, " +
            primary_hash_sql + ")",
        {source, primary_path + suffix, primary_path, current, current ? std::string("1") : std::string("0")});
  };
  // The $1 and $3 here are the lambda's own parameters, library and primary path. Renumbering the
  // insert's parameters means changing this text too.
  const std::string current_hash = "(SELECT blob_hash FROM library_files WHERE library_id = $1 AND relative_path = $3)";
  sidecar(matched_path, current_hash, true, ".xmp");
  sidecar(matched_path, current_hash, false, ".old.xmp");
  // Records the older f hash, while the file row still holds the asset's original hash. That
  // mismatch is what makes the primary count as changed.
  sidecar(changed_path, "repeat('f', 64)", true, ".xmp");
  sidecar(gone_path, current_hash, true, ".xmp");

  auto listed = call("sidecar_observations", nlohmann::json::object());
  ASSERT_EQ(listed.size(), 3u);  // by path; the earlier, no longer current one is left out
  struct Expected {
    std::string path;
    nlohmann::json primary;
    bool available;
  };
  // A changed primary loses both its asset id and its availability, whereas a missing file still
  // names its asset and is only unavailable. Assets are numbered as created, so the paths run
  // photos/0.jpg.xmp, photos/1.jpg.xmp, photos/2.jpg.xmp, which is the listing's order.
  const Expected expected[] = {
      {matched_path + ".xmp", matched.to_string(), true},
      {changed_path + ".xmp", nullptr, false},
      {gone_path + ".xmp", gone.to_string(), false},
  };
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(listed[i].dump());
    EXPECT_EQ(listed[i]["relativePath"], expected[i].path);
    EXPECT_EQ(listed[i]["primaryAssetId"], expected[i].primary);
    EXPECT_EQ(listed[i]["sourceAvailable"], expected[i].available);
    EXPECT_EQ(listed[i]["isCurrent"], true);
    EXPECT_EQ(listed[i]["metadata"], (nlohmann::json{{"rating", 3}}));
    EXPECT_EQ(listed[i]["libraryId"], source.to_string());
  }
}

}  // namespace
}  // namespace corbrin
