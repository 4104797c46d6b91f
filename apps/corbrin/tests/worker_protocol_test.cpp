// The worker protocol against a real server and catalog: registration and
// heartbeat, claims by kind, the job preview and the semantic result with its
// lease guards.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "ambrisa/db/jobs.hpp"
#include "ambrisa/library/context.hpp"
#include "ambrisa/testsupport/migrated_database.hpp"
#include "test_client.hpp"
#include "worker_server_fixture.hpp"
#include "worker_test_images.hpp"
#include "worker_protocol/worker_catalog.hpp"

namespace corbrin {
namespace {

using nlohmann::json;
using testing::ClientResponse;
using testing::kApiToken;
using testing::kWorkerToken;
using testing::send;
using testing::TestServer;

// SetUp stores a model profile row under this id, and the job and registration helpers name it by
// default, so a worker and a job built from the defaults match on profile.
constexpr const char* kProfile = "85e36577-709f-4be5-9d44-6eb3a36f86bc";
// SetUp stores no profile row under this id. The claim test puts it in a job's list to stand for a
// profile the worker did not register.
constexpr const char* kOtherProfile = "520c94c6-18cb-43a7-9f27-d0102dd863ba";
constexpr const char* kWorker = "6a1f4f0e-2b5c-4f63-8d2a-6f0c1b7e9a11";
constexpr const char* kOtherWorker = "7b2e5f1d-3c6d-4a74-9e3b-7a1d2c8f0b22";
// Both hashes get a blobs row in SetUp, so a test can point an asset at either one or switch an
// asset from one to the other.
const std::string kBlob(64, 'a');
const std::string kOtherBlob(64, 'b');

// Tests seed assets and jobs straight through SQL, then act as a worker over HTTP: register,
// claim, fetch a preview or post a result. They check the answer and read the catalog again with
// scalar(). A claim must come after registration, and a preview or result after a claim, since
// each step relies on what the one before it stored.
class WorkerProtocol : public testing::WorkerServerTest {
 protected:
  // The server has to be up before the first sql() call; if starting it fails fatally, the macro
  // returns from SetUp before any insert is tried.
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(start_server("corbrin-worker-"));
    sql("INSERT INTO blobs (blob_hash) VALUES ($1), ($2)", {kBlob, kOtherBlob});
    // The profile is stored with four dimensions, so an embedding posted for it needs four values.
    // unit_vector() has to change together with this number.
    sql("INSERT INTO model_profiles (model_profile_id, space_id, capability, profile_version, manifest) VALUES "
        "($1, $2, 'semantic_embedding', 'v1', $3)",
        {std::string(kProfile), space_, ambrisa::db::Json{manifest(4).dump()}});
  }

  static json manifest(int dimensions) {
    return {{"dimensions", dimensions}, {"elementType", "float32"}, {"normalization", "l2"}, {"distance", "cosine"},
            {"textImageAligned", true}};
  }

  // Writes the row directly and returns its new random id. The hash given here becomes the asset's
  // original, which the stale-blob cases later replace to disagree with the job's payload.
  std::string add_asset(const std::string& blob) {
    const std::string id = ambrisa::platform::Uuid::random_v4().to_string();
    sql("INSERT INTO assets (asset_id, space_id, original_blob_hash, media_kind) VALUES ($1, $2, $3, 'image')",
        {id, space_, blob});
    return id;
  }

  // A queued job of the kind for the asset; `profiles` is the payload's list (null leaves it out).
  std::string add_job(const std::string& kind, const std::string& asset, const std::string& blob,
                      const json& profiles = json::array({kProfile})) {
    // The random job id is also part of the deduplication key, so the same asset and kind can be
    // queued again within a test, as the claim test does with its second semantic job.
    const std::string id = ambrisa::platform::Uuid::random_v4().to_string();
    json payload = {{"assetId", asset}, {"sourceBlob", blob}};
    // A null list leaves the member out altogether, which differs from an empty array: that would
    // still be written to the payload.
    if (!profiles.is_null()) payload["analysisProfiles"] = profiles;
    sql("INSERT INTO jobs (job_id, space_id, kind, deduplication_key, payload) VALUES ($1, $2, $3, $4, $5)",
        {id, space_, kind, kind + ":" + id, ambrisa::db::Json{payload.dump()}});
    return id;
  }


