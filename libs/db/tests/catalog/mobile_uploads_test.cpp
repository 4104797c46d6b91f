// Phone uploads against a real catalog: chunk advances, the commit with its
// replay, Live Zevir motion resources, and the intelligence guards.
#include "ambrisa/db/catalog/mobile_uploads.hpp"

#include "catalog_fixture.hpp"

namespace ambrisa::db::catalog::testing {
namespace {

// The defaults describe an image of 1000 bytes of which nothing has arrived. Tests override single
// fields with designated initializers, which must follow the order of declaration, so moving a
// field here can break the calls below.
struct UploadSpec {
  std::string state = "receiving";
  std::int64_t byte_length = 1000;
  std::int64_t next_offset = 0;
  std::string media_kind = "image";
  std::string resource_role = "primary_original";
  // Set for a motion resource, where it holds the client asset id of the still it belongs to.
  std::optional<Uuid> parent{};
  std::optional<Uuid> client_asset_id{};
  std::string blob_seed{};  // the bytes' hash is sha256 of this text; fresh when empty
};

// Every test gets one space, one paired device and one source. The member called library holds the
// id of that source, whose root is /backups, and published files are placed under it.
class MobileUploadsTest : public CatalogTest {
 protected:
  void SetUp() override {
    space = make_space();
    library = make_source(space, "/backups");
    device = make_device(space, "phone");
  }

  // Inserts only the session row; no bytes are sent or stored. Setting next_offset to 1000 is
  // therefore enough to stand for an upload that has fully arrived.
  Uuid upload(const UploadSpec& spec = {}) {
    const Uuid id = Uuid::random_v4();
    // The seed decides the content hash. Falling back to the new id gives every upload different
    // bytes, while a shared seed makes two rows claim the same content.
    const std::string seed = spec.blob_seed.empty() ? id.to_string() : spec.blob_seed;
    sql("INSERT INTO mobile_sync_uploads (upload_id, space_id, device_id, idempotency_key, client_asset_id, "
        "source_blob_hash, byte_length, media_kind, file_name, content_type, captured_at, modified_at, chunk_bytes, "
        "temp_relative_path, next_offset, state, resource_role, parent_client_asset_id) VALUES ($1, $2, $3, $4, $5, "
        "encode(sha256($6::bytea), 'hex'), $7, $8, 'IMG_1.JPG', $9, '2024-05-01 10:00:00+00', now(), 262144, "
        "$10, $11, $12, $13, $14)",
        {id, space, device, "create-" + id.to_string(), spec.client_asset_id.value_or(Uuid::random_v4()), seed,
         spec.byte_length, spec.media_kind, spec.media_kind == "video" ? "video/quicktime" : "image/jpeg",
         "staging/" + id.to_string(), spec.next_offset, spec.state, spec.resource_role, spec.parent});
    return id;
  }

  std::int64_t revision_of(const Uuid& id) {
    // The alias gives the value the column name that PostgreSQL gives a plain count(*), so the
    // count helper can read a revision as well.
    return count("SELECT revision AS count FROM mobile_sync_uploads WHERE upload_id = $1", {id});
  }

  // Builds parameters that should be accepted. The revision is read at the moment of the call, so
  // parameters made before the upload changes go stale. Passing std::nullopt as the path stands
  // for a commit without a published file.
  UploadCommitParams commit_params(const Uuid& id, std::optional<std::string> path = std::string("phone/IMG_1.JPG")) {
    UploadCommitParams params{.commit_idempotency_key = "commit-" + id.to_string(),
                              .upload_id = id,
                              .space_id = space,
                              .device_id = device,
                              .expected_revision = revision_of(id),
                              .published = std::nullopt};
    if (path) params.published = PublishedOriginal{*path, library, 1'700'000'000'000'000'000};
    return params;
  }

  // Every row the commit may write, so a replay can be shown to write nothing.
  std::int64_t written_rows() {
    // Row counts alone would miss an update in place, so the revisions of all uploads are added
    // in. The sum of a bigint column is numeric in PostgreSQL, hence the cast back.
    return count("SELECT (SELECT count(*) FROM assets) + (SELECT count(*) FROM library_files) + (SELECT count(*) FROM "
                 "jobs) + (SELECT count(*) FROM mobile_asset_identity_mappings) + (SELECT count(*) FROM "
                 "mobile_asset_resources) + (SELECT count(*) FROM media_groups) + (SELECT sum(revision)::bigint FROM "
                 "mobile_sync_uploads) AS count");
  }

