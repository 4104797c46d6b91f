/*
 * Looks for pictures that lack analysis and queues jobs for them, one planner for each kind of
 * analysis. The semantic and pet planners take the same path: read a model receipt under the
 * runtime root, check it, register its profiles, list candidates and enqueue one job for each. The
 * curation planner hands the whole task to the tessit library. A pass runs the planners in turn
 * and turns their errors into log lines, and the scheduler repeats the pass in a loop. No state is
 * carried between passes, so a receipt changed on disk takes effect at the next one.
 */
#include "projectors/analysis_scheduler.hpp"

#include <system_error>

#include <nlohmann/json.hpp>

#include "ambrisa/db/catalog/backfill_candidates.hpp"
#include "ambrisa/db/enqueue.hpp"
#include "ambrisa/ml/semantic_analysis_jobs.hpp"
#include "ambrisa/tessit/analysis_enqueue.hpp"
#include "ambrisa/tessit/branches/curation_branch.hpp"
#include "ambrisa/ml/semantic_contract.hpp"
#include "ambrisa/ml/semantic_siglip2.hpp"
#include "ambrisa/platform/private_file.hpp"
#include "projectors/projector_loops.hpp"
#include "startup/log.hpp"

namespace corbrin {
namespace {

namespace db = ambrisa::db;
namespace ml = ambrisa::ml;
namespace tessit = ambrisa::tessit;
using ambrisa::platform::Uuid;
using nlohmann::json;

// The limit holds for each planner by itself, not for the pass. With 250 semantic candidates
// waiting, at least three passes are needed to offer them all.
constexpr std::uint16_t kCandidatesPerPass = 100;
constexpr auto kPause = std::chrono::seconds(15);
constexpr const char* kQueueClass = "backfill";
// These ids are parsed further down without a check of the result, so each must stay a well-formed
// UUID. The same text goes into the job payload, which keeps the payload and the registered
// profile in step.
constexpr const char* kSemanticProfile = "85e36577-709f-4be5-9d44-6eb3a36f86bc";
constexpr const char* kPetDetectorProfile = "520c94c6-18cb-43a7-9f27-d0102dd863ba";
constexpr const char* kPetIdentityProfile = "ff786f3a-a088-4418-a899-a82f063a092c";

std::string errno_text(int error) { return std::system_category().message(error); }

// The analysis input every payload starts from, then the profile, revisions and queue class.
json analysis_payload(const db::catalog::BackfillCandidate& candidate, json profiles, const std::string& revision) {
  json payload = json::object();
  payload["assetId"] = candidate.asset_id.to_string();
  payload["sourceBlob"] = candidate.original_blob_hash;
  payload["previewPath"] = candidate.cache_path;
  // The array arrives by value because enqueue_all reuses one array for all its candidates; only
  // this call's copy is moved from.
  payload["analysisProfiles"] = std::move(profiles);
  payload["profileRevision"] = revision;
  // Both this and sourceBlob hold the original's blob hash, so a replaced original counts as a new
  // source revision.
  payload["sourceRevision"] = candidate.original_blob_hash;
  payload["queueClass"] = kQueueClass;
  return payload;
}

std::expected<void, std::string> register_profile(const db::Pool& pool, const Uuid& space,
                                                  const ml::ModelProfileDescriptor& profile) {
  // Reduces the library's error to its text, so that a planner can return the result as its own.
  if (auto ensured = tessit::ensure_analysis_model_profiles(pool, space, profile); !ensured) {
    return std::unexpected(ensured.error().message());
  }
  return {};
}

// Queues one job per candidate in order; the first failure ends the pass's planner.
template <class Key>
std::expected<void, std::string> enqueue_all(const db::Pool& pool, const Uuid& space, db::JobKind kind,
                                             const std::vector<db::catalog::BackfillCandidate>& candidates,
                                             const json& profiles, const std::string& revision, Key key_of) {
  // Jobs queued before a failure are not taken back here. If the third of ten fails, two stay
  // queued and the other seven are not tried in this pass.
  for (const auto& candidate : candidates) {
    const json payload = analysis_payload(candidate, profiles, revision);
    // The key comes from the planner's own function. It must be the same text for the same work,
    // or a repeated pass would queue that work again.
    if (auto queued = db::enqueue_job(pool, space, kind, key_of(candidate), db::Json{payload.dump()}); !queued) {
      return std::unexpected(queued.error().message());
    }
  }
  return {};
}

}  // namespace

std::expected<void, std::string> plan_semantic_backfill(const db::Pool& pool, const Uuid& space,
                                                        const std::filesystem::path& runtime_root) {
  // The result has two layers: an error when the read fails, and an empty value inside a success,
  // which is reported as ENOENT. Both must be ruled out before the double dereference below.
  auto bytes = ambrisa::platform::read_whole_file(ml::siglip2_receipt_path(runtime_root));
  if (!bytes) return std::unexpected("failed to read SigLIP2 receipt: " + errno_text(bytes.error()));
  if (!*bytes) return std::unexpected("failed to read SigLIP2 receipt: " + errno_text(ENOENT));
  json receipt;
  try {
    // The parser reports bad JSON by throwing; catching it here keeps the planner's promise to
    // return its errors as text.
    receipt = json::parse(**bytes);
  } catch (const json::exception& e) {
    return std::unexpected(std::string("invalid SigLIP2 receipt JSON: ") + e.what());
  }
  const Uuid profile_id = *Uuid::parse(kSemanticProfile);
  auto descriptor = ml::read_siglip2_receipt(profile_id, std::move(receipt));
  if (!descriptor) return std::unexpected(descriptor.error().message());
  // The suffix must be added before the descriptor is moved into validation. A receipt version "1"
  // becomes "1-r2", and that text is what gets registered, sent as profileRevision and put into
  // the job key.
  descriptor->profile_version += "-r2";
  auto semantic = ml::validate_semantic_manifest(std::move(*descriptor));
  if (!semantic) return std::unexpected(semantic.error().message());
  const ml::ModelProfileDescriptor& profile = semantic->descriptor;
  // Registration comes before the candidates are listed, so a profile that cannot be registered
  // ends the planner with no job queued.
  if (auto registered = register_profile(pool, space, profile); !registered) return registered;
  auto candidates = db::catalog::list_semantic_backfill_candidates(pool, space, profile_id, kCandidatesPerPass);
  if (!candidates) return std::unexpected(candidates.error().message());
  // This refers into the validated descriptor, which lives until the function returns. The lambda
  // below may therefore capture it by reference, as enqueue_all uses the lambda only during the
  // call.
  const std::string& version = profile.profile_version;
  return enqueue_all(pool, space, db::JobKind::AnalyzeSemanticAsset, *candidates, json::array({kSemanticProfile}),
                     version, [&](const db::catalog::BackfillCandidate& c) {
                       // For asset A, blob B and version "1-r2" the key is
                       // "asset:A:blob:B:provider:siglip2-base-onnx:profile:1-r2". A new original
                       // or a new version gives a new key, while an unchanged picture repeats the
                       // old one.
                       return "asset:" + c.asset_id.to_string() + ":blob:" + c.original_blob_hash +
                              ":provider:siglip2-base-onnx:profile:" + version;
                     });
}

std::expected<void, std::string> plan_pet_backfill(const db::Pool& pool, const Uuid& space,
                                                   const std::filesystem::path& runtime_root) {
  const std::filesystem::path path = runtime_root / "models" / "pet-recognition-v1.json";
  auto bytes = ambrisa::platform::read_whole_file(path);
  if (!bytes) return std::unexpected("failed to open pet receipt: " + errno_text(bytes.error()));
  if (!*bytes) return std::unexpected("failed to open pet receipt: " + errno_text(ENOENT));
  json receipt;
  try {
    receipt = json::parse(**bytes);
  } catch (const json::exception& e) {
    return std::unexpected(std::string("invalid pet receipt: ") + e.what());
  }
  // Answers a pointer into the receipt, or null when the key is absent or the JSON is not an
  // object. A receipt of "[]" thus parses, but ends in the license error. The pointers hold only
  // while the receipt is left unchanged.
  const auto member = [&](const char* key) -> const json* {
    if (!receipt.is_object()) return nullptr;
    const auto found = receipt.find(key);
    return found == receipt.end() ? nullptr : &*found;
  };
  // The comparison is exact, including case, and comes before registration, so a receipt with
  // another license registers neither profile.
  const json* license = member("license");
  if (!license || !license->is_string() || license->get<std::string>() != "Apache-2.0") {
    return std::unexpected("pet receipt license is invalid");
  }
  const json* version = member("profileVersion");
  if (!version || !version->is_string()) return std::unexpected("pet receipt profileVersion is missing");
  // Detector and recognizer are tested only for presence here; their values become the manifests
  // of the two profiles as they stand.
  const json* detector = member("detector");
  if (!detector) return std::unexpected("pet detector receipt is missing");
  const json* recognizer = member("recognizer");
  if (!recognizer) return std::unexpected("pet recognizer receipt is missing");
  // One revision serves both profiles and the job key, so a new profileVersion in the receipt
  // moves all three together.
  const std::string revision = version->get<std::string>();
  const Uuid detector_id = *Uuid::parse(kPetDetectorProfile);
  const ml::ModelProfileDescriptor detector_profile{detector_id, "pet_detection", revision, *detector};
  const ml::ModelProfileDescriptor identity_profile{*Uuid::parse(kPetIdentityProfile), "pet_identity_embedding",
                                                    revision, *recognizer};
  if (auto registered = register_profile(pool, space, detector_profile); !registered) return registered;
  if (auto registered = register_profile(pool, space, identity_profile); !registered) return registered;
  // Candidates are looked up by the detector profile alone, yet each job names both profiles in
  // its payload.
  auto candidates = db::catalog::list_pet_backfill_candidates(pool, space, detector_id, kCandidatesPerPass);
  if (!candidates) return std::unexpected(candidates.error().message());
  return enqueue_all(pool, space, db::JobKind::AnalyzePetAsset, *candidates,
                     json::array({kPetDetectorProfile, kPetIdentityProfile}), revision,
                     [&](const db::catalog::BackfillCandidate& c) {
                       // The blob hash and the receipt's revision are both in the key, so a change
                       // in either lets the same asset be queued again.
                       return "asset:" + c.asset_id.to_string() + ":blob:" + c.original_blob_hash +
                              ":pet-profile:" + revision;
                     });
}

std::expected<void, std::string> plan_curation_backfill(const db::Pool& pool, const Uuid& space,
                                                        const tessit::CurationRuntime& runtime) {
  // The worker's stale curation backfill is the same plan; its skip lines
  // carry no program prefix.
  auto queued = tessit::backfill_stale_curation(pool, space, runtime, kCandidatesPerPass,
                                                [](const std::string& line) { log_line(line); });
  // The error is already text and passes through unchanged. The success value is dropped because
  // the pass reports only failures.
  if (!queued) return std::unexpected(queued.error());
  return {};
}

void run_analysis_pass(const db::Pool& pool, const Uuid& space, const std::filesystem::path& runtime_root,
                       const tessit::CurationRuntime* curation_runtime) {
  // A planner's failure is logged and the next planner still runs, so a missing SigLIP2 receipt
  // does not hold up the pet jobs.
  if (auto planned = plan_semantic_backfill(pool, space, runtime_root); !planned) {
    log_line("corbrin semantic planner: " + planned.error());
  }
  if (auto planned = plan_pet_backfill(pool, space, runtime_root); !planned) {
    log_line("corbrin pet planner: " + planned.error());
  }
  // A null runtime means curation is not planned at all, and nothing is logged for it.
  if (curation_runtime) {
    if (auto planned = plan_curation_backfill(pool, space, *curation_runtime); !planned) {
      log_line("corbrin curation planner: " + planned.error());
    }
  }
}

void start_analysis_scheduler(boost::asio::any_io_executor io, boost::asio::any_io_executor blocking,
                              const ServerState& state) {
  std::shared_ptr<Catalog> catalog = state.catalog;
  // Without a catalog no loop is started. The test is made once, at this call, and not repeated
  // later.
  if (!catalog) return;
  // The loop goes on after this call returns, so the lambda holds its own copies instead of a
  // reference to the state. Its share in the catalog keeps the pool alive for as long as the loop
  // may use it.
  spawn_projector_loop(io, blocking,
                       [catalog, space = state.space, root = state.runtime_root,
                        curation = state.local_ai_services] {
                         run_analysis_pass(catalog->pool(), space, root, curation.get());
                       },
                       std::chrono::duration_cast<std::chrono::milliseconds>(kPause));
}

}  // namespace corbrin