  // Sends no leaseSeconds, so the server's default lease applies. Registering the same id again
  // replaces its capabilities, which the claim test uses to widen a worker halfway through.
  ClientResponse register_worker(const std::string& worker, const json& capabilities,
                                 const json& profiles = json::array({kProfile})) {
    return post("/tessit/v1/register", {{"workerId", worker}, {"displayName", "  Box  "}, {"platform", "linux"},
                                        {"architecture", "x86_64"}, {"capabilities", capabilities},
                                        {"modelProfileIds", profiles}});
  }

  // Expects 200 even when there is nothing to claim; in that case the "job" member is null, and
  // callers test for that. The lease member is left out unless given, so the default is exercised
  // too.
  json claim(const std::string& path, const std::string& worker, std::optional<int> lease = std::nullopt) {
    json body = {{"workerId", worker}};
    if (lease) body["leaseSeconds"] = *lease;
    const auto answer = post(path, body);
    EXPECT_EQ(answer.status, 200) << answer.body;
    // With exceptions turned off, a body that is not JSON yields a discarded value here instead of
    // throwing from the parse.
    return json::parse(answer.body, nullptr, false);
  }

  // Four entries of 0.5 give 4 × 0.25 = 1, so the vector has norm 1 and the length that the stored
  // profile asks for.
  static json unit_vector() { return json::array({0.5, 0.5, 0.5, 0.5}); }

  // Builds a complete result body with six members, valid when the arguments agree with the
  // claimed job. The guard test changes one argument at a time, and adds a seventh member to check
  // that unknown ones are refused.
  json semantic_body(const std::string& worker, const std::string& job, const std::string& asset,
                     const std::string& blob = kBlob, const json& embedding = unit_vector()) {
    return {{"workerId", worker}, {"jobId", job},          {"assetId", asset},
            {"modelProfileId", kProfile}, {"sourceBlob", blob}, {"embedding", embedding}};
  }
};

// The same worker id is posted three times and accepted each time, so registration also serves as
// an update of an existing worker.
TEST_F(WorkerProtocol, RegistrationStoresTheWorkerAndAnswersItsHeartbeat) {
  struct Case {
    std::optional<int> lease;
    int heartbeat;
  };
  // The heartbeat is a third of the lease: 15 s gives 5 and 300 s gives 100. Without a lease the
  // answer is 20, which matches a lease of 60 s.
  for (const Case& c : {Case{15, 5}, Case{std::nullopt, 20}, Case{300, 100}}) {
    // The profile id is sent in capitals without hyphens and the name with padding, so that the
    // query after the loop can show what the server normalizes before storing.
    json body = {{"workerId", kWorker}, {"displayName", "  Box  "}, {"platform", "linux"}, {"architecture", "x86_64"},
                 {"capabilities", {"semantic_embedding"}}, {"modelProfileIds", {"85E36577709F4BE59D446EB3A36F86BC"}}};
    if (c.lease) body["leaseSeconds"] = *c.lease;
    const auto answer = post("/tessit/v1/register", body);
    EXPECT_EQ(answer.status, 200);
    // The body is compared as text, so the order of the members and the absence of spaces are part
    // of what is checked.
    EXPECT_EQ(answer.body, R"({"accepted":true,"claimEnabled":true,"heartbeatSeconds":)" + std::to_string(c.heartbeat) + "}");
  }
  // The name has lost its surrounding spaces, and the id has become lower case with hyphens, equal
  // to kProfile.
  EXPECT_EQ(scalar("SELECT display_name || ' ' || model_profile_ids::text AS v FROM compute_workers"),
            std::string("Box [\"") + kProfile + "\"]");

  // An explicit null lease is accepted here; the next request leaves the member out and fails for
  // its unknown worker, not for its shape.
  const auto renewed = post("/tessit/v1/heartbeat", {{"workerId", kWorker}, {"leaseSeconds", nullptr}});
  EXPECT_EQ(renewed.status, 200);
  EXPECT_EQ(renewed.body, R"({"renewed":true})");
  const auto unknown = post("/tessit/v1/heartbeat", {{"workerId", kOtherWorker}});
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.body, R"({"error":{"code":"not_found","message":"compute worker is not registered"}})");
}

