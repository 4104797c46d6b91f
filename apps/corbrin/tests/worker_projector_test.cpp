// The result projectors against a real server and catalog: results posted
// through the worker routes end up stored once a projector pass has run.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include <nlohmann/json.hpp>

#include "ambrisa/library/context.hpp"
#include "ambrisa/testsupport/migrated_database.hpp"
#include "ambrisa/testsupport/test_database.hpp"
#include "projectors/projector_curation_results.hpp"
#include "projectors/projector_curation_signals.hpp"
#include "ambrisa/db/catalog/pet_identities.hpp"
#include "ambrisa/db/catalog/pet_analysis.hpp"
#include "projectors/projector_pet_results.hpp"
#include "test_client.hpp"
#include "worker_server_fixture.hpp"

namespace corbrin {
namespace {

using nlohmann::json;
using testing::ClientResponse;
using testing::kWorkerToken;
using testing::send;
using testing::TestServer;

// Posts pet and curation results through the worker routes, runs a projector pass by calling it
// directly, and reads the catalog tables to see what was stored. A helper queues, claims and posts
// one job, which leaves a pending inbox row; the pass then applies that row or leaves it pending
// with an error. Later posts for the same asset show how pets and face numbers survive a new
// analysis. Two tests go below that path, to face matching and to pet clustering, and the last one
// starts the real server program and waits for it to apply a row by itself.
constexpr const char* kWorker = "6a1f4f0e-2b5c-4f63-8d2a-6f0c1b7e9a11";
constexpr const char* kPetDetector = "520c94c6-18cb-43a7-9f27-d0102dd863ba";
constexpr const char* kPetIdentity = "ff786f3a-a088-4418-a899-a82f063a092c";
constexpr const char* kFingerprint = "0d9a7c1e-1111-4a2b-8c3d-000000000001";
constexpr const char* kVisual = "0d9a7c1e-1111-4a2b-8c3d-000000000002";
constexpr const char* kQuality = "0d9a7c1e-1111-4a2b-8c3d-000000000003";
constexpr const char* kFace = "8e63731c-25b2-42cd-9fb9-c623fa540191";
constexpr const char* kIdentity = "e844e780-8079-46b1-999d-2e3a27078a50";
// The asset, the job payload and the posted result all carry this one hash, so the guards on the
// source blob have nothing to object to.
const std::string kBlob(64, 'a');

// A unit vector of 512 values with the given leading values.
std::vector<float> unit(std::vector<float> head) {
  // Only pads with zeros and does not normalize, so the leading values must already have length 1:
  // {0.8, 0.6} does, as 0.64 + 0.36 = 1.
  head.resize(512, 0.0f);
  return head;
}

json pet_detection(int index, const std::string& species, const std::optional<std::vector<float>>& embedding) {
  // A detection without an embedding carries an explicit null. Such a detection is stored but
  // takes no part in grouping detections into pets.
  return {{"detectionIndex", index}, {"species", species}, {"confidence", 0.9}, {"left", 0.1}, {"top", 0.1},
          {"right", 0.5}, {"bottom", 0.6}, {"embedding", embedding ? json(*embedding) : json(nullptr)}};
}

json pet_result(json detections) {
  // Version v1 and the empty manifests repeat the profile rows inserted by the fixture and have to
  // change together with them.
  return {{"detectorProfile", {{"modelProfileId", kPetDetector}, {"capability", "pet_detection"},
                               {"profileVersion", "v1"}, {"manifest", json::object()}}},
          {"identityProfile", {{"modelProfileId", kPetIdentity}, {"capability", "pet_identity_embedding"},
                               {"profileVersion", "v1"}, {"manifest", json::object()}}},
          {"detections", std::move(detections)}};
}

// Holds the setup and the hand-in steps for pet results. The curation fixture builds on it and
// adds its own profiles.
class Projectors : public testing::WorkerServerTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(start_server("corbrin-projector-"));
    sql("INSERT INTO blobs (blob_hash) VALUES ($1)", {kBlob});
    // The two pet profiles share the $3 parameter for the space. They are stored before the worker
    // registers with their ids.
    sql("INSERT INTO model_profiles (model_profile_id, space_id, capability, profile_version, manifest) VALUES "
        "($1, $3, 'pet_detection', 'v1', '{}'), ($2, $3, 'pet_identity_embedding', 'v1', '{}')",
        {std::string(kPetDetector), std::string(kPetIdentity), space_});
    // Registration has to succeed here, since the claims in the helpers are made under this worker
    // id.
    ASSERT_EQ(post("/tessit/v1/register",
                   {{"workerId", kWorker}, {"displayName", "Box"}, {"platform", "linux"}, {"architecture", "x86_64"},
                    {"capabilities", {"pet_detection", "pet_identity_embedding"}},
                    {"modelProfileIds", {kPetDetector, kPetIdentity}}})
                  .status,
              200);
  }

