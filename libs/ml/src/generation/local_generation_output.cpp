/*
 * Decides whether the output of a local generation run may be accepted for its request. The
 * request is validated first, then the number of candidates, then each candidate's patch file is
 * resolved, hashed and compared with what the candidate declares. The first failure rejects the
 * whole output, so one bad candidate also discards the good ones.
 */
#include "ambrisa/ml/local_generation_output.hpp"

#include <set>
#include <system_error>

#include "ambrisa/ml/generation_request_checks.hpp"
#include "ambrisa/platform/path_within.hpp"
#include "ambrisa/platform/sha256.hpp"

namespace ambrisa::ml {
namespace {

namespace fs = std::filesystem;
using editing::ZevirGenerationMode;
using editing::ZevirGenerationRequest;

std::unexpected<MlError> refuse(std::string message) { return std::unexpected(MlError::message(std::move(message))); }

std::unexpected<MlError> cancelled_run() { return refuse("local generation cancelled"); }

// The rules that tie a candidate to its request and its patch to the
// output folder, in the order they are checked.
bool candidate_is_sound(const ZevirGenerationRequest& request, const LocalGenerationCandidate& candidate,
                        std::set<platform::Uuid>& seen, const fs::path& canonical_patch,
                        const fs::path& canonical_folder, const std::string& computed_hash) {
  // The caller passes the same set for the whole run, so a second candidate with an id already
  // used is refused.
  if (!seen.insert(candidate.candidate_id).second) return false;
  if (candidate.model_profile != request.model_profile) return false;
  if (candidate.input_recipe_hash != request.input_recipe_hash) return false;
  // Outside outpaint the request is known to have a mask, because validate_generation_request has
  // already required one.
  if (request.mode != ZevirGenerationMode::outpaint && candidate.mask_blob_hash != request.mask_blob) return false;
  if (!candidate.metadata.is_object()) return false;
  if (!candidate.patch_path.is_absolute()) return false;
  std::error_code ec;
  if (!fs::is_regular_file(candidate.patch_path, ec)) return false;
  // Both paths are canonical, so a link inside the folder that points elsewhere is judged by its
  // target.
  if (!platform::path_is_within(canonical_patch, canonical_folder)) return false;
  return computed_hash == candidate.patch_blob_hash;
}

}  // namespace

std::expected<void, MlError> validate_local_generation_output(const ZevirGenerationRequest& request,
                                                              std::span<const LocalGenerationCandidate> candidates,
                                                              const fs::path& output_folder,
                                                              const std::atomic<bool>& cancelled) {
  // Comes before the count check so that candidate_count is known to be 1 to 8 when it serves as
  // the upper limit.
  if (auto valid = validate_generation_request(request); !valid) return refuse(valid.error().text());
  if (cancelled.load()) return cancelled_run();
  if (candidates.empty() || candidates.size() > request.candidate_count) {
    return refuse("local generation returned an invalid candidate count");
  }
  std::error_code ec;
  // Resolving needs the folder to exist; a missing one ends here with the system's message.
  const fs::path folder = fs::canonical(output_folder, ec);
  if (ec) return refuse("managed generation output directory is invalid: " + ec.message());

  std::set<platform::Uuid> seen;
  for (const auto& candidate : candidates) {
    const fs::path patch = fs::canonical(candidate.patch_path, ec);
    if (ec) return refuse("generation patch path is invalid: " + ec.message());
    auto digest = platform::sha256_file(patch);
    if (!digest) return refuse("cannot hash generation patch: " + digest.error().message());
    if (!candidate_is_sound(request, candidate, seen, patch, folder, digest->sha256)) {
      return refuse("local generation candidate provenance or patch path is invalid");
    }
  }
  // The flag is not read inside the loop, so a cancel that arrives during hashing takes effect
  // here and discards an otherwise good result.
  if (cancelled.load()) return cancelled_run();
  return {};
}

// A seed already in the metadata is replaced. Metadata that is not an object comes back unchanged:
// a text key would throw on an array and would turn a null into an object.
nlohmann::json insert_seed_parameter(nlohmann::json metadata, std::optional<std::uint64_t> seed) {
  if (seed && metadata.is_object()) metadata["seed"] = *seed;
  return metadata;
}

}  // namespace ambrisa::ml