TEST_F(WorkerProtocol, RegistrationRefusals) {
  // A body that registers successfully as it stands, with both lists empty. A case therefore fails
  // for its one changed member.
  const json base = {{"workerId", kWorker}, {"displayName", "Box"}, {"platform", "linux"}, {"architecture", "x86_64"},
                     {"capabilities", json::array()}, {"modelProfileIds", json::array()}};
  struct Case {
    const char* name;
    json change;
    unsigned status;
  };
  // Two kinds of refusal are told apart. A body that does not decode gives 422: an unknown member,
  // a malformed UUID, or 70000, which exceeds the 16-bit maximum of 65535. A body that decodes but
  // breaks a limit gives 500, as a lease of 301 does. Name length counts bytes: 120 two-byte
  // characters make 240 bytes and are refused. The list cases repeat one value, so the limit
  // applies to entries, not to distinct ones.
  const std::vector<Case> cases = {
      {"blank name", {{"displayName", "   "}}, 500},
      {"name of 121 bytes", {{"displayName", std::string(121, 'n')}}, 500},
      {"name of 120 two-byte characters", {{"displayName", [] { std::string s; for (int i = 0; i < 120; ++i) s += "\xc3\xa9"; return s; }()}}, 500},
      {"platform in capitals", {{"platform", "Linux"}}, 500},
      {"unknown architecture", {{"architecture", "riscv"}}, 500},
      {"capability with a hyphen", {{"capabilities", {"semantic-embedding"}}}, 500},
      {"33 capabilities", {{"capabilities", json(std::vector<std::string>(33, "x"))}}, 500},
      {"32 capabilities", {{"capabilities", json(std::vector<std::string>(32, "x"))}}, 200},
      {"65 profiles", {{"modelProfileIds", json(std::vector<std::string>(65, kProfile))}}, 500},
      {"lease of 14 s", {{"leaseSeconds", 14}}, 500},
      {"lease of 301 s", {{"leaseSeconds", 301}}, 500},
      {"lease beyond 16 bits", {{"leaseSeconds", 70000}}, 422},
      {"unknown member", {{"extra", 1}}, 422},
      {"profile that is no UUID", {{"modelProfileIds", {"nope"}}}, 422},
  };
  for (const Case& c : cases) {
    json body = base;
    // update() replaces a member that base has and adds one that it lacks, so leaseSeconds and
    // extra become new members.
    body.update(c.change);
    EXPECT_EQ(post("/tessit/v1/register", body).status, c.status) << c.name;
  }
  // The body is the valid base, which leaves the token as the sole reason for the 401.
  EXPECT_EQ(post("/tessit/v1/register", base, kApiToken).status, 401);
}

TEST_F(WorkerProtocol, ClaimsFollowCapabilitiesAndProfiles) {
  const std::string asset = add_asset(kBlob);
  ASSERT_EQ(register_worker(kWorker, {"pet_detection"}).status, 200);
  // The worker offers kProfile but not kOtherProfile. The later successful claim of this job shows
  // that a semantic job needs just one of its listed profiles to match.
  const std::string semantic = add_job("analyze_semantic_asset", asset, kBlob, {kOtherProfile, kProfile});
  EXPECT_TRUE(claim("/tessit/v1/jobs/claim", kWorker)["job"].is_null()) << "no semantic capability";

  // Registering again adds the missing semantic capability; the job queued above has not changed
  // and can now be claimed.
  ASSERT_EQ(register_worker(kWorker, {"semantic_embedding", "pet_detection", "pet_identity_embedding"}).status, 200);
  const json claimed = claim("/tessit/v1/jobs/claim", kWorker, 300);
  ASSERT_TRUE(claimed["job"].is_object()) << claimed;
  EXPECT_EQ(claimed["job"]["job_id"], semantic);
  EXPECT_EQ(claimed["job"]["state"], "running");
  EXPECT_EQ(claimed["job"]["lease_owner"], kWorker);
  EXPECT_EQ(claimed["job"]["attempt_count"], 1);
  // The lease was requested for 300 s. Comparing with 290 leaves ten seconds for the time between
  // the claim and this query, while still ruling out a much shorter default lease.
  EXPECT_EQ(scalar("SELECT (lease_expires_at - now() > interval '290 seconds')::text AS v FROM jobs WHERE job_id = $1",
                   {semantic}),
            "true");

  // This list has the same two profiles that a semantic job was claimed with, but a pet job
  // requires the worker to have both, so it stays queued.
  add_job("analyze_pet_asset", asset, kBlob, {kOtherProfile, kProfile});
  EXPECT_TRUE(claim("/tessit/v1/jobs/pet/claim", kWorker)["job"].is_null()) << "a pet job needs every profile";
  // Without a profile list, any worker with the pet capabilities qualifies. The claim has to pass
  // over the unmatched pet job queued just before and return this one.
  const std::string open_pet = add_job("analyze_pet_asset", add_asset(kOtherBlob), kOtherBlob, nullptr);
  EXPECT_EQ(claim("/tessit/v1/jobs/pet/claim", kWorker)["job"]["job_id"], open_pet);
  EXPECT_TRUE(claim("/tessit/v1/jobs/curation/claim", kWorker)["job"].is_null()) << "no curation capabilities";

  EXPECT_EQ(post("/tessit/v1/jobs/claim", {{"workerId", kWorker}, {"leaseSeconds", 10}}).status, 500);
  // This expires the worker's own lease, not that of a job. The job queued next matches the
  // worker's capability and profile, so staleness is what keeps it from being claimed.
  sql("UPDATE compute_workers SET lease_expires_at = now() - interval '1 second'");
  add_job("analyze_semantic_asset", asset, kBlob);
  EXPECT_TRUE(claim("/tessit/v1/jobs/claim", kWorker)["job"].is_null()) << "a stale worker claims nothing";
}