  std::string add_asset() {
    const std::string id = ambrisa::platform::Uuid::random_v4().to_string();
    // Assets differ only in their id and share the one blob, so a test can add one without
    // preparing anything else.
    sql("INSERT INTO assets (asset_id, space_id, original_blob_hash, media_kind) VALUES ($1, $2, $3, 'image')",
        {id, space_, kBlob});
    return id;
  }

  // Queues a pet job for the asset, claims it as the worker and posts the result.
  void hand_in_pet_result(const std::string& asset, const json& result) {
    const std::string job = ambrisa::platform::Uuid::random_v4().to_string();
    const json payload = {{"assetId", asset}, {"sourceBlob", kBlob}, {"analysisProfiles", {kPetDetector, kPetIdentity}}};
    // The job id is part of the deduplication key, so the same asset can be analysed again within
    // one test.
    sql("INSERT INTO jobs (job_id, space_id, kind, deduplication_key, payload) VALUES ($1, $2, 'analyze_pet_asset', $3, $4)",
        {job, space_, "pet:" + job, ambrisa::db::Json{payload.dump()}});
    const auto claimed = post("/tessit/v1/jobs/pet/claim", {{"workerId", kWorker}});
    // The claim hands out a job of the server's choosing, so this confirms it is the one just
    // queued. A failed assertion ends only this helper; the calling test goes on.
    ASSERT_NE(claimed.body.find(job), std::string::npos) << claimed.body;
    const auto answer = post("/tessit/v1/jobs/pet-result", {{"workerId", kWorker}, {"jobId", job}, {"assetId", asset},
                                                            {"sourceBlob", kBlob}, {"result", result}});
    // After a 200 the result is merely parked in the inbox. The tables of detections stay as they
    // were until a pass is run.
    ASSERT_EQ(answer.status, 200) << answer.body;
  }
};

// Follows one asset through two analyses, to show how detections are grouped at first and what
// remains of the groups when a newer result replaces the older one.
TEST_F(Projectors, PetResultBecomesDetectionsAndPets) {
  const std::string asset = add_asset();
  // Two cats 0.2 apart in cosine distance, one far from both, and a dog without an embedding.
  hand_in_pet_result(asset, pet_result({pet_detection(0, "cat", unit({1.0f})),
                                        pet_detection(1, "cat", unit({0.8f, 0.6f})),
                                        pet_detection(2, "cat", unit({0.0f, 0.0f, 1.0f})),
                                        pet_detection(3, "dog", std::nullopt)}));
  // The return value counts the rows applied in this pass, so 1 means the posted result was stored
  // and not merely looked at.
  EXPECT_EQ(apply_pending_pet_results(catalog_->pool()), 1u);
  EXPECT_EQ(scalar("SELECT state || ' ' || (applied_at IS NOT NULL) AS v FROM remote_pet_result_inbox"), "applied true");
  EXPECT_EQ(scalar("SELECT detected_count::text || ' ' || identity_profile_id AS v FROM asset_pet_analysis_runs"),
            "4 " + std::string(kPetIdentity));
  // Each part joins the index, the species and whether an embedding was kept, so "3dogfalse" is
  // detection 3, a dog without one.
  EXPECT_EQ(scalar("SELECT string_agg(detection_index || species || (embedding IS NOT NULL)::text, ',' ORDER BY "
                   "detection_index) AS v FROM asset_pet_detections"),
            "0cattrue,1cattrue,2cattrue,3dogfalse");
  // The two close cats are one pet, the third another; the dog takes no part.
  EXPECT_EQ(scalar("SELECT string_agg(n::text, ',' ORDER BY n) AS v FROM (SELECT count(*) AS n FROM "
                   "pet_detection_memberships WHERE origin = 'model' GROUP BY pet_id) groups"),
            "1,2");
  // Only the length of the cluster key is checked, not its content. The count of two agrees with
  // the two groups found above.
  EXPECT_EQ(scalar("SELECT count(*)::text AS v FROM pets WHERE active AND length(model_cluster_key) = 64"), "2");
  // Detection 0 belongs to the close pair, so this is the pet that should survive the second
  // analysis. Keeping its id lets the test follow that pet.
  const std::string pair_pet = scalar("SELECT pet_id::text AS v FROM pet_detection_memberships WHERE detection_index = 0");
  // A name given by hand makes the pet recognizable afterwards: if reclustering created a new pet
  // instead of keeping this one, the name would be gone.
  sql("UPDATE pets SET display_name = 'Mimi' WHERE pet_id = $1", {pair_pet});

  // A newer analysis of the same asset finds only the pair: the named pet keeps
  // them, the lone cat's pet is left without members and becomes inactive.
  hand_in_pet_result(asset, pet_result({pet_detection(0, "cat", unit({1.0f})),
                                        pet_detection(1, "cat", unit({0.8f, 0.6f}))}));
  EXPECT_EQ(apply_pending_pet_results(catalog_->pool()), 1u);
  // The new result replaces the detections of the old one. The count falls from 4 to 2 and does
  // not grow to 6.
  EXPECT_EQ(scalar("SELECT count(*)::text AS v FROM asset_pet_detections"), "2");
  EXPECT_EQ(scalar("SELECT string_agg(display_name || ' ' || active::text, ',') AS v FROM pets WHERE active"),
            "Mimi true");
  // The members are looked up by the old pet id, which proves that the pair stayed with the same
  // row and not with a copy of the same name.
  EXPECT_EQ(scalar("SELECT count(*)::text AS v FROM pet_detection_memberships WHERE pet_id = $1", {pair_pet}), "2");
  // The pet that lost its only cat is kept as an inactive row and not deleted.
  EXPECT_EQ(scalar("SELECT count(*)::text AS v FROM pets WHERE NOT active"), "1");
  // An applied row is not picked up again, so running a pass twice does no harm.
  EXPECT_EQ(apply_pending_pet_results(catalog_->pool()), 0u) << "nothing is left pending";
}

