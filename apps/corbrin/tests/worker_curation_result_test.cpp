// The curation result of a remote worker: the signal bundle's readers and
// checks, and its intake into the curation result inbox against a real server
// and catalog, with the lease and binding guards.
#include <gtest/gtest.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "ambrisa/library/context.hpp"
#include "ambrisa/testsupport/migrated_database.hpp"
#include "test_client.hpp"
#include "worker_server_fixture.hpp"
#include "worker_protocol/worker_catalog.hpp"
#include "worker_protocol/worker_curation_records.hpp"

namespace corbrin {
namespace {

using nlohmann::json;
using testing::ClientResponse;
using testing::kApiToken;
using testing::kWorkerToken;
using testing::send;
using testing::TestServer;

// Builds curation signal bundles as JSON and follows them through reading, checking and parking.
// The builder functions give a valid bundle, and a case replaces one part of it, so a refusal
// points at that part. The record tests run without a server: text is read into a
// CurationSignalBundle, then curation_bundle_refusal judges what was read. The intake test posts
// the same bundles over HTTP, and there the order matters: blobs and profiles are stored first,
// the workers register, a job is queued and claimed, the catalog may be changed, and only then is
// the result posted. The builders and the catalog rows share the constants below, so a changed id
// or manifest has to change on both sides.
constexpr const char* kWorker = "6a1f4f0e-2b5c-4f63-8d2a-6f0c1b7e9a11";
constexpr const char* kOtherWorker = "7b2e5f1d-3c6d-4a74-9e3b-7a1d2c8f0b22";
// The five profile ids differ only in their last digit, and each belongs to one capability. The
// check refuses a bundle that uses one id for two signals, so they must stay distinct.
constexpr const char* kFingerprint = "0d9a7c1e-1111-4a2b-8c3d-000000000001";
constexpr const char* kVisual = "0d9a7c1e-1111-4a2b-8c3d-000000000002";
constexpr const char* kQuality = "0d9a7c1e-1111-4a2b-8c3d-000000000003";
constexpr const char* kFace = "0d9a7c1e-1111-4a2b-8c3d-000000000004";
constexpr const char* kIdentity = "0d9a7c1e-1111-4a2b-8c3d-000000000005";
// A blob hash here is 64 characters of text. The assets are created with kBlob, and kOtherBlob
// serves the cases where an original no longer agrees.
const std::string kBlob(64, 'a');
const std::string kOtherBlob(64, 'b');

// The manifest ties the identity profile to kFace through compatibleFaceProfileId. Intake compares
// it with the stored manifest, so the fixture inserts this same object; storing another face
// profile there turns the answer into a 400.
json identity_manifest() {
  return {{"dimensions", 512}, {"elementType", "float32"}, {"byteOrder", "little_endian"},
          {"normalization", "l2"}, {"distance", "cosine"}, {"compatibleFaceProfileId", kFace}};
}
json profile(const char* id, const char* capability) {
  // The id is wrapped in std::string so that the text is compared; two const char pointers would
  // compare by address. Only the identity profile has a filled manifest, the others carry an empty
  // object.
  return {{"modelProfileId", id}, {"capability", capability}, {"profileVersion", "v1"},
          {"manifest", std::string(id) == kIdentity ? identity_manifest() : json::object()}};
}
json envelope(const char* id, const char* capability, json value) {
  // Evidence is written as an explicit null because the reader insists on the key: a signal
  // without it fails with "missing field `evidence`", while null is accepted.
  return {{"profile", profile(id, capability)}, {"value", std::move(value)}, {"evidence", nullptr}};
}
json face_instance(int index, json change = json::object()) {
  json f = {{"faceIndex", index}, {"left", 0.1}, {"top", 0.1}, {"right", 0.4}, {"bottom", 0.5}, {"landmarkCount", 5}};
  // The change overwrites single keys and keeps the rest, so {"left", 0.5} with {"right", 0.9}
  // moves the face sideways and leaves top and bottom as they were.
  f.update(change);
  return f;
}
// Identity records use snake_case keys, unlike the camelCase of the surrounding bundle. The face
// is named by its number written as text, which the check matches against the faceIndex values of
// faceInstances.
json identity(const std::string& space, const std::string& face_id, json change = json::object()) {
  std::vector<float> unit(512, 0.0f);
  // A single 1 among zeros gives a vector of length 1, in line with the l2 normalization and the
  // 512 dimensions that the manifest declares.
  unit[3] = 1.0f;
  json e = {{"space_id", space}, {"face_instance_id", face_id}, {"identity_profile_id", kIdentity},
            {"source_blob", kBlob}, {"aligned_input_sha256", std::string(64, 'F')}, {"vector", unit}};
  e.update(change);
  return e;
}
json face_signals(int count, json change = json::object()) {
  // With the status "comparable" an eyes score is required, and the check refuses the signal when
  // it is null. The expression score may be null even then.
  json f = {{"detectedFaceCount", count}, {"evidenceStatus", "comparable"}, {"eyesOpenScore", 0.8},
            {"expressionScore", nullptr}};
  f.update(change);
  return f;
}
json quality_signals(double overall = 0.7) {
  // The sharpness score is deliberately an integer, so the accepted bundles also show that a whole
  // number reads as a score.
  return {{"overallScore", overall}, {"sharpnessScore", 1}, {"exposureScore", 0.5}};
}
json fingerprint(std::size_t bytes = 32, int quality = 90) {
  // The defaults are the accepted form: 32 bytes and a quality within 100. Other sizes and
  // qualities are passed in to find out where reading or checking stops them.
  return {{"fingerprint", std::vector<int>(bytes, 255)}, {"quality", quality}};
}

// Every signal: two faces, one identity.
json full_bundle(const std::string& space) {
  // The second face is moved to 0.5 to 0.9 so the two boxes do not overlap. The identity names it
  // as "+1", which has to parse to face number 1 for the bundle to pass the check. The detected
  // count of 2 must equal the number of face instances.
  return {{"copyFingerprint", envelope(kFingerprint, "copy_fingerprint", fingerprint())},
          {"visualEmbedding", envelope(kVisual, "visual_embedding", {0.6, 0.8})},
          {"quality", envelope(kQuality, "zevir_quality", quality_signals())},
          {"face", envelope(kFace, "face_curation", face_signals(2))},
          {"faceInstances", {face_instance(0), face_instance(1, {{"left", 0.5}, {"right", 0.9}})}},
          {"faceIdentity", envelope(kIdentity, "face_identity_embedding", {identity(space, "+1")})}};
}

// Turns both outcomes into one string so that a table can compare them. The marker <read> differs
// from the error texts in the table, so a bundle that reads by mistake cannot pass for an expected
// failure.
std::string read_error(const std::string& text) {
  auto read = ambrisa::json::read_text<CurationSignalBundle>(text);
  return read ? std::string("<read>") : read.error().message;
}

// Pins the reader's exact messages first, then the writer: what is written must read back and give
// the same JSON when written again.
TEST(CurationBundleRecords, ReadersTakeBothFormsAndWritingRoundTrips) {
  struct Case {
    std::string text;
    std::string error;  // <read> when the bundle reads
  };
  // One byte short of the 32 needed. In the case that uses it the profile is also an empty array,
  // and the expected message is about the profile, which shows that the earlier field is reported
  // first.
  const std::string fp31 = json(std::vector<int>(31, 1)).dump();
  // A struct reads from an object or from an array of its fields in order, so six positions make a
  // bundle and a face may be six plain numbers. Only faceInstances is required, and it may be
  // empty but not null. The other signals may be null or absent, an unknown key is skipped, and a
  // repeated key is an error even when both values are null.
  const std::vector<Case> cases = {
      {"{}", "missing field `faceInstances`"},
      {R"({"faceInstances":null})", "invalid type: null, expected a sequence"},
      {R"({"faceInstances":[],"copyFingerprint":null,"extra":{"a":1}})", "<read>"},
      {"[null,null,null,null,[],null]", "<read>"},
      {"[null]", "invalid length 1, expected struct CurationSignalBundle with 6 elements"},
      {R"({"faceInstances":[[0,0.1,0.2,0.5,0.6,5]]})", "<read>"},
      {R"({"faceInstances":[],"face":null,"face":null})", "duplicate field `face`"},
      {R"({"faceInstances":[],"copyFingerprint":{"profile":[],"value":{"fingerprint":)" + fp31 +
           R"(,"quality":1},"evidence":1}})",
       "invalid length 0, expected struct ModelProfileDescriptor with 4 elements"},
      {R"({"faceInstances":[],"quality":{"profile":["0d9a7c1e-1111-4a2b-8c3d-000000000003","zevir_quality","v1",{}],)"
       R"("value":{"overallScore":1,"sharpnessScore":1,"exposureScore":1},"evidence":{"x":[1]}}})",
       "<read>"},
      {R"({"faceInstances":[],"visualEmbedding":{"profile":["0d9a7c1e-1111-4a2b-8c3d-000000000002","visual_embedding","v1",{}],"value":[1,0]}})",
       "missing field `evidence`"},
      {R"({"faceInstances":[],"visualEmbedding":{"profile":["0d9a7c1e-1111-4a2b-8c3d-000000000002","visual_embedding","v1",{}],"value":null,"evidence":null}})",
       "invalid type: null, expected a sequence"},
      {R"({"faceInstances":[],"visualEmbedding":{"evidence":null}})", "missing field `profile`"},
      {R"({"faceInstances":[{"faceIndex":-1,"left":0,"top":0,"right":1,"bottom":1,"landmarkCount":1}]})",
       "invalid value: integer `-1`, expected u16"},
      {R"({"faceInstances":[],"face":{"profile":["0d9a7c1e-1111-4a2b-8c3d-000000000004","face_curation","v1",{}],)"
       R"("value":{"detectedFaceCount":0,"evidenceStatus":"Comparable"},"evidence":null}})",
       "unknown variant `Comparable`, expected one of `not_evaluated`, `incomplete`, `comparable`"},
  };
  // The whole message is compared, so a change in the reader's wording shows up here; the bundle
  // text is printed to tell the cases apart.
  for (const auto& c : cases) EXPECT_EQ(read_error(c.text), c.error) << c.text;

  // A fingerprint of 31 bytes, one of 33, and a quality of 256 fail while reading.
  for (const json& value : {fingerprint(31), fingerprint(33), fingerprint(32, 256)}) {
    const json bundle = {{"faceInstances", json::array()},
                         {"copyFingerprint", envelope(kFingerprint, "copy_fingerprint", value)}};
    // Only the failure is asked for here, not its wording.
    EXPECT_NE(read_error(bundle.dump()), "<read>") << value.dump();
  }

  const std::string space = "11111111-2222-3333-4444-555555555555";
  auto bundle = ambrisa::json::read_text<CurationSignalBundle>(full_bundle(space).dump());
  // The bundle is dereferenced on the next line, so a failed read has to end the test here.
  ASSERT_TRUE(bundle) << bundle.error().with_path();
  const json written = ambrisa::json::write_value(*bundle);
  // An optional score without a value is written as null and its key is kept, which gives the
  // written form a fixed set of keys.
  EXPECT_TRUE(written["face"]["value"]["expressionScore"].is_null());
  // The face id stays the text that came in; it is not rewritten as "1" although the check treats
  // it as number 1.
  EXPECT_EQ(written["faceIdentity"]["value"][0]["face_instance_id"], "+1");
  auto again = ambrisa::json::read_value<CurationSignalBundle>(written);
  ASSERT_TRUE(again) << again.error().message;
  // The second writing is compared with the first one rather than with the input, because the
  // property wanted is that the written form no longer changes.
  EXPECT_EQ(ambrisa::json::write_value(*again), written);
  // The check also passes on the bundle that went through writing and reading, and it reports
  // acceptance as an empty optional.
  EXPECT_EQ(curation_bundle_refusal(*again), std::nullopt);
}

// Runs the check alone on bundles that do read, and compares the complete refusal text, including
// the counts it reports.
TEST(CurationBundleRecords, CheckRefusesWhatTheCatalogCouldNotStore) {
  const std::string space = "11111111-2222-3333-4444-555555555555";
  const std::string contract = "curation provider output violates its model profile contract: ";
  auto with = [&](json change) {
    json b = full_bundle(space);
    // The update works on top-level keys and replaces a signal as a whole, so a case has to give
    // the full envelope. Setting a key to null removes that signal, as the reader takes null for
    // absent.
    b.update(change);
    return b;
  };
  struct Case {
    const char* name;
    json bundle;
    std::string refusal;  // empty: accepted
  };
  // In the refusals, validValue separates two causes. It is false when the value itself is bad, as
  // with a score of 1.5 or 1e39, which no float can hold. It is true when only the profile is
  // wrong, as when quality borrows kVisual, already used by the visual embedding. A face with zero
  // landmarks is counted under invalidBounds. Identity "7" matches neither face 0 nor face 1,
  // giving invalidFaceIds=1, and naming face "1" twice gives duplicateIdentityIds=1.
  const std::vector<Case> cases = {
      {"every signal", full_bundle(space), ""},
      {"quality alone", {{"faceInstances", json::array()}, {"quality", envelope(kQuality, "zevir_quality", quality_signals())}}, ""},
      {"no signal", {{"faceInstances", json::array()}}, "curation provider produced no capabilities"},
      {"faces without a face signal", with({{"face", nullptr}, {"faceIdentity", nullptr}}),
       contract + "face instances exist without face signals"},
      {"identity without a face signal", with({{"face", nullptr}, {"faceInstances", json::array()}}),
       contract + "identity exists without face signals"},
      {"score above 1", with({{"quality", envelope(kQuality, "zevir_quality", quality_signals(1.5))}}),
       contract + "invalid capability/profile/value: capability=zevir_quality, profile=" + kQuality + ", validValue=false"},
      {"score beyond the float range", with({{"quality", envelope(kQuality, "zevir_quality", quality_signals(1e39))}}),
       contract + "invalid capability/profile/value: capability=zevir_quality, profile=" + kQuality + ", validValue=false"},
      {"fingerprint quality 101", with({{"copyFingerprint", envelope(kFingerprint, "copy_fingerprint", fingerprint(32, 101))}}),
       contract + "invalid capability/profile/value: capability=copy_fingerprint, profile=" + kFingerprint +
           ", validValue=false"},
      {"profile of another capability", with({{"quality", envelope(kQuality, "quality", quality_signals())}}),
       contract + "invalid capability/profile/value: capability=quality, profile=" + kQuality + ", validValue=true"},
      {"profile used twice", with({{"quality", envelope(kVisual, "zevir_quality", quality_signals())}}),
       contract + "invalid capability/profile/value: capability=zevir_quality, profile=" + kVisual + ", validValue=true"},
      {"empty visual embedding", with({{"visualEmbedding", envelope(kVisual, "visual_embedding", json::array())}}),
       contract + "invalid capability/profile/value: capability=visual_embedding, profile=" + kVisual +
           ", validValue=false"},
      {"comparable without eyes", with({{"face", envelope(kFace, "face_curation", face_signals(2, {{"eyesOpenScore", nullptr}}))}}),
       contract + "invalid capability/profile/value: capability=face_curation, profile=" + kFace + ", validValue=false"},
      {"face count off", with({{"face", envelope(kFace, "face_curation", face_signals(3))}}),
       contract + "invalid face instances: detected=3, instances=2, invalidBounds=false, duplicateIndexes=false"},
      {"no landmarks", with({{"faceInstances", {face_instance(0, {{"landmarkCount", 0}}), face_instance(1)}}}),
       contract + "invalid face instances: detected=2, instances=2, invalidBounds=true, duplicateIndexes=false"},
      {"face number twice", with({{"faceInstances", {face_instance(1), face_instance(1)}}}),
       contract + "invalid face instances: detected=2, instances=2, invalidBounds=false, duplicateIndexes=true"},
      {"identity of no face", with({{"faceIdentity", envelope(kIdentity, "face_identity_embedding", {identity(space, "7")})}}),
       contract + "invalid identity bundle: identities=1, instances=2, invalidEmbeddings=0, invalidFaceIds=1, "
                  "duplicateIdentityIds=0"},
      {"identity twice", with({{"faceIdentity", envelope(kIdentity, "face_identity_embedding", {identity(space, "1"), identity(space, "1")})}}),
       contract + "invalid identity bundle: identities=2, instances=2, invalidEmbeddings=0, invalidFaceIds=0, "
                  "duplicateIdentityIds=1"},
      {"identity digest short", with({{"faceIdentity", envelope(kIdentity, "face_identity_embedding",
                                                                 {identity(space, "0", {{"aligned_input_sha256", "ab"}})})}}),
       contract + "invalid identity bundle: identities=1, instances=2, invalidEmbeddings=1, invalidFaceIds=0, "
                  "duplicateIdentityIds=0"},
      {"no identities", with({{"faceIdentity", envelope(kIdentity, "face_identity_embedding", json::array())}}),
       contract + "invalid capability/profile/value: capability=face_identity_embedding, profile=" + kIdentity +
           ", validValue=false"},
  };
  for (const auto& c : cases) {
    auto bundle = ambrisa::json::read_text<CurationSignalBundle>(c.bundle.dump());
    // Each of these bundles must get past the reader; otherwise a case would no longer exercise
    // the check it was written for.
    ASSERT_TRUE(bundle) << c.name << ": " << bundle.error().with_path();
    // An accepted bundle gives no refusal, which value_or turns into the empty string used in the
    // table.
    EXPECT_EQ(curation_bundle_refusal(*bundle).value_or(""), c.refusal) << c.name;
  }
}

// Prepares what a result post depends on: two blobs, the five profiles with the manifests the
// bundles carry, and two registered workers. Assets and jobs are left to the test, which makes
// them anew for each case.
class CurationIntake : public testing::WorkerServerTest {
 protected:
  void SetUp() override {
    // A fatal failure inside start_server only leaves that function, so this wrapper is needed to
    // stop the setup as well.
    ASSERT_NO_FATAL_FAILURE(start_server("corbrin-curation-"));
    // Both hashes get a row because one case later switches an asset's original to kOtherBlob.
    sql("INSERT INTO blobs (blob_hash) VALUES ($1), ($2)", {kBlob, kOtherBlob});
    const std::vector<std::pair<const char*, const char*>> profiles = {{kFingerprint, "copy_fingerprint"},
                                                                       {kVisual, "visual_embedding"},
                                                                       {kQuality, "zevir_quality"},
                                                                       {kFace, "face_curation"},
                                                                       {kIdentity, "face_identity_embedding"}};
    // Here id and kIdentity are compared as pointers. That holds because the list above copies
    // kIdentity itself; ids taken from elsewhere would need a text comparison.
    for (const auto& [id, capability] : profiles) {
      sql("INSERT INTO model_profiles (model_profile_id, space_id, capability, profile_version, manifest) "
          "VALUES ($1, $2, $3, 'v1', $4)",
          {std::string(id), space_, std::string(capability),
           ambrisa::db::Json{(id == kIdentity ? identity_manifest() : json::object()).dump()}});
    }
    // The second worker is registered too, so that its post is turned down because of the lease
    // and not because the worker is unknown.
    for (const char* worker : {kWorker, kOtherWorker}) {
      const auto answer = post("/tessit/v1/register",
                               {{"workerId", worker}, {"displayName", "Box"}, {"platform", "linux"},
                                {"architecture", "x86_64"},
                                {"capabilities", {"visual_embedding", "zevir_quality", "face_curation", "face_identity_embedding"}},
                                {"modelProfileIds", {kFingerprint, kVisual, kQuality, kFace, kIdentity}}});
      ASSERT_EQ(answer.status, 200) << answer.body;
    }
  }
};

// Each case: a fresh curation job claimed by kWorker, an optional catalog change
// ($1 job, $2 asset), one post by `worker` with `result`. A catalog error keeps
// its detail in the server's log; the answer only says the operation failed.
TEST_F(CurationIntake, ResultIsParkedOnceUnderTheLease) {
  const std::string contract = "curation provider output violates its model profile contract: ";
  const json full = full_bundle(space_);
  // The smallest bundle the check accepts. Cases about leases, payloads and profiles use it so
  // that nothing else in the bundle can cause the refusal.
  const json quality_only = {{"faceInstances", json::array()},
                             {"quality", envelope(kQuality, "zevir_quality", quality_signals())}};
  struct Case {
    const char* name;
    json result;
    // SQL run between the claim and the post; when it is empty the catalog stays as it was.
    std::string change;
    std::string worker;
    unsigned status;
    // Searched for within the response body, so it may be just a part of the answer.
    std::string message;
  };
  // Both parameters are bound for every change, so each statement has to mention both. The asset
  // id is never empty, which makes the second condition true and leaves job_id to select the row.
  const std::string on_job = " WHERE job_id = $1::uuid AND $2 <> ''";
  // A lost lease answers 409, whether it expired, belongs to another worker or has a pause
  // requested. A job payload that disagrees with the post answers 500. A changed original is again
  // 409 but with its own message, and a bundle or profile that does not fit answers 400.
  const std::vector<Case> cases = {
      {"every signal", full, "", kWorker, 200, R"({"committed":true})"},
      {"quality alone", quality_only, "", kWorker, 200, R"({"committed":true})"},
      {"bundle refused by the check", {{"faceInstances", json::array()}}, "", kWorker, 400,
       "curation provider produced no capabilities"},
      {"expired lease", quality_only, "UPDATE jobs SET lease_expires_at = now() - interval '1 second'" + on_job,
       kWorker, 409, "worker curation lease expired or was replaced"},
      {"another worker's lease", quality_only, "", kOtherWorker, 409, "worker curation lease expired or was replaced"},
      {"pause requested", quality_only, "UPDATE jobs SET pause_requested = true" + on_job, kWorker, 409,
       "worker curation lease expired or was replaced"},
      {"payload of another asset", quality_only,
       "UPDATE jobs SET payload = jsonb_set(payload, '{assetId}', to_jsonb(gen_random_uuid()::text))" + on_job,
       kWorker, 500, "catalog operation failed"},
      {"payload of another original", quality_only,
       "UPDATE jobs SET payload = jsonb_set(payload, '{sourceBlob}', '\"" + kOtherBlob + "\"')" + on_job, kWorker, 500,
       "catalog operation failed"},
      {"payload that is no object", quality_only, "UPDATE jobs SET payload = '[1]'" + on_job, kWorker, 500,
       "catalog operation failed"},
      {"profile the payload does not list", quality_only,
       "UPDATE jobs SET payload = jsonb_set(payload, '{analysisProfiles}', jsonb_build_array($2::text))"
       " WHERE job_id = $1::uuid",
       kWorker, 500, "catalog operation failed"},
      {"original changed since the job was queued", quality_only,
       "UPDATE assets SET original_blob_hash = '" + kOtherBlob + "' WHERE asset_id = $2::uuid AND $1 <> ''", kWorker,
       409, "worker curation result was not accepted"},
      {"profile the catalog does not know", quality_only,
       "DELETE FROM model_profiles WHERE capability = 'zevir_quality' AND $1 <> '' AND $2 <> ''", kWorker, 400,
       "is not a zevir_quality profile of this space"},
      // The stored profile is the one that counts: one for another face profile refuses the bundle.
      {"identity profile stored for another face profile", full,
       "UPDATE model_profiles SET manifest = manifest || '{\"compatibleFaceProfileId\":\"" + std::string(kVisual) +
           "\"}' WHERE capability = 'face_identity_embedding' AND $1 <> '' AND $2 <> ''",
       kWorker, 400, "a model profile id cannot be reused with different provenance"},
      {"profile stored with another version", quality_only,
       "UPDATE model_profiles SET profile_version = 'v2' WHERE capability = 'zevir_quality' AND $1 <> '' AND $2 <> ''",
       kWorker, 400, "a model profile id cannot be reused with different provenance"},
  };
  for (const Case& c : cases) {
    // The inbox has no delete of its own, yet the counts below expect only the current case's row,
    // so an earlier accepted row must disappear together with its job or asset.
    sql("DELETE FROM jobs");
    sql("DELETE FROM assets");
    // Undoes the cases that delete the quality profile or give it version v2: the insert brings a
    // missing row back, and the conflict branch resets one that is still there.
    sql("INSERT INTO model_profiles (model_profile_id, space_id, capability, profile_version, manifest) "
        "VALUES ($1, $2, 'zevir_quality', 'v1', '{}') "
        "ON CONFLICT (model_profile_id, space_id) DO UPDATE SET profile_version = 'v1', manifest = '{}'",
        {std::string(kQuality), space_});
    // Puts kFace back after the case that stores kVisual as the compatible face profile. The cast
    // to text is needed because to_jsonb takes any type and cannot infer one from a bare
    // parameter.
    sql("UPDATE model_profiles SET manifest = jsonb_set(manifest, '{compatibleFaceProfileId}', to_jsonb($1::text)) "
        "WHERE capability = 'face_identity_embedding'",
        {std::string(kFace)});
    const std::string asset = ambrisa::platform::Uuid::random_v4().to_string();
    sql("INSERT INTO assets (asset_id, space_id, original_blob_hash, media_kind) VALUES ($1, $2, $3, 'image')",
        {asset, space_, kBlob});
    const std::string job = ambrisa::platform::Uuid::random_v4().to_string();
    const json payload = {{"assetId", asset}, {"sourceBlob", kBlob},
                          {"analysisProfiles", {kFingerprint, kVisual, kQuality, kFace, kIdentity}}};
    // The deduplication key contains the new job id, so no two cases share a key.
    sql("INSERT INTO jobs (job_id, space_id, kind, deduplication_key, payload) VALUES ($1, $2, 'analyze_curation_asset', $3, $4)",
        {job, space_, "curation:" + job, ambrisa::db::Json{payload.dump()}});
    // The claim comes before the change, because the cases alter a job that is already running
    // under kWorker's lease. Changing it first would test claiming instead.
    const auto claimed = post("/tessit/v1/jobs/curation/claim", {{"workerId", kWorker}});
    // Makes sure the lease belongs to the job just queued; posting for a different job would make
    // the later results meaningless.
    ASSERT_EQ(json::parse(claimed.body)["job"]["job_id"], job) << c.name << ": " << claimed.body;
    if (!c.change.empty()) sql(c.change, {job, asset});
    // The body keeps the original asset and blob even when the change has altered the payload, and
    // that disagreement is what those cases test.
    const json body = {{"workerId", c.worker}, {"jobId", job}, {"assetId", asset}, {"sourceBlob", kBlob},
                       {"result", c.result}};
    const auto answer = post("/tessit/v1/jobs/curation-result", body);
    EXPECT_EQ(answer.status, c.status) << c.name << ": " << answer.body;
    EXPECT_NE(answer.body.find(c.message), std::string::npos) << c.name << ": " << answer.body;
    const bool accepted = c.status == 200;
    // A refused post leaves the job exactly as claimed: running, without progress detail and still
    // owned by kWorker, even when the lease has run out or the other worker posted. An accepted
    // one clears the owner, shown as "-".
    EXPECT_EQ(scalar("SELECT state || ' ' || COALESCE(progress_detail, '<null>') || ' ' || "
                     "COALESCE(lease_owner::text, '-') AS v FROM jobs WHERE job_id = $1",
                     {job}),
              accepted ? "succeeded Result accepted -" : "running <null> " + std::string(kWorker))
        << c.name;
    // A refusal must leave nothing behind in the inbox, not even a row marked as failed.
    EXPECT_EQ(scalar("SELECT count(*)::text AS v FROM remote_curation_result_inbox"), accepted ? "1" : "0") << c.name;
    if (accepted) {
      // The stored object is the server's writing of the bundle and reads back.
      auto conn = catalog_->pool().acquire();
      auto row = (*conn)->query_optional(
          "SELECT result::text AS v, worker_id::text || ' ' || asset_id::text || ' ' || source_blob_hash AS w "
          "FROM remote_curation_result_inbox WHERE job_id = $1 AND state = 'pending'",
          {job});
      // Two layers are tested: the query has to succeed, and it has to find a pending row.
      ASSERT_TRUE(row && *row) << c.name;
      const auto stored = json::parse(*(**row).get<std::string>("v"));
      EXPECT_EQ(*(**row).get<std::string>("w"), std::string(kWorker) + " " + asset + " " + kBlob);
      auto bundle = ambrisa::json::read_value<CurationSignalBundle>(stored);
      ASSERT_TRUE(bundle) << c.name << ": " << bundle.error().message;
      // Writing the stored bundle again changes nothing, so the inbox already holds the writer's
      // own form.
      EXPECT_EQ(ambrisa::json::write_value(*bundle), stored) << c.name;
      // A signal missing from the post is stored as an explicit null, as in the quality-only case.
      EXPECT_EQ(stored["copyFingerprint"].is_null(), !c.result.contains("copyFingerprint")) << c.name;
      // The first post ended the job and released its lease, so the identical second one is a
      // conflict and does not add a row.
      const auto twice = post("/tessit/v1/jobs/curation-result", body);
      EXPECT_EQ(twice.status, 409) << c.name << ": posted twice";
      EXPECT_EQ(scalar("SELECT count(*)::text AS v FROM remote_curation_result_inbox"), "1") << c.name;
    }
  }
  // The body is incomplete as well, yet the answer is 401, so the token is judged before the body.
  // The next post repeats this with a complete body.
  EXPECT_EQ(post("/tessit/v1/jobs/curation-result", {{"workerId", kWorker}}, kApiToken).status, 401);
  // The job and asset ids only need to be well-formed here, since neither post below gets as far
  // as looking them up.
  const json valid = {{"workerId", kWorker}, {"jobId", kWorker}, {"assetId", kWorker}, {"sourceBlob", kBlob},
                      {"result", quality_only}};
  EXPECT_EQ(post("/tessit/v1/jobs/curation-result", valid, kApiToken).status, 401);
  json unknown = valid;
  // An unknown key in the request itself is refused with 422, whereas the bundle's own reader
  // skips unknown keys.
  unknown["extra"] = 1;
  EXPECT_EQ(post("/tessit/v1/jobs/curation-result", unknown).status, 422);
}

}  // namespace
}  // namespace corbrin