TEST_F(WorkerProtocol, PreviewOnlyForTheLeaseHolder) {
  const std::string asset = add_asset(kBlob);
  ASSERT_EQ(register_worker(kWorker, {"semantic_embedding"}).status, 200);
  const std::string job = add_job("analyze_semantic_asset", asset, kBlob);
  ASSERT_FALSE(claim("/tessit/v1/jobs/claim", kWorker)["job"].is_null());
  // Job and worker ids both go into the path, and the cases below vary them separately to show
  // which one is checked first.
  const auto path = [&](const std::string& j, const std::string& w) { return "/tessit/v1/jobs/" + j + "/preview/" + w; };
  const auto get = [&](const std::string& p, const std::string& token = kWorkerToken) {
    return send({.url = server_->url(p), .headers = {"Authorization: Bearer " + token}});
  };

  // The lease is held here but no preview is stored yet. The message differs from the one for a
  // missing lease, although both answers are 404.
  EXPECT_EQ(get(path(job, kWorker)).body,
            R"({"error":{"code":"not_found","message":"semantic preview not found"}})");
  const std::string bytes = testing::test_jpeg("preview bytes");
  // The preview is stored for the same asset and blob hash that the job's payload names; the
  // request itself carries neither.
  ASSERT_TRUE(testing::store_preview(catalog_->pool(), cache_, asset, kBlob, bytes));
  const auto image = get(path(job, kWorker));
  EXPECT_EQ(image.status, 200);
  EXPECT_EQ(image.body, bytes);
  EXPECT_EQ(image.header("content-type"), "image/jpeg");
  EXPECT_EQ(image.header("cache-control"), "private, no-store");

  struct Case {
    const char* name;
    std::string path;
    std::string token;
    unsigned status;
    std::string message;
  };
  // The last cases also fix the order of checks. With both ids malformed the answer names jobId,
  // so that id is parsed first; with the same path and a wrong token it is 401, so the token is
  // checked before either id.
  const std::vector<Case> cases = {
      {"another worker", path(job, kOtherWorker), kWorkerToken, 404, "active worker job lease not found"},
      {"job id malformed", path("x", "y"), kWorkerToken, 400, "jobId must be a UUID"},
      {"worker id malformed", path(job, "y"), kWorkerToken, 400, "workerId must be a UUID"},
      {"wrong token", path("x", "y"), kApiToken, 401, "valid Bearer token required"},
  };
  for (const Case& c : cases) {
    const auto answer = get(c.path, c.token);
    EXPECT_EQ(answer.status, c.status) << c.name;
    EXPECT_NE(answer.body.find(c.message), std::string::npos) << c.name << ": " << answer.body;
  }
  // The lease is still valid here, so the 409 comes from the payload, which no longer names an
  // asset.
  sql("UPDATE jobs SET payload = payload - 'assetId' WHERE job_id = $1", {job});
  EXPECT_EQ(get(path(job, kWorker)).status, 409);
  // The payload still lacks its assetId, yet the answer changes from 409 to 404: the pause takes
  // the job out of the worker's hands before the payload is looked at.
  sql("UPDATE jobs SET pause_requested = true WHERE job_id = $1", {job});
  EXPECT_EQ(get(path(job, kWorker)).status, 404);
}