// A row that cannot be stored stays pending with its reason and goes behind
// rows never tried, so it never holds them back.
TEST_F(Projectors, FailingPetRowStaysPendingBehindNewRows) {
  const std::string asset = add_asset();
  // Two detections with the index 4 collide, although each of them would be valid alone. They have
  // no embedding, so the failure cannot come from a vector.
  const json duplicate = pet_result({pet_detection(4, "cat", std::nullopt), pet_detection(4, "cat", std::nullopt)});
  const std::string stuck = ambrisa::platform::Uuid::random_v4().to_string();
  // The job is entered as already succeeded and the inbox row below is written directly, which
  // puts the bad result in front of the projector without passing the worker route.
  sql("INSERT INTO jobs (job_id, space_id, kind, deduplication_key, payload, state) "
      "VALUES ($1, $2, 'analyze_pet_asset', $3, '{}', 'succeeded')",
      {stuck, space_, "pet:" + stuck});
  // The row is dated an hour back, so it is older than the one handed in later. If age alone
  // decided the order, it would come first again.
  sql("INSERT INTO remote_pet_result_inbox (job_id, space_id, worker_id, asset_id, source_blob_hash, "
      "detector_profile_id, identity_profile_id, result, accepted_at) "
      "VALUES ($1, $2, $3, $4, $5, $6, $7, $8, now() - interval '1 hour')",
      {stuck, space_, std::string(kWorker), asset, kBlob, std::string(kPetDetector), std::string(kPetIdentity),
       ambrisa::db::Json{duplicate.dump()}});
  // A failing row is not counted as applied, and the call still returns normally.
  EXPECT_EQ(apply_pending_pet_results(catalog_->pool()), 0u);
  EXPECT_EQ(scalar("SELECT state || ': ' || last_error AS v FROM remote_pet_result_inbox WHERE job_id = $1", {stuck}),
            "pending: pet detection requires valid cat/dog bounds, profiles, source Blob, and optional normalized "
            "512D identity embedding");
  // Neither of the two detections is left behind, not even the first, which had no duplicate at
  // its turn.
  EXPECT_EQ(scalar("SELECT count(*)::text AS v FROM asset_pet_detections"), "0");

  hand_in_pet_result(asset, pet_result({pet_detection(0, "dog", std::nullopt)}));
  // A batch of one row shows which row stands at the head of the queue.
  auto rows = ambrisa::db::catalog::read_pending_pet_results(catalog_->pool(), 1);
  ASSERT_TRUE(rows) << rows.error().message();
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_NE(rows->front().job_id.to_string(), stuck) << "the row never tried comes first";
  // The pass applies the new row, while the failing one is still pending afterwards, which leaves
  // exactly one pending row.
  EXPECT_EQ(apply_pending_pet_results(catalog_->pool()), 1u);
  EXPECT_EQ(scalar("SELECT count(*)::text AS v FROM remote_pet_result_inbox WHERE state = 'pending'"), "1");

  // The two values just outside the allowed range of 1 to 100. Both are refused with an error and
  // are not silently brought into range.
  for (const int limit : {0, 101}) {
    auto refused = ambrisa::db::catalog::read_pending_pet_results(catalog_->pool(), static_cast<std::uint16_t>(limit));
    ASSERT_FALSE(refused) << limit;
    EXPECT_EQ(refused.error().message(), "inbox batch size must be between 1 and 100");
  }
}

json signal_profile(const char* id, const char* capability) {
  json manifest = json::object();
  // Compared as text, since two const char pointers would compare by address. The identity profile
  // alone needs a filled manifest, and it has to name kFace, the profile used for the face signal
  // in the same bundle.
  if (std::string(id) == kIdentity) {
    manifest = {{"dimensions", 512}, {"elementType", "float32"}, {"byteOrder", "little_endian"},
                {"normalization", "l2"}, {"distance", "cosine"}, {"compatibleFaceProfileId", kFace}};
  }
  return {{"modelProfileId", id}, {"capability", capability}, {"profileVersion", "v1"}, {"manifest", manifest}};
}
json output(const char* id, const char* capability, json value) {
  // The evidence is a small object instead of null, so the tests can see it arrive in the stored
  // quality row.
  return {{"profile", signal_profile(id, capability)}, {"value", std::move(value)}, {"evidence", {{"run", 1}}}};
}
// The caller chooses the number and the box, because the tests depend on how boxes overlap between
// two analyses.
json face_box(int index, double left, double top, double right, double bottom) {
  return {{"faceIndex", index}, {"left", left}, {"top", top}, {"right", right}, {"bottom", bottom},
          {"landmarkCount", 478}};
}

