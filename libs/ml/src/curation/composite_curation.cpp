/*
 * Joins several curation providers into one that answers with a single merged signal bundle, and
 * builds that joined provider from the model files found under a runtime root. A request goes to
 * the members that own a requested profile; their signals are moved into one bundle, where a slot
 * may be filled once, then the faces are renumbered and the whole is validated. Startup decides by
 * file presence which providers to open, and the member order it fixes is the order that profiles,
 * analysis, landmark lookup and release follow.
 */
#include "ambrisa/ml/composite_curation.hpp"

#include <algorithm>
#include <fstream>
#include <iterator>

#include "ambrisa/json/json.hpp"
#include "ambrisa/ml/curation_bundle_check.hpp"
#include "ambrisa/ml/face_analysis.hpp"
#include "ambrisa/ml/libvips_quality.hpp"
#include "ambrisa/platform/utf8.hpp"

namespace ambrisa::ml {
namespace {

namespace fs = std::filesystem;

MlError duplicate() { return MlError::fixed(MlErrorKind::DuplicateCapability); }

// Moves a signal into its merged slot. An absent source leaves the slot alone; a slot already
// filled is refused rather than overwritten, so two members cannot both supply the quality signal,
// for example.
template <class T>
std::expected<void, MlError> take(std::optional<T>& into, std::optional<T>& from) {
  if (!from) return {};
  if (into) return std::unexpected(duplicate());
  into = std::move(from);
  return {};
}

bool regular_file(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

}  // namespace

CompositeCurationProvider::CompositeCurationProvider(std::vector<std::shared_ptr<CurationProvider>> members,
                                                     std::string version)
    : members_(std::move(members)), version_(std::move(version)) {}

std::vector<ModelProfileDescriptor> CompositeCurationProvider::profiles() const {
  std::vector<ModelProfileDescriptor> all;
  for (const auto& member : members_) {
    auto own = member->profiles();
    all.insert(all.end(), std::make_move_iterator(own.begin()), std::make_move_iterator(own.end()));
  }
  return all;
}

std::expected<CurationSignalBundle, MlError> CompositeCurationProvider::analyze(const CurationAnalysisRequest& request) {
  std::vector<platform::Uuid> every;
  // The union of the members' profiles makes each member with at least one profile run.
  for (const auto& profile : profiles()) every.push_back(profile.model_profile_id);
  return analyze_profiles(request, every);
}

std::expected<CurationSignalBundle, MlError> CompositeCurationProvider::analyze_profiles(
    const CurationAnalysisRequest& request, std::span<const platform::Uuid> requested) {
  CurationSignalBundle bundle;
  for (const auto& member : members_) {
    const auto own = member->profiles();
    const bool serves = std::any_of(own.begin(), own.end(), [&](const ModelProfileDescriptor& p) {
      return std::find(requested.begin(), requested.end(), p.model_profile_id) != requested.end();
    });
    if (!serves) continue;
    // The member receives the whole requested list, including ids that belong to other members.
    // The first failure ends the analysis and drops what earlier members produced.
    auto part = member->analyze_profiles(request, requested);
    if (!part) return std::unexpected(part.error());
    // The braced list performs all five moves, in order, before the loop looks at a result. That
    // is harmless because a refusal drops the partly filled bundle as well.
    for (auto taken : {take(bundle.copy_fingerprint, part->copy_fingerprint),
                       take(bundle.visual_embedding, part->visual_embedding), take(bundle.quality, part->quality),
                       take(bundle.face, part->face), take(bundle.face_identity, part->face_identity)}) {
      if (!taken) return std::unexpected(taken.error());
    }
    // A plain vector has no absent state, so non-empty stands for filled. The faces of one bundle
    // therefore come from one member.
    if (!part->face_instances.empty()) {
      if (!bundle.face_instances.empty()) return std::unexpected(duplicate());
      bundle.face_instances = std::move(part->face_instances);
    }
  }
  // Renumbering has to precede validation, which refuses repeated face indexes and identities that
  // name no face. If no member served the request, the bundle is still empty here and validation
  // answers NoCapabilities.
  renumber_face_instances(bundle);
  if (auto valid = validate_analysis_result(bundle); !valid) return std::unexpected(valid.error());
  return bundle;
}

std::expected<std::optional<std::vector<FaceLandmarks>>, MlError> CompositeCurationProvider::face_landmarks_in_file(
    const fs::path& path) {
  // The first member that finds faces (or fails) answers.
  for (const auto& member : members_) {
    auto found = member->face_landmarks_in_file(path);
    // A present but empty list also ends the search; just an absent optional passes the question
    // to the next member.
    if (!found || *found) return found;
  }
  return std::optional<std::vector<FaceLandmarks>>{};
}

void CompositeCurationProvider::release() {
  for (const auto& member : members_) member->release();
}

std::expected<std::shared_ptr<CompositeCurationProvider>, MlError> compose_curation_providers(
    std::vector<std::shared_ptr<CurationProvider>> members) {
  if (members.empty()) return std::unexpected(MlError::fixed(MlErrorKind::NoCapabilities));
  // Built before the members are moved away below. Member "a" at version "1" and member "b" at
  // version "2" give "a:1+b:2".
  std::string version;
  for (const auto& member : members) {
    if (!version.empty()) version += '+';
    version += member->name() + ":" + member->version();
  }
  return std::make_shared<CompositeCurationProvider>(std::move(members), std::move(version));
}

// Has three outcomes: an error text, a null pointer when neither the visual files nor the face
// weights are present, or a composite. Callers must test the pointer as well as the result.
std::expected<std::shared_ptr<CompositeCurationProvider>, std::string> start_local_ai_services(
    const LocalAiServiceInputs& inputs) {
  const FaceRuntimeFiles face_files = face_runtime_files(inputs.runtime_root);
  if (!face_files.landmarker_task.has_parent_path()) return std::unexpected(std::string("face runtime model directory is missing"));
  const bool detector = regular_file(face_files.detector_model);
  const bool identity = regular_file(face_files.identity_model);
  // One weight file without the other is an error, while both absent just means no faces. Past
  // this line, detector stands for both files.
  if (detector != identity) return std::unexpected(std::string("InsightFace requires both SCRFD-10G and ResNet50 weights"));

  const Siglip2RuntimePaths siglip = siglip2_runtime_paths(inputs.runtime_root);
  const fs::path receipt_path = siglip2_receipt_path(inputs.runtime_root);
  // A set lacking one of these four files counts as not installed, not as an error.
  const bool visual = regular_file(siglip.text_model) && regular_file(siglip.tokenizer) && regular_file(receipt_path) &&
                      regular_file(siglip.image_model);
  if (!visual && !detector) return std::shared_ptr<CompositeCurationProvider>();

  // Every provider built so far is released when a later one fails.
  std::vector<std::shared_ptr<CurationProvider>> members;
  const auto fail = [&members](std::string text) -> std::expected<std::shared_ptr<CompositeCurationProvider>, std::string> {
    for (const auto& member : members) member->release();
    return std::unexpected(std::move(text));
  };
  if (visual) {
    std::ifstream in(receipt_path, std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // A file that cannot be opened sets the fail bit without the end-of-file bit, and is reported
    // here instead of as an empty receipt.
    if (!in.good() && !in.eof()) return fail("failed to read SigLIP2 receipt: " + receipt_path.string() + " cannot be read");
    if (!platform::is_valid_utf8(text)) return fail("failed to read SigLIP2 receipt: stream did not contain valid UTF-8");
    auto receipt = json::parse(text);
    if (!receipt) return fail("invalid SigLIP2 receipt JSON: " + receipt.error().text());
    auto profile = read_siglip2_receipt(inputs.ids.visual_embedding, *receipt);
    if (!profile) return fail(profile.error().message());
    const ModelProfileDescriptor derived = visual_embedding_profile(*profile, inputs.ids.visual_embedding);
    auto embedder = Siglip2Embedder::open(siglip, *profile, inputs.siglip2_pins);
    if (!embedder) return fail(embedder.error().message());
    auto tower = open_shared_image_tower(*embedder, derived);
    if (!tower) return fail(tower.error().message());
    members.push_back(*tower);
  }
  auto quality = open_zevir_quality_provider(inputs.vips_program, zevir_quality_profile(inputs.ids.zevir_quality));
  if (!quality) return fail(quality.error().message());
  if (detector) {
    auto face = bring_up_face_provider(face_files, inputs.face_pins);
    if (!face) return fail(face.error().message());
    // Bring-up can succeed without yielding a provider; the composite is then built without faces.
    if (*face) members.push_back(as_curation_provider(*face));
  }
  members.push_back(*quality);
  auto composite = compose_curation_providers(std::move(members));
  if (!composite) return std::unexpected(composite.error().message());
  return *composite;
}

}  // namespace ambrisa::ml