TEST_F(WorkerProtocol, SemanticResultIsStoredOnceUnderTheLease) {
  const std::string asset = add_asset(kBlob);
  ASSERT_EQ(register_worker(kWorker, {"semantic_embedding"}).status, 200);
  const std::string job = add_job("analyze_semantic_asset", asset, kBlob);
  ASSERT_FALSE(claim("/tessit/v1/jobs/claim", kWorker)["job"].is_null());

  const auto accepted = post("/tessit/v1/jobs/semantic-result", semantic_body(kWorker, job, asset));
  EXPECT_EQ(accepted.status, 200) << accepted.body;
  EXPECT_EQ(accepted.body, R"({"committed":true})");
  // In SQL, joining a null with || makes the whole text null, so this one comparison also fails if
  // the progress detail or either count was left unset. The final "true" shows that the lease was
  // released.
  EXPECT_EQ(scalar("SELECT state || ' ' || progress_detail || ' ' || progress_completed || '/' || progress_total || "
                   "' ' || (lease_owner IS NULL) AS v FROM jobs WHERE job_id = $1",
                   {job}),
            "succeeded Complete 1/1 true");
  EXPECT_EQ(scalar("SELECT source_blob_hash || ' ' || embedding::text AS v FROM asset_visual_embeddings"),
            kBlob + " [0.5,0.5,0.5,0.5]");
  // An identical body is refused the second time because the job has finished and has no lease
  // holder any more; a worker that retries after a lost answer sees this conflict.
  const auto again = post("/tessit/v1/jobs/semantic-result", semantic_body(kWorker, job, asset));
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(again.body, R"({"error":{"code":"conflict","message":"worker job lease expired or was replaced"}})");
}