// Every signal: a fingerprint, a vector, quality, two faces and the identity of the first.
json curation_bundle(const std::string& space, json faces) {
  std::vector<float> identity(512, 0.0f);
  identity[9] = 1.0f;
  // The identity always belongs to the first listed face, whatever its number. The number is
  // turned into text because the record names its face by a string.
  const std::string face_id = std::to_string(faces[0]["faceIndex"].get<int>());
  // The detected count is taken from the list of faces, so the bundle stays consistent for any
  // number of them. The digest is written with a capital C on purpose; the stored row is expected
  // to show it in lower case.
  return {{"copyFingerprint", output(kFingerprint, "copy_fingerprint", {{"fingerprint", std::vector<int>(32, 7)}, {"quality", 80}})},
          {"visualEmbedding", output(kVisual, "visual_embedding", {0.6, 0.8})},
          {"quality", output(kQuality, "zevir_quality", {{"overallScore", 0.5}, {"sharpnessScore", 0.25}, {"exposureScore", 1}})},
          {"face", output(kFace, "face_curation", {{"detectedFaceCount", faces.size()}, {"evidenceStatus", "comparable"},
                                                  {"eyesOpenScore", 0.75}, {"expressionScore", nullptr}})},
          {"faceInstances", faces},
          {"faceIdentity", output(kIdentity, "face_identity_embedding",
                                  {{{"space_id", space}, {"face_instance_id", face_id}, {"identity_profile_id", kIdentity},
                                    {"source_blob", kBlob}, {"aligned_input_sha256", std::string(64, 'C')},
                                    {"vector", identity}}})}};
}

// Extends the pet fixture with the five curation profiles and a way to hand in bundles.
class CurationProjector : public Projectors {
 protected:
  void SetUp() override {
    // The override hides the base setup, so it has to be called explicitly, and first: it starts
    // the server, stores the blob and registers the worker.
    Projectors::SetUp();
    for (const auto& [id, capability] : std::vector<std::pair<const char*, const char*>>{
             {kFingerprint, "copy_fingerprint"}, {kVisual, "visual_embedding"}, {kQuality, "zevir_quality"},
             {kFace, "face_curation"}, {kIdentity, "face_identity_embedding"}}) {
      // The manifest comes from the same function that builds the bundles, so stored and posted
      // profiles agree by construction.
      sql("INSERT INTO model_profiles (model_profile_id, space_id, capability, profile_version, manifest) "
          "VALUES ($1, $2, $3, 'v1', $4)",
          {std::string(id), space_, std::string(capability),
           ambrisa::db::Json{signal_profile(id, capability)["manifest"].dump()}});
    }
    // The same worker id registers a second time, now with the curation capabilities and profiles;
    // hand_in_bundle claims its jobs under that id.
    ASSERT_EQ(post("/tessit/v1/register",
                   {{"workerId", kWorker}, {"displayName", "Box"}, {"platform", "linux"}, {"architecture", "x86_64"},
                    {"capabilities", {"visual_embedding", "zevir_quality", "face_curation", "face_identity_embedding"}},
                    {"modelProfileIds", {kFingerprint, kVisual, kQuality, kFace, kIdentity}}})
                  .status,
              200);
  }

  // Does for a curation bundle what hand_in_pet_result does for pets: queue, claim, post. The
  // payload lists all five profiles, since a result may only use profiles its job names.
  void hand_in_bundle(const std::string& asset, const json& bundle) {
    const std::string job = ambrisa::platform::Uuid::random_v4().to_string();
    const json payload = {{"assetId", asset}, {"sourceBlob", kBlob},
                          {"analysisProfiles", {kFingerprint, kVisual, kQuality, kFace, kIdentity}}};
    sql("INSERT INTO jobs (job_id, space_id, kind, deduplication_key, payload) "
        "VALUES ($1, $2, 'analyze_curation_asset', $3, $4)",
        {job, space_, "curation:" + job, ambrisa::db::Json{payload.dump()}});
    const auto claimed = post("/tessit/v1/jobs/curation/claim", {{"workerId", kWorker}});
    // Stops the helper when the claim brought no job or a different one; the post below would then
    // be made without a lease on this job.
    ASSERT_NE(claimed.body.find(job), std::string::npos) << claimed.body;
    const auto answer = post("/tessit/v1/jobs/curation-result", {{"workerId", kWorker}, {"jobId", job}, {"assetId", asset},
                                                                 {"sourceBlob", kBlob}, {"result", bundle}});
    // Acceptance only parks the bundle. A test has to run apply_pending_curation_results before it
    // looks at the signal tables.
    ASSERT_EQ(answer.status, 200) << answer.body;
  }

