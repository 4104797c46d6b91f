#pragma once

// The remote worker: registers with a server, keeps its worker lease alive,
// claims semantic, pet and curation jobs, fetches each job's preview, runs the
// model on it and posts the result, until an interrupt or a failure.
#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ambrisa/ml/face_profiles.hpp"
#include "ambrisa/ml/pet_runtime.hpp"
#include "ambrisa/ml/semantic_siglip2.hpp"
#include "ambrisa/platform/uuid.hpp"
#include "ambrisa/tessit/config.hpp"
#include "ambrisa/tessit/remote/remote_config.hpp"
#include "ambrisa/tessit/worker_error.hpp"

namespace ambrisa::tessit::remote {

// The model runtimes a run may bring up; failures are the model layer's messages.
class SemanticImageRuntime {
 public:
  virtual ~SemanticImageRuntime() = default;
  virtual std::expected<std::vector<float>, std::string> embed_image_file(const std::filesystem::path& image) = 0;
  // The dimension count of the runtime's embedding profile.
  virtual std::size_t dimensions() const = 0;
};

class PetImageRuntime {
 public:
  virtual ~PetImageRuntime() = default;
  // The pet analysis result as the server reads it.
  virtual std::expected<nlohmann::json, std::string> analyse_pet_image(const std::filesystem::path& image,
                                                                       float min_confidence) = 0;
};

class CurationRuntime {
 public:
  virtual ~CurationRuntime() = default;
  // The curation signal bundle as the server reads it.
  virtual std::expected<nlohmann::json, std::string> analyse_curation_asset(const std::string& source_blob,
                                                                            const std::filesystem::path& image,
                                                                            const platform::Uuid& asset_id,
                                                                            const platform::Uuid& space_id) = 0;
};

struct RemoteRuntimes {
  std::shared_ptr<SemanticImageRuntime> semantic;
  std::unique_ptr<PetImageRuntime> pet;
  std::shared_ptr<CurationRuntime> curation;
};

// Brings up the runtimes the present model file sets allow.
using RemoteRuntimeLoader =
    std::function<std::expected<RemoteRuntimes, WorkerError>(const RemoteWorkerConfig&, const RemoteCapabilities&)>;

// The loader of this build, run after a registration that enables claims.
// With the semantic, visual and face files present it brings up the semantic
// runtime as the local worker does, then the curation analyser of the local
// AI services (SigLIP2's image tower, the SCRFD detector and ArcFace identity
// model beside the landmarker, libvips' quality; a failure of either ends
// the run as MlRuntime); with the pet files present, the pet runtime (a
// failure ends the run as a Model error). `pins` are the semantic pack
// digests the embedder accepts, `pet_pins` the pet models', `face_pins` the
// face weights'.
RemoteRuntimeLoader model_runtimes(ml::Siglip2PinnedDigests pins = ml::siglip2_pinned_digests(),
                                   ml::PetModelPins pet_pins = ml::shipped_pet_model_pins(),
                                   ml::FaceModelPins face_pins = ml::buffalo_model_pins());

// The runtimes model_runtimes() brings up.
RuntimeOffer model_runtime_offer();

struct RemoteWorkerHooks {
  EnvReader env = process_env();
  RemoteRuntimeLoader load_runtimes = model_runtimes();
  // What load_runtimes brings up; the registration announces only that.
  RuntimeOffer offer = model_runtime_offer();
  // Waits for the delay; true when an interrupt came first (or could not be listened for).
  std::function<bool(std::chrono::nanoseconds)> wait_or_interrupt;
  // Where previews are written; the system temporary folder when empty.
  std::filesystem::path temp_root;
};

// One run: configuration, capabilities, registration, runtimes, then the claim
// loop. Success when an interrupt ends it.
std::expected<void, WorkerError> run_remote_worker(const RemoteWorkerHooks& hooks);

// The private preview folder "ambrisa-worker" under `temp_root`: created 0700
// when missing; an existing one must be a real directory of this user.
std::expected<std::filesystem::path, WorkerError> private_preview_folder(const std::filesystem::path& temp_root);

// Writes the bytes to `path` without following a link there, replacing a file.
std::expected<void, WorkerError> write_preview_file(const std::filesystem::path& path, const std::string& bytes);

}  // namespace ambrisa::tessit::remote