// Each case starts from a job freshly claimed by kWorker, changes the catalog,
// and posts one result; a refused result leaves the job running and nothing stored.
TEST_F(WorkerProtocol, SemanticResultGuards) {
  struct Case {
    const char* name;
    // Both values are bound for every statement, and PostgreSQL rejects more values than the
    // statement has parameters. Conditions such as $2 <> '' are true for any id and are there to
    // mention the otherwise unused one.
    std::string change;  // $1 = job, $2 = asset
    std::string worker;
    std::string blob;
    json embedding;
    unsigned status;
  };
  // Its norm is exactly right, 0.36 + 0.64 = 1, so having three values instead of four is the only
  // thing wrong.
  const json short_vector = json::array({0.6, 0.8, 0.0});
  // Four equal entries have a norm of twice the entry: 2 × 0.50075 = 1.0015. The length is right,
  // which leaves the norm as the reason for refusal.
  const json long_norm = json::array({0.50075, 0.50075, 0.50075, 0.50075});
  // Losing the job gives 409: an expired lease, another holder or a pause. With the lease intact,
  // a result that disagrees with the payload, asset or profile gives 500. In the last case the
  // payload lists the same UUID in capitals and is still refused, so listed profiles are compared
  // as text, with case.
  const std::vector<Case> cases = {
      {"expired lease", "UPDATE jobs SET lease_expires_at = now() - interval '1 second' WHERE job_id = $1 AND $2 <> ''",
       kWorker, kBlob, unit_vector(), 409},
      {"another worker's lease", "", kOtherWorker, kBlob, unit_vector(), 409},
      {"pause requested", "UPDATE jobs SET pause_requested = true WHERE job_id = $1 AND $2 <> ''", kWorker, kBlob,
       unit_vector(), 409},
      {"wrong asset", "UPDATE jobs SET payload = jsonb_set(payload, '{assetId}', to_jsonb(gen_random_uuid()::text)) "
                      "WHERE job_id = $1 AND $2 <> ''",
       kWorker, kBlob, unit_vector(), 500},
      {"stale source blob", "UPDATE assets SET original_blob_hash = '" + kOtherBlob + "' WHERE asset_id = $2::uuid AND $1 <> ''",
       kWorker, kBlob, unit_vector(), 500},
      {"blob not the payload's", "", kWorker, kOtherBlob, unit_vector(), 500},
      {"vector shorter than the profile", "", kWorker, kBlob, short_vector, 500},
      {"norm off by 0.0015", "", kWorker, kBlob, long_norm, 500},
      {"profile not listed", "UPDATE jobs SET payload = jsonb_set(payload, '{analysisProfiles}', "
                             "jsonb_build_array(upper(payload->'analysisProfiles'->>0))) WHERE job_id = $1 AND $2 <> ''",
       kWorker, kBlob, unit_vector(), 500},
  };
  ASSERT_EQ(register_worker(kWorker, {"semantic_embedding"}).status, 200);
  for (const Case& c : cases) {
    // Clears the asset of the previous case, including one whose original hash was changed, before
    // adding a fresh one.
    sql("DELETE FROM assets");
    const std::string asset = add_asset(kBlob);
    const std::string job = add_job("analyze_semantic_asset", asset, kBlob);
    // Claiming must return exactly this job, otherwise the case would test another one. It works
    // because the end of the loop deletes each job; the expired one in particular could otherwise
    // be handed out again.
    ASSERT_EQ(claim("/tessit/v1/jobs/claim", kWorker)["job"]["job_id"], job) << c.name;
    if (!c.change.empty()) sql(c.change, {job, asset});
    const auto answer = post("/tessit/v1/jobs/semantic-result", semantic_body(c.worker, job, asset, c.blob, c.embedding));
    EXPECT_EQ(answer.status, c.status) << c.name << ": " << answer.body;
    EXPECT_EQ(scalar("SELECT state AS v FROM jobs WHERE job_id = $1", {job}), "running") << c.name;
    EXPECT_EQ(scalar("SELECT count(*)::text AS v FROM asset_visual_embeddings"), "0") << c.name;
    sql("DELETE FROM jobs WHERE job_id = $1", {job});
  }
  // The job id is random and belongs to no job. The 422 below thus comes from the extra member,
  // before any lease is looked up, and the 401 shows that the token is checked before the body.
  const auto extra = semantic_body(kWorker, ambrisa::platform::Uuid::random_v4().to_string(), add_asset(kOtherBlob));
  json seventh = extra;
  seventh["extra"] = 1;
  EXPECT_EQ(post("/tessit/v1/jobs/semantic-result", seventh).status, 422);
  EXPECT_EQ(post("/tessit/v1/jobs/semantic-result", seventh, kApiToken).status, 401);
}

// This is the same UUID as kOtherProfile. SetUp does not insert it, so the pet test can add its
// own row under it.
constexpr const char* kPetDetector = "520c94c6-18cb-43a7-9f27-d0102dd863ba";
constexpr const char* kPetIdentity = "ff786f3a-a088-4418-a899-a82f063a092c";

// A valid detection unless changed: the box runs from 0.1 to 0.5 across and 0.1 to 0.6 down, and
// the embedding is null, which is allowed. Members in `change` replace the defaults.
json pet_detection(int index, json change = json::object()) {
  json d = {{"detectionIndex", index}, {"species", "cat"}, {"confidence", 0.9}, {"left", 0.1},
            {"top", 0.1}, {"right", 0.5}, {"bottom", 0.6}, {"embedding", nullptr}};
  d.update(change);
  return d;
}

// The two parameters after the detections exist to break one profile at a time: a wrong detector
// capability, or the detector's id reused as identity. One manifest is an empty object and the
// other null, and the server accepts both forms.
json pet_result(json detections, const std::string& detector_capability = "pet_detection",
                const std::string& identity = kPetIdentity) {
  return {{"detectorProfile", {{"modelProfileId", kPetDetector}, {"capability", detector_capability},
                               {"profileVersion", "v1"}, {"manifest", json::object()}}},
          {"identityProfile", {{"modelProfileId", identity}, {"capability", "pet_identity_embedding"},
                               {"profileVersion", "v1"}, {"manifest", nullptr}}},
          {"detections", std::move(detections)}};
}