  std::string faces() {
    return scalar("SELECT string_agg(face_index || '@' || bounds_left, ' ' ORDER BY face_index) AS v "
                  "FROM asset_face_instances");
  }
};

// Checks each signal's table after the first pass, then posts a second analysis to see how its
// faces are matched with the stored ones.
TEST_F(CurationProjector, BundleIsStoredAndFacesKeepTheirNumbers) {
  const std::string asset = add_asset();
  hand_in_bundle(asset, curation_bundle(space_, {face_box(0, 0.1, 0.1, 0.4, 0.5), face_box(1, 0.5, 0.1, 0.9, 0.5)}));
  EXPECT_EQ(apply_pending_curation_results(catalog_->pool(), nullptr), 1u);
  EXPECT_EQ(scalar("SELECT state AS v FROM remote_curation_result_inbox"), "applied");
  // The fingerprint is 32 bytes of the value 7, so its hex form is "07" repeated 32 times, built
  // by the small function that is called in place.
  EXPECT_EQ(scalar("SELECT quality || ' ' || encode(fingerprint, 'hex') AS v FROM asset_copy_fingerprints"),
            "80 " + [] {
              std::string hex;
              for (int i = 0; i < 32; ++i) hex += "07";
              return hex;
            }());
  EXPECT_EQ(scalar("SELECT embedding::text AS v FROM asset_visual_embeddings"), "[0.6,0.8]");
  // The evidence reads {"run": 1} with a space after the colon, because that is how PostgreSQL
  // prints jsonb.
  EXPECT_EQ(scalar("SELECT overall_score || ' ' || sharpness_score || ' ' || exposure_score || ' ' || evidence::text AS v "
                   "FROM asset_quality_signals"),
            "0.5 0.25 1 {\"run\": 1}");
  EXPECT_EQ(scalar("SELECT detected_face_count || ' ' || evidence_status || ' ' || eyes_open_score AS v "
                   "FROM asset_face_signals"),
            "2 comparable 0.75");
  EXPECT_EQ(faces(), "0@0.1 1@0.5");
  // The digest was posted with capitals and is stored in lower case. The payload digest is checked
  // by its length of 64 only.
  EXPECT_EQ(scalar("SELECT face_index || ' ' || seed_role || ' ' || aligned_input_sha256 || ' ' || origin_device_id || ' ' "
                   "|| length(vector_payload_sha256) AS v FROM face_identity_embeddings"),
            "0 core " + std::string(64, 'c') + " pc-remote-worker-face-identity 64");

  // A re-analysis lists the faces the other way round, numbered afresh, with a
  // new third face: the two seen before keep their numbers, the new one takes the next.
  hand_in_bundle(asset, curation_bundle(space_, {face_box(0, 0.52, 0.12, 0.9, 0.5), face_box(1, 0.1, 0.1, 0.42, 0.5),
                                                 face_box(2, 0.0, 0.6, 0.3, 0.95)}));
  // The second bundle numbers its faces in another order, so storing it by its own numbers would
  // swap the two known faces.
  EXPECT_EQ(apply_pending_curation_results(catalog_->pool(), nullptr), 1u);
  // Listed face 0 lies inside stored face 1 and covers 0.1444 of its 0.16, so it keeps number 1
  // and brings the new left edge 0.52. Listed face 1 contains stored face 0 and keeps number 0.
  // The third starts at 0.6, below both, and takes the next number, 2.
  EXPECT_EQ(faces(), "0@0.1 1@0.52 2@0");
  // The identity record named the first listed face, which is stored face 1;
  // face 0's identity stays as it was.
  EXPECT_EQ(scalar("SELECT string_agg(face_index::text, ',' ORDER BY face_index) AS v FROM face_identity_embeddings"),
            "0,1");
}

// A person may point at a stored face by asset, profile and number. An analysis that no longer
// finds that face must not take it away.
TEST_F(CurationProjector, FeaturedFaceIsNeverRemoved) {
  const std::string asset = add_asset();
  hand_in_bundle(asset, curation_bundle(space_, {face_box(0, 0.1, 0.1, 0.4, 0.5), face_box(1, 0.5, 0.1, 0.9, 0.5)}));
  // The person below refers to stored face 1, so the first bundle must really have been applied
  // before going on.
  ASSERT_EQ(apply_pending_curation_results(catalog_->pool(), nullptr), 1u);
  const std::string person = ambrisa::platform::Uuid::random_v4().to_string();
  // Features face 1, the one on the right, which the next bundle leaves out.
  sql("INSERT INTO people (person_id, space_id, display_name, authority_revision, featured_asset_id, "
      "featured_face_profile_id, featured_face_index) VALUES ($1, $2, 'Ana', 1, $3, $4, 1)",
      {person, space_, asset, std::string(kFace)});
  // The featured face 1 is not found again: the bundle is refused and stays pending.
  hand_in_bundle(asset, curation_bundle(space_, {face_box(0, 0.1, 0.1, 0.4, 0.5)}));
  ::testing::internal::CaptureStderr();
  // Refusing the bundle is not an error of the pass: it returns 0 and keeps the reason in the row.
  EXPECT_EQ(apply_pending_curation_results(catalog_->pool(), nullptr), 0u);
  // Ends the capture that began just before the pass, so the text holds what was logged during
  // that one pass.
  const std::string log = ::testing::internal::GetCapturedStderr();
  // The row keeps the readable message; the log line shows the step's error in its developer form.
  EXPECT_EQ(scalar("SELECT last_error AS v FROM remote_curation_result_inbox WHERE state = 'pending'"),
            "face analysis would remove a manually assigned or featured Face Instance");
  // The log has the message in quotation marks and followed by a line break, while the row above
  // holds the bare text.
  EXPECT_NE(log.find("corbrin remote curation projector: \"face analysis would remove a manually assigned or featured "
                     "Face Instance\"\n"),
            std::string::npos)
      << log;
  // The refusal covers the whole bundle. Face 0 was found again, but nothing of the new analysis
  // is stored and both old faces remain.
  EXPECT_EQ(faces(), "0@0.1 1@0.5");
}