  Uuid space, library, device;
};

TEST_F(MobileUploadsTest, ChunkAdvances) {
  struct Case {
    const char* name;
    std::string state;
    std::int64_t next_offset;    // stored
    std::int64_t offset;         // sent
    std::int64_t bytes;
    std::int64_t revision_delta; // sent revision minus stored
    const char* error;           // nullptr: accepted
    bool complete = false;
  };
  // The stored length is 1000 in every case. From offset 600, 400 bytes end exactly at 1000 and
  // complete the upload, while 401 would reach 1001 and are refused. Negative numbers are rejected
  // as invalid values, but a chunk of 0 bytes gets the same answer as a mismatch with the stored
  // state.
  const Case cases[] = {
      {"a middle chunk", "receiving", 0, 0, 400, 0, nullptr},
      {"0 bytes", "receiving", 0, 0, 0, 0, "mobile upload offset or revision does not match resumable state"},
      {"exactly to the end", "receiving", 600, 600, 400, 0, nullptr, true},
      {"one byte past the end", "receiving", 600, 600, 401, 0,
       "mobile upload offset or revision does not match resumable state"},
      {"another offset", "receiving", 600, 500, 100, 0, "mobile upload offset or revision does not match resumable state"},
      {"a stale revision", "receiving", 600, 600, 100, -1,
       "mobile upload offset or revision does not match resumable state"},
      {"blob already available", "blob_available", 0, 0, 100, 0,
       "mobile upload offset or revision does not match resumable state"},
      {"failed upload", "failed", 0, 0, 100, 0, "mobile upload offset or revision does not match resumable state"},
      {"negative offset", "receiving", 0, -1, 100, 0, "mobile upload manifest or state value is invalid"},
      {"negative bytes", "receiving", 0, 0, -1, 0, "mobile upload manifest or state value is invalid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Uuid id = upload({.state = c.state, .next_offset = c.next_offset});
    const std::int64_t stored = revision_of(id);
    auto receipt = advance_mobile_upload(pool(), id, space, device, c.offset, c.bytes, stored + c.revision_delta);
    if (c.error) {
      ASSERT_FALSE(receipt.has_value());
      EXPECT_EQ(receipt.error().message(), c.error);
      // A refused chunk must not move the revision, or the client's next correct chunk would be
      // taken as stale.
      EXPECT_EQ(revision_of(id), stored);
      continue;
    }
    ASSERT_TRUE(receipt.has_value()) << receipt.error().message();
    EXPECT_EQ(receipt->accepted_offset, c.offset);
    EXPECT_EQ(receipt->accepted_bytes, c.bytes);
    EXPECT_EQ(receipt->next_offset, c.offset + c.bytes);
    EXPECT_EQ(receipt->revision, stored + 1);
    EXPECT_EQ(receipt->complete, c.complete);
    // The same chunk sent again meets the moved offset and revision.
    EXPECT_FALSE(advance_mobile_upload(pool(), id, space, device, c.offset, c.bytes, stored).has_value());
  }
  // Another device cannot see or advance the upload.
  const Uuid id = upload();
  auto missing = fetch_mobile_upload(pool(), space, make_device(space, "other"), id);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "mobile upload session was not found for this device");
}

TEST_F(MobileUploadsTest, DecodedFlagsFollowTheState) {
  auto available = fetch_mobile_upload(pool(), space, device, upload({.state = "blob_available", .next_offset = 1000}));
  ASSERT_TRUE(available.has_value()) << available.error().message();
  EXPECT_TRUE(available->blob_already_available);
  EXPECT_FALSE(available->asset_already_committed);
  // Both uploads stand at offset 1000. Only the state differs, so a full offset by itself does not
  // mark the blob as available.
  auto receiving = fetch_mobile_upload(pool(), space, device, upload({.next_offset = 1000}));
  ASSERT_TRUE(receiving.has_value());
  EXPECT_FALSE(receiving->blob_already_available);
  EXPECT_EQ(receiving->chunk_bytes, 262144);
  EXPECT_EQ(receiving->file_name, "IMG_1.JPG");
  // Media kinds are matched exactly, so a capital letter makes the name unknown.
  EXPECT_FALSE(parse_upload_media_kind("Image").has_value());
  EXPECT_EQ(parse_upload_media_kind("raw_image").value(), platform::MediaKind::RawImage);
}

TEST_F(MobileUploadsTest, CommitWritesTheLibraryRowsAndAReplayChangesNothing) {
  const Uuid id = upload({.next_offset = 1000});
  auto receipt = commit_mobile_upload(pool(), commit_params(id));
  ASSERT_TRUE(receipt.has_value()) << receipt.error().message();
  EXPECT_TRUE(receipt->asset_created);
  // No asset had these bytes before, so the client's id becomes the canonical id and nothing had
  // to be mapped to another one.
  EXPECT_FALSE(receipt->identity_mapped);
  // A plain image has no motion part to wait for and counts as complete at once.
  EXPECT_TRUE(receipt->live_zevir_complete);
  EXPECT_EQ(receipt->canonical_asset_id, receipt->client_asset_id);
  EXPECT_EQ(receipt->resource_asset_id, receipt->client_asset_id);
  EXPECT_EQ(count("SELECT count(*) FROM library_files WHERE library_id = $1 AND state = 'hashed'", {library}), 1);
  EXPECT_EQ(count("SELECT count(*) FROM asset_sources WHERE asset_id = $1", {receipt->client_asset_id}), 1);
  auto job = sql("SELECT deduplication_key, payload FROM jobs WHERE kind = 'extract_metadata'");
  ASSERT_EQ(job.size(), 1u);
  // The key is built from the source and the relative path, so a second metadata job for the same
  // file would collide with this one.
  EXPECT_EQ(job[0].get<std::string>("deduplication_key").value(),
            "library:" + library.to_string() + ":metadata:phone/IMG_1.JPG");
  // The job carries the full path, made from the source root /backups and the published relative
  // path.
  EXPECT_EQ(nlohmann::json::parse(job[0].get<Json>("payload")->text)["path"], "/backups/phone/IMG_1.JPG");
  EXPECT_EQ(fetch_mobile_upload(pool(), space, device, id).value().state, "committed");

  const std::int64_t before = written_rows();
  // The replay differs in path, key and revision on purpose. Once an upload is committed these no
  // longer matter: the first receipt comes back, and the new path is not recorded.
  auto params = commit_params(id, std::string("elsewhere/other.jpg"));
  params.commit_idempotency_key = "another key";
  params.expected_revision = 1;
  auto replay = commit_mobile_upload(pool(), params);
  ASSERT_TRUE(replay.has_value()) << replay.error().message();
  EXPECT_EQ(replay->commit_id, receipt->commit_id);
  EXPECT_EQ(replay->canonical_asset_id, receipt->canonical_asset_id);
  // The flag still tells what the first commit did, although the replay itself created nothing.
  EXPECT_EQ(replay->asset_created, true);
  EXPECT_EQ(written_rows(), before);
}

TEST_F(MobileUploadsTest, AConflictingIdentityMappingFailsTheCommit) {
  const Uuid client = Uuid::random_v4();
  const Uuid other_asset = make_asset(space, library);
  // The client's id is already tied to another asset with other bytes, while the upload below gets
  // a fresh hash. Committing it would give one client id two identities.
  sql("INSERT INTO mobile_asset_identity_mappings (space_id, device_id, client_asset_id, canonical_asset_id, "
      "source_blob_hash) VALUES ($1, $2, $3, $4, $5)",
      {space, device, client, other_asset, blob_of(other_asset)});
  const Uuid id = upload({.next_offset = 1000, .client_asset_id = client});
  const std::int64_t revision = revision_of(id);
  auto receipt = commit_mobile_upload(pool(), commit_params(id));
  ASSERT_FALSE(receipt.has_value());
  EXPECT_EQ(receipt.error().message(), "mobile Asset UUID conflicts with an existing canonical identity");
  // The failure has to undo the whole commit: state and revision are as before, and no asset was
  // left under the client's id.
  EXPECT_EQ(fetch_mobile_upload(pool(), space, device, id).value().state, "receiving");
  EXPECT_EQ(revision_of(id), revision);
  EXPECT_EQ(count("SELECT count(*) FROM assets WHERE asset_id = $1", {client}), 0);
}

TEST_F(MobileUploadsTest, LiveZevirStillThenMotion) {
  const Uuid still_client = Uuid::random_v4();
  // The motion names its still by client asset id, so it can be uploaded before that still exists
  // in the catalog. Only its commit has to wait.
  const Uuid motion = upload({.next_offset = 1000, .media_kind = "video", .resource_role = "live_zevir_motion",
                              .parent = still_client});
  auto early = commit_mobile_upload(pool(), commit_params(motion, std::string("phone/IMG_1.MOV")));
  ASSERT_FALSE(early.has_value());
  EXPECT_EQ(early.error().message(),
            "the Live Zevir still of this motion resource has not been committed yet; commit the still first");

  const Uuid still = upload({.next_offset = 1000, .media_kind = "live_zevir", .client_asset_id = still_client});
  auto still_receipt = commit_mobile_upload(pool(), commit_params(still));
  ASSERT_TRUE(still_receipt.has_value()) << still_receipt.error().message();
  // The still commits alone but stays incomplete until its motion arrives.
  EXPECT_FALSE(still_receipt->live_zevir_complete);

  // This is the upload refused above, so that refusal must have left it open for another try. The
  // parameters are built anew and pick up its current revision.
  auto motion_receipt = commit_mobile_upload(pool(), commit_params(motion, std::string("phone/IMG_1.MOV")));
  ASSERT_TRUE(motion_receipt.has_value()) << motion_receipt.error().message();
  EXPECT_TRUE(motion_receipt->live_zevir_complete);
  // The motion is filed under the still's asset, while its own bytes keep a separate resource
  // asset, which the group row records as the companion.
  EXPECT_EQ(motion_receipt->canonical_asset_id, still_client);
  EXPECT_EQ(count("SELECT count(*) FROM media_groups WHERE group_kind = 'live_zevir' AND primary_asset_id = $1 AND "
                  "companion_asset_id = $2 AND pair_observation_digest = $3",
                  {still_client, motion_receipt->resource_asset_id,
                   live_zevir_pair_digest(space, still_client, motion_receipt->resource_asset_id,
                                          blob_of(motion_receipt->resource_asset_id))}),
            1);
  auto replay = commit_mobile_upload(pool(), commit_params(still));
  ASSERT_TRUE(replay.has_value());
  // The still's first receipt said incomplete. A replay reports the present state of the pair, so
  // this flag is worked out again and not repeated from the first commit.
  EXPECT_TRUE(replay->live_zevir_complete);

  // A second motion of other bytes for the same still conflicts with the companion.
  const Uuid second = upload({.next_offset = 1000, .media_kind = "video", .resource_role = "live_zevir_motion",
                              .parent = still_client});
  auto conflict = commit_mobile_upload(pool(), commit_params(second, std::string("phone/IMG_2.MOV")));
  ASSERT_FALSE(conflict.has_value());
  EXPECT_EQ(conflict.error().message(),
            "a Live Zevir motion resource conflicts with the existing companion for this logical asset");
}

TEST_F(MobileUploadsTest, KnownBytesReuseTheAssetAndAvailableBlobsNeedNoFile) {
  const Uuid existing = make_asset(space, library);
  // The seed repeats the text the fixture hashed for the existing asset, so the upload claims
  // exactly that asset's bytes under a new client id.
  const Uuid id = upload({.state = "blob_available", .next_offset = 1000, .blob_seed = existing.to_string()});
  const std::int64_t files = count("SELECT count(*) FROM library_files");
  // No published file is needed because the blob is already there. The same omission is refused
  // for a receiving upload in CommitRefusals.
  auto receipt = commit_mobile_upload(pool(), commit_params(id, std::nullopt));
  ASSERT_TRUE(receipt.has_value()) << receipt.error().message();
  EXPECT_FALSE(receipt->asset_created);
  // The client's id differs from that of the asset already holding the bytes, so it is mapped to
  // the existing one.
  EXPECT_TRUE(receipt->identity_mapped);
  EXPECT_EQ(receipt->canonical_asset_id, existing);
  EXPECT_EQ(count("SELECT count(*) FROM library_files"), files);
  // No file row was added, so there is nothing new to read metadata from and no job is queued.
  EXPECT_EQ(count("SELECT count(*) FROM jobs"), 0);
}

TEST_F(MobileUploadsTest, CommitRefusals) {
  const Uuid complete = upload({.next_offset = 1000});
  // One byte short of the 1000 declared, the closest an incomplete upload can come.
  const Uuid partial = upload({.next_offset = 999});
  struct Case {
    const char* name;
    UploadCommitParams params;
    const char* error;
  };
  // Starts from parameters that would be accepted and changes one thing, so each refusal can be
  // traced to that single change.
  auto with = [&](const Uuid& id, auto change) {
    auto params = commit_params(id);
    change(params);
    return params;
  };
  const char* invalid = "mobile upload manifest or state value is invalid";
  const char* conflict = "mobile upload is incomplete, stale, failed, or already changed";
  // All parameters are built before the first commit is tried, so every case for the complete
  // upload carries the same revision. A refused commit that moved the revision would make the
  // later ones stale.
  const Case cases[] = {
      {"key of 201 bytes", with(complete, [](auto& p) { p.commit_idempotency_key = std::string(201, 'k'); }), invalid},
      {"blank key", with(complete, [](auto& p) { p.commit_idempotency_key = " "; }), invalid},
      {"two dots in a file name", with(complete, [](auto& p) { p.published->relative_path = "photos/a..b.jpg"; }),
       invalid},
      {"absolute path", with(complete, [](auto& p) { p.published->relative_path = "/photos/a.jpg"; }), invalid},
      {"backslash path", with(complete, [](auto& p) { p.published->relative_path = "\\photos\\a.jpg"; }), invalid},
      {"negative revision", with(complete, [](auto& p) { p.expected_revision = -1; }), invalid},
      {"stale revision", with(complete, [](auto& p) { p.expected_revision += 1; }), conflict},
      {"receiving without a published file", with(complete, [](auto& p) { p.published.reset(); }), conflict},
      {"bytes missing", commit_params(partial), conflict},
      {"unknown upload", with(complete, [](auto& p) { p.upload_id = Uuid::random_v4(); }),
       "mobile upload session was not found for this device"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto receipt = commit_mobile_upload(pool(), c.params);
    ASSERT_FALSE(receipt.has_value());
    EXPECT_EQ(receipt.error().message(), c.error);
  }
  EXPECT_EQ(count("SELECT count(*) FROM mobile_sync_uploads WHERE state = 'committed'"), 0);
  // A single dot and a key of 200 bytes pass.
  auto params = commit_params(complete, std::string("photos/a.b.jpg"));
  // 200 bytes is the longest key accepted; the first case above fails with 201. This commit also
  // shows that none of the refusals spoiled the upload.
  params.commit_idempotency_key = std::string(200, 'k');
  EXPECT_TRUE(commit_mobile_upload(pool(), params).has_value());
}

TEST_F(MobileUploadsTest, IntelligenceGuards) {
  const Uuid id = upload({.next_offset = 1000});
  auto receipt = commit_mobile_upload(pool(), commit_params(id));
  ASSERT_TRUE(receipt.has_value()) << receipt.error().message();
  const std::string blob = blob_of(receipt->canonical_asset_id);
  {
    auto tx = pool().begin();
    // A mapping exists even though the client's id is itself the canonical id here, so a commit
    // records one in the simple case too. Intelligence uploads depend on that.
    EXPECT_TRUE(mobile_identity_mapping_exists(tx->connection(), blob, space, device, receipt->client_asset_id,
                                               receipt->canonical_asset_id)
                    .has_value());
    // The ids are right and only the hash differs, so a mapping counts only for the bytes it was
    // committed with.
    auto other_blob = mobile_identity_mapping_exists(tx->connection(), std::string(64, 'f'), space, device,
                                                     receipt->client_asset_id, receipt->canonical_asset_id);
    ASSERT_FALSE(other_blob.has_value());
    EXPECT_EQ(other_blob.error().message(),
              "mobile Asset identity mapping was not committed before intelligence upload");
  }
  const std::string hash(64, 'a');
  // A request that was already answered is written by hand, with its payload hash and its stored
  // response.
  sql("INSERT INTO mobile_intelligence_requests (request_id, space_id, device_id, idempotency_key, client_asset_id, "
      "canonical_asset_id, source_blob_hash, request_payload_sha256, response) VALUES ($1, $2, $3, 'intel-1', $4, $5, "
      "$6, $7, '{\"accepted\": 3}')",
      {Uuid::random_v4(), space, device, receipt->client_asset_id, receipt->canonical_asset_id, blob, hash});
  // An unknown key is no error: the call succeeds with an empty value, which tells the caller to
  // do the work.
  EXPECT_FALSE(cached_intelligence_response(pool(), space, device, "intel-2", hash).value().has_value());
  EXPECT_EQ(cached_intelligence_response(pool(), space, device, "intel-1", hash).value(),
            nlohmann::json({{"accepted", 3}}));
  // Hashes are compared as text, so the same digits in capitals count as different content.
  // Reusing a key with another payload hash is an error, not a miss, because returning the old
  // response would answer a different request.
  auto upper = cached_intelligence_response(pool(), space, device, "intel-1", std::string(64, 'A'));
  ASSERT_FALSE(upper.has_value());
  EXPECT_EQ(upper.error().message(), "mobile upload idempotency key was reused with different content");
}

}  // namespace
}  // namespace ambrisa::db::catalog::testing