// Each case: a fresh pet job claimed by kWorker, an optional catalog change, one post.
TEST_F(WorkerProtocol, PetResultIsParkedOnceUnderTheLease) {
  for (const char* profile : {kPetDetector, kPetIdentity}) {
    // The comparison with kPetDetector is between pointers, not text. It holds because the loop
    // runs over copies of those very constants.
    sql("INSERT INTO model_profiles (model_profile_id, space_id, capability, profile_version, manifest) "
        "VALUES ($1, $2, $3, 'v1', '{}')",
        {std::string(profile), space_, std::string(profile == kPetDetector ? "pet_detection" : "pet_identity_embedding")});
  }
  // Both profiles have to be registered, since a pet job is handed only to a worker that has every
  // profile on its list.
  ASSERT_EQ(register_worker(kWorker, {"pet_detection", "pet_identity_embedding"}, {kPetDetector, kPetIdentity}).status,
            200);
  // A single 1 among zeros gives norm 1 at either length, so the vector of 511 values is refused
  // for its length and not for its norm.
  std::vector<float> unit(512, 0.0f);
  unit[7] = 1.0f;
  std::vector<float> short_unit(511, 0.0f);
  short_unit[0] = 1.0f;
  struct Case {
    const char* name;
    json result;
    std::string change;  // $1 = job, $2 = asset
    unsigned status;
    std::string message;
  };
  // The status shows which check refused the result. Contents that break the detection rules give
  // 400, such as a box whose right edge of 0.1 equals its left; an unknown species gives 422 on
  // decoding. A lost lease or a changed original gives 409, and disagreement with the payload's or
  // catalog's profiles gives 500.
  const std::vector<Case> cases = {
      {"two detections", pet_result({pet_detection(0, {{"embedding", unit}}), pet_detection(1, {{"species", "dog"}})}),
       "", 200, R"({"committed":true})"},
      {"no detections", pet_result(json::array()), "", 200, R"({"committed":true})"},
      {"detector of another capability", pet_result(json::array(), "pet_detector"), "", 400, "pet detection requires"},
      {"one profile twice", pet_result(json::array(), "pet_detection", kPetDetector), "", 400, "pet detection requires"},
      {"empty box", pet_result({pet_detection(0, {{"right", 0.1}})}), "", 400, "pet detection requires"},
      {"confidence above 1", pet_result({pet_detection(0, {{"confidence", 1.01}})}), "", 400, "pet detection requires"},
      {"embedding of 511 values", pet_result({pet_detection(0, {{"embedding", short_unit}})}), "", 400,
       "pet detection requires"},
      {"detection number used twice", pet_result({pet_detection(3), pet_detection(3)}), "", 400, "pet detection requires"},
      {"species in capitals", pet_result({pet_detection(0, {{"species", "Cat"}})}), "", 422, "unknown variant"},
      {"payload lists only the detector",
       pet_result(json::array()),
       "UPDATE jobs SET payload = jsonb_set(payload, '{analysisProfiles}', jsonb_build_array($2::text)) "
       "WHERE job_id = $1::uuid AND $2 <> ''",
       500, "catalog operation failed"},
      {"original changed since the job was queued", pet_result(json::array()),
       "UPDATE assets SET original_blob_hash = '" + kOtherBlob + "' WHERE asset_id = $2::uuid AND $1 <> ''", 409,
       "worker pet result was not accepted"},
      {"expired lease", pet_result(json::array()),
       "UPDATE jobs SET lease_expires_at = now() - interval '1 second' WHERE job_id = $1::uuid AND $2 <> ''", 409,
       "worker pet job lease expired or was replaced"},
      // Last: it leaves the detector profile changed.
      {"detector stored under another capability", pet_result(json::array()),
       "UPDATE model_profiles SET capability = 'face_curation' WHERE model_profile_id = $2::uuid AND $1 <> ''", 500,
       "catalog operation failed"},
  };
  for (const Case& c : cases) {
    // The inbox count below covers the whole table and expects 0 or 1 in each case, so it relies
    // on these deletes also removing the inbox row that an accepted case left behind.
    sql("DELETE FROM jobs");
    sql("DELETE FROM assets");
    const std::string asset = add_asset(kBlob);
    const std::string job = add_job("analyze_pet_asset", asset, kBlob, {kPetDetector, kPetIdentity});
    ASSERT_EQ(claim("/tessit/v1/jobs/pet/claim", kWorker)["job"]["job_id"], job) << c.name;
    if (!c.change.empty()) {
      // What $2 means depends on the expected status: the detector profile for the 500 cases, the
      // asset for the others. A new case with a catalog change has to follow this or extend the
      // choice.
      sql(c.change, {job, std::string(c.status == 500 ? kPetDetector : asset)});
    }
    const json body = {{"workerId", kWorker}, {"jobId", job}, {"assetId", asset}, {"sourceBlob", kBlob},
                       {"result", c.result}};
    const auto answer = post("/tessit/v1/jobs/pet-result", body);
    EXPECT_EQ(answer.status, c.status) << c.name << ": " << answer.body;
    EXPECT_NE(answer.body.find(c.message), std::string::npos) << c.name << ": " << answer.body;
    // A refused result must leave the progress detail unset as well as the state running. COALESCE
    // in the query turns that null into visible text, as the joined value would otherwise be null
    // itself.
    const std::string expected_state = c.status == 200 ? "succeeded Result accepted" : "running <null>";
    EXPECT_EQ(scalar("SELECT state || ' ' || COALESCE(progress_detail, '<null>') AS v FROM jobs WHERE job_id = $1",
                     {job}),
              expected_state)
        << c.name;
    EXPECT_EQ(scalar("SELECT count(*)::text AS v FROM remote_pet_result_inbox WHERE state = 'pending'"),
              c.status == 200 ? "1" : "0")
        << c.name;
    if (c.status == 200) {
      // The stored result is the server's own writing of it: floats as their 32-bit values.
      EXPECT_EQ(scalar("SELECT jsonb_array_length(result->'detections') || ' ' || detector_profile_id || ' ' || "
                       "identity_profile_id || ' ' || COALESCE(result->'detections'->-1->>'species', '-') AS v "
                       "FROM remote_pet_result_inbox WHERE job_id = $1",
                       {job}),
                std::to_string(c.result["detections"].size()) + " " + kPetDetector + " " + kPetIdentity + " " +
                    (c.result["detections"].empty() ? "-" : c.result["detections"].back()["species"].get<std::string>()))
          << c.name;
      // The first post was accepted and finished the job, so repeating the same body meets no
      // active lease and must not add a second inbox row.
      EXPECT_EQ(post("/tessit/v1/jobs/pet-result", body).status, 409) << c.name << ": posted twice";
    }
  }
}