// A stored bundle the reader refuses: the log line names the JSON failure with
// its path and message, the row keeps the readable message and stays pending.
TEST_F(CurationProjector, UnreadableBundleIsLoggedInItsDeveloperForm) {
  const std::string asset = add_asset();
  // A valid bundle is handed in first, so that a genuine pending row exists before its content is
  // replaced.
  hand_in_bundle(asset, curation_bundle(space_, {face_box(0, 0.1, 0.1, 0.4, 0.5)}));
  // Changes the stored result after acceptance, because only then can a bundle that does not read
  // reach the projector. There is one inbox row, so no condition is needed.
  sql("UPDATE remote_curation_result_inbox SET result = '{\"notABundle\": true}'");
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(apply_pending_curation_results(catalog_->pool(), nullptr), 0u);
  const std::string log = ::testing::internal::GetCapturedStderr();
  // The text stops right before the path, so the test does not depend on which field the reader
  // complains about.
  const std::string prefix = "corbrin remote curation projector: Json { path: \"";
  const auto at = log.find(prefix);
  ASSERT_NE(at, std::string::npos) << log;
  // Cuts out the single log line, from the prefix up to but not including the next line break, so
  // that the end of the line can be tested.
  const std::string line = log.substr(at, log.find('\n', at) - at);
  EXPECT_TRUE(line.ends_with("\" }")) << line;
  EXPECT_NE(line.find(", message: \""), std::string::npos) << line;
  const std::string recorded = scalar("SELECT last_error AS v FROM remote_curation_result_inbox WHERE state = 'pending'");
  // The row must hold some reason, and it must not be the structured form that went to the log.
  EXPECT_FALSE(recorded.empty());
  EXPECT_FALSE(recorded.starts_with("Json")) << recorded;
}

// Tests the matching alone, without a catalog, on boxes whose overlap can be worked out by hand.
TEST(FaceMatching, BestOverlapFirstEachFaceOnce) {
  const auto box = [](float left, float right) {
    // The boxes span the full height, so only left and right decide how much two of them overlap.
    // The face number is 0 throughout, as the result refers to positions in the lists.
    return FaceInstanceDetection{.bounds_left = left, .bounds_top = 0.0F, .bounds_right = right, .bounds_bottom = 1.0F, .face_index = 0, .landmark_count = 5};
  };
  struct Case {
    const char* name;
    std::vector<FaceInstanceDetection> stored;
    std::vector<FaceInstanceDetection> incoming;
    // The first number is the position in stored, the second the position in incoming. The order
    // of the pairs is compared as well.
    std::vector<std::pair<std::size_t, std::size_t>> pairs;
  };
  // In the first case the identical boxes, stored 1 and incoming 0, overlap best, yet the pair {0,
  // 1} is listed first: pairs come in order of the stored face, not of the score. In the second
  // the boxes share 0.25 of a joint width of 0.55, which is too little. In the third stored 1
  // shares 0.38 of 0.42 with incoming 0 and 0.37 of 0.43 with incoming 1, and stays without a
  // partner.
  const std::vector<Case> cases = {
      {"same faces in the other order", {box(0.0F, 0.4F), box(0.5F, 0.9F)}, {box(0.5F, 0.9F), box(0.0F, 0.38F)},
       {{0, 1}, {1, 0}}},
      {"overlap below the threshold", {box(0.0F, 0.4F)}, {box(0.15F, 0.55F)}, {}},
      // Stored 1 is used up by its better candidate with incoming 0, which stored 0 took first.
      {"a stored face used up", {box(0.0F, 0.4F), box(0.02F, 0.42F)}, {box(0.0F, 0.4F), box(0.05F, 0.45F)}, {{0, 0}}},
  };
  for (const auto& c : cases) EXPECT_EQ(match_face_instances(c.stored, c.incoming, kFaceMatchThreshold), c.pairs) << c.name;
}

// Reclustering from stored detections: a cat and a dog never join however
// close; a removed detection gets no membership; an assigned one goes to its
// target pet as a manual membership that later runs keep.
TEST_F(Projectors, ReclusterHonoursSpeciesAndCorrections) {
  namespace catalog = ambrisa::db::catalog;
  const std::string asset = add_asset();
  const auto asset_id = *ambrisa::platform::Uuid::parse(asset);
  const auto space = *ambrisa::platform::Uuid::parse(space_);
  const auto detector = *ambrisa::platform::Uuid::parse(kPetDetector);
  const auto identity = *ambrisa::platform::Uuid::parse(kPetIdentity);
  const auto a = unit({1.0f});
  const auto b = unit({0.8f, 0.6f});    // 0.2 from a
  // At a right angle to both a and b, so its cosine distance to either is 1 and it has to form a
  // pet of its own.
  const auto c = unit({0.0f, 0.0f, 1.0f});
  const auto write = [](std::uint16_t index, std::string_view species, const std::vector<float>& e) {
    catalog::PetDetectionWrite w;
    w.species = species;
    // The write only refers to the floats and does not own them, so the vector passed in must live
    // until store_pet_analysis has returned.
    w.embedding = std::span<const float>(e);
    w.confidence = 0.9F;
    w.left = 0.1F;
    w.top = 0.1F;
    w.right = 0.5F;
    w.bottom = 0.5F;
    w.detection_index = index;
    return w;
  };
  // Stores the detections directly and skips the inbox. The dog is given the same vector as cat 0,
  // a distance of 0, so only the species can keep the two apart.
  auto stored = catalog::store_pet_analysis(catalog_->pool(), space, asset_id, kBlob, detector, identity,
                                            {write(0, "cat", a), write(1, "cat", b), write(2, "dog", a), write(3, "cat", c)});
  ASSERT_TRUE(stored) << stored.error().message();
  // Clustering is called separately here and returns the number of clusters, which the test can
  // compare before and after the corrections.
  auto clusters = ambrisa::db::catalog::recluster_pets(catalog_->pool(), space, identity);
  ASSERT_TRUE(clusters) << clusters.error();
  EXPECT_EQ(*clusters, 3u) << "cats 0 and 1 together, the dog alone, cat 3 alone";
  // Remembered before the corrections, as it becomes the target that detection 0 is assigned to.
  const std::string lone_pet = scalar("SELECT pet_id::text AS v FROM pet_detection_memberships WHERE detection_index = 3");

  // Both corrections hit the close pair: detection 1 is removed and detection 0 goes to the pet of
  // cat 3, from which its vector is far away. Distance alone would never give this result.
  sql("INSERT INTO pet_detection_corrections (space_id, asset_id, detector_profile_id, detection_index, action, "
      "target_pet_id) VALUES ($1, $2, $3, 1, 'removed', NULL), ($1, $2, $3, 0, 'assigned', $4)",
      {space_, asset, std::string(kPetDetector), lone_pet});
  clusters = ambrisa::db::catalog::recluster_pets(catalog_->pool(), space, identity);
  ASSERT_TRUE(clusters) << clusters.error();
  EXPECT_EQ(*clusters, 3u);
  // Detection 1 is missing from the list, since it was removed. Detection 0 now sits in the pet of
  // cat 3 with a manual origin, cat 3 keeps its model membership there, and the dog is in another
  // pet.
  EXPECT_EQ(scalar("SELECT string_agg(detection_index || ':' || origin || ':' || (pet_id = $1::uuid)::text, ',' "
                   "ORDER BY detection_index) AS v FROM pet_detection_memberships",
                   {lone_pet}),
            "0:manual:true,2:model:false,3:model:true");
  // The pair's pet now holds no active membership and is inactive.
  EXPECT_EQ(scalar("SELECT count(*)::text AS v FROM pets WHERE NOT active"), "1");

  // A detection of 511 values, a species "bird" or a box of no width is refused
  // before anything is written.
  const std::vector<float> short_embedding(511, 0.0f);
  // Each write breaks one rule only. The box without width is made by a function called in place,
  // which sets the right edge equal to the left. Index 5 is not in use yet, so a clash of numbers
  // cannot be the cause.
  for (const auto& bad : {write(5, "cat", short_embedding), write(5, "bird", a), [&] {
                            auto w = write(5, "cat", a);
                            w.right = w.left;
                            return w;
                          }()}) {
    auto refused = catalog::store_pet_analysis(catalog_->pool(), space, asset_id, kBlob, detector, identity, {bad});
    ASSERT_FALSE(refused);
    // All three faults give the same message, which names the requirements together and does not
    // say which one was broken.
    EXPECT_EQ(refused.error().message(), std::string(kPetDetectionMessage));
  }
  // The four detections from the start are still there: the refused calls neither added a row nor
  // cleared the earlier analysis.
  EXPECT_EQ(scalar("SELECT count(*)::text AS v FROM asset_pet_detections"), "4");
}