// The lease is the worker's up to and including its expiry instant, while a
// claim takes over only a lease that ended before now.
TEST_F(WorkerProtocol, LeaseEndingNowIsStillTheHolders) {
  const std::string asset = add_asset(kBlob);
  ASSERT_EQ(register_worker(kWorker, {"semantic_embedding"}).status, 200);
  // The second worker has the same capability and profile, so it could take the job if the lease
  // allowed it; a refusal can then be put down to the lease alone.
  ASSERT_EQ(register_worker(kOtherWorker, {"semantic_embedding"}).status, 200);
  const std::string job = add_job("analyze_semantic_asset", asset, kBlob);
  ASSERT_FALSE(claim("/tessit/v1/jobs/claim", kWorker)["job"].is_null());
  // PostgreSQL's now() stays at the transaction's start time. Running the update, the lookup and
  // the claim in one transaction makes the expiry exactly equal to now for all three; in separate
  // transactions the clock would have moved on and the boundary would be missed.
  auto tx = catalog_->pool().begin();
  ASSERT_TRUE(tx);
  ASSERT_TRUE((*tx)->execute("UPDATE jobs SET lease_expires_at = now() WHERE job_id = $1", {job}));
  const auto space = *ambrisa::platform::Uuid::parse(space_);
  const auto leased = fetch_leased_job(tx->connection(), ambrisa::db::JobKind::AnalyzeSemanticAsset,
                                       *ambrisa::platform::Uuid::parse(job), space, *ambrisa::platform::Uuid::parse(kWorker));
  // The outer value says that the query ran, the inner one whether a leased job was found.
  // Equality still counts as leased, so a job is expected.
  ASSERT_TRUE(leased);
  EXPECT_TRUE(leased->has_value());
  // At the same instant the other worker must get nothing. If both checks accepted equality, two
  // workers could hold the job at once.
  const auto taken = ambrisa::db::claim_remote_job(tx->connection(), space, *ambrisa::platform::Uuid::parse(kOtherWorker),
                                                   ambrisa::db::JobKind::AnalyzeSemanticAsset);
  ASSERT_TRUE(taken);
  EXPECT_FALSE(taken->has_value());
}

}  // namespace
}  // namespace corbrin