// The server program starts the projectors itself: a parked pet result is
// applied while it runs, without anyone asking.
TEST(ProjectorLoops, TheServerAppliesParkedResultsOnItsOwn) {
  using namespace std::chrono_literals;
  ambrisa::testsupport::TestDatabase database;
  // A random name keeps runs that happen at the same time out of each other's directory.
  const auto cache = std::filesystem::temp_directory_path() / ("corbrin-loops-" + ambrisa::platform::Uuid::random_v4().to_string());
  std::filesystem::create_directories(cache);
  auto env = testing::server_environment(database.url(), cache.string());
  // With this setting the server's life is tied to its standard input, which the test closes at
  // the end to make it stop.
  env["AMBRISA_HOST_LIFETIME_STDIN"] = "1";
  testing::Child child({CORBRIN_BINARY}, env, true);
  const std::string health = "http://" + env["AMBRISA_API_BIND"] + "/healthz";
  bool up = false;
  // Waits for the health route to answer 200, for up to 400 tries of 25 ms, about 10 seconds plus
  // the time the requests take.
  for (int i = 0; i < 400 && !up; ++i) {
    up = send({.url = health}).status == 200;
    if (!up) std::this_thread::sleep_for(25ms);
  }
  // The server's error output is added to the failure, as it is the only hint at why the program
  // did not start.
  ASSERT_TRUE(up) << child.err();

  // The test opens its own connection to the server's database, so the row arrives without the
  // server being told about it.
  auto catalog = Catalog::open(database.url());
  ASSERT_TRUE(catalog) << catalog.error().message;
  auto conn = (*catalog)->pool().acquire();
  ASSERT_TRUE(conn);
  const std::string space = env["AMBRISA_SPACE_ID"];
  const std::string asset = ambrisa::platform::Uuid::random_v4().to_string();
  const std::string job = ambrisa::platform::Uuid::random_v4().to_string();
  const json result = pet_result({pet_detection(0, "dog", std::nullopt)});
  // The statements run in this order so that each row finds those it refers to: profiles, blob,
  // asset, job and finally the inbox row. The job is already marked as succeeded, so no worker has
  // to claim it. The inbox row comes last because the running server may pick it up at once.
  const std::vector<std::pair<const char*, ambrisa::db::Params>> statements = {
      {"INSERT INTO model_profiles (model_profile_id, space_id, capability, profile_version, manifest) VALUES "
       "($1, $3, 'pet_detection', 'v1', '{}'), ($2, $3, 'pet_identity_embedding', 'v1', '{}')",
       {std::string(kPetDetector), std::string(kPetIdentity), space}},
      {"INSERT INTO blobs (blob_hash) VALUES ($1)", {kBlob}},
      {"INSERT INTO assets (asset_id, space_id, original_blob_hash, media_kind) VALUES ($1, $2, $3, 'image')",
       {asset, space, kBlob}},
      {"INSERT INTO jobs (job_id, space_id, kind, deduplication_key, payload, state) "
       "VALUES ($1, $2, 'analyze_pet_asset', $3, '{}', 'succeeded')",
       {job, space, "pet:" + job}},
      {"INSERT INTO remote_pet_result_inbox (job_id, space_id, worker_id, asset_id, source_blob_hash, "
       "detector_profile_id, identity_profile_id, result) VALUES ($1, $2, $3, $4, $5, $6, $7, $8)",
       {job, space, std::string(kWorker), asset, kBlob, std::string(kPetDetector), std::string(kPetIdentity),
        ambrisa::db::Json{result.dump()}}},
  };
  for (const auto& [sql, params] : statements) {
    auto done = (*conn)->execute(sql, params);
    // A failed insert ends the test here with its statement; otherwise the loop below would wait
    // its full time for a row that does not exist.
    ASSERT_TRUE(done) << sql << ": " << done.error().message();
  }
  std::string state;
  // Polls for up to 200 times 50 ms, about 10 seconds, and stops as soon as the row is applied.
  // Only the server can change the state, since this test never calls a projector.
  for (int i = 0; i < 200 && state != "applied"; ++i) {
    auto row = (*conn)->query_one("SELECT state FROM remote_pet_result_inbox");
    ASSERT_TRUE(row);
    state = *row->get<std::string>("state");
    if (state != "applied") std::this_thread::sleep_for(50ms);
  }
  // When the time runs out, the last state seen is compared, and the server's error output shows
  // what the projector reported.
  EXPECT_EQ(state, "applied") << child.err();
  auto stored = (*conn)->query_one("SELECT count(*) AS n FROM asset_pet_detections WHERE species = 'dog'");
  ASSERT_TRUE(stored);
  // The applied state alone would not prove that the detection was written, so the dog is counted
  // too.
  EXPECT_EQ(*stored->get<std::int64_t>("n"), 1);
  child.close_stdin();
  // Closing the input must lead to an orderly exit with code 0 within 10 seconds, which also means
  // that the projector loops stop when asked to.
  EXPECT_EQ(child.wait(10s), std::optional<int>(0)) << child.err();
  std::error_code ignored;
  // The overload with an error code does not throw, so a directory that cannot be removed does not
  // fail a test that has already passed.
  std::filesystem::remove_all(cache, ignored);
}

}  // namespace
}  // namespace corbrin
