/*
 * Runs a worker that registers with a server over HTTP, claims analysis jobs, and posts the
 * results back. run_remote_worker reads the configuration, builds the client and drives one Run,
 * whose start must succeed before loop, because it fills in the runtimes and the heartbeat
 * interval that loop relies on. In each round claim_step runs once per loaded runtime: it
 * downloads a preview into a folder owned by this user, analyses the file, removes it and commits
 * the answer. The first failed step ends the loop with its error, and the error's kind tells the
 * caller whether retrying makes sense.
 */
#include "ambrisa/tessit/remote/remote_worker.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>

#include "ambrisa/json/json.hpp"
#include "ambrisa/ml/composite_curation.hpp"
#include "ambrisa/ml/curation_signal_json.hpp"
#include "ambrisa/ml/pet_analysis.hpp"
#include "ambrisa/tessit/branches/pet_branch.hpp"
#include "ambrisa/tessit/job_record.hpp"
#include "ambrisa/tessit/local_startup.hpp"
#include "ambrisa/tessit/remote/http_client.hpp"
#include "ambrisa/tessit/remote_retry.hpp"

namespace ambrisa::tessit::remote {
namespace {

using nlohmann::json;

// 32 * 1024 * 1024 bytes, that is 32 MiB. The semantic size message in kSemantic spells out the
// same bound, so the two have to change together.
constexpr std::size_t kPreviewLimit = 33'554'432;

// The kind chosen by these helpers decides what happens next: run_remote_retry_loop tries again
// after a RemoteConnection error, while Io and Model errors end it. A new failure path should
// therefore pick its helper by whether another attempt could help.
WorkerError connection(std::string text) { return WorkerError::remote_connection(std::move(text)); }
WorkerError io_error(std::string text) { return {WorkerError::Kind::Io, std::move(text)}; }
WorkerError model_error(std::string text) { return {WorkerError::Kind::Model, std::move(text)}; }

// Takes the code as an argument so that a caller can save errno before further calls overwrite it.
// ENOENT, for example, reads "No such file or directory (os error 2)".
std::string errno_text(int error) { return std::strerror(error) + std::string(" (os error ") + std::to_string(error) + ")"; }

// The registered platform: the system this build runs on.
constexpr const char* kPlatform =
#if defined(_WIN32)
    "windows";
#elif defined(__APPLE__)
    "macos";
#else
    "linux";
#endif
constexpr const char* kArchitecture =
#if defined(__aarch64__)
    "aarch64";
#else
    "x86_64";
#endif

// Holds what differs between the job kinds, so that one claim_step can serve them all. The claim,
// payload, preview and commit failures are prefixes ending in a space, to which a status or reason
// is appended; size_failure is a whole message.
struct KindSpec {
  const char* name;  // "semantic", "pet", "curation"
  const char* claim_path;
  const char* claim_failure;
  const char* payload_failure;
  const char* preview_failure;
  const char* size_failure;
  // Joined with the job id and ".jpg", so previews of different kinds never share a file name in
  // the folder.
  const char* file_prefix;
  const char* result_path;
  const char* commit_failure;
};

// claim_step and analyse recognise a kind by the address of these constants, not by their
// contents. Pass them by reference; a copy of kSemantic or kPet would be handled as a curation
// job.
constexpr KindSpec kSemantic{"semantic", "/tessit/v1/jobs/claim", "worker claim failed with HTTP ",
                             "invalid semantic job payload: ", "worker preview failed with HTTP ",
                             "worker preview violates the 32 MiB input bound", "remote-semantic-",
                             "/tessit/v1/jobs/semantic-result", "worker semantic commit failed with HTTP "};
constexpr KindSpec kPet{"pet", "/tessit/v1/jobs/pet/claim", "worker pet claim failed with HTTP ",
                        "invalid pet job payload: ", "worker pet preview failed with HTTP ",
                        "worker pet preview violates input bound", "remote-pet-", "/tessit/v1/jobs/pet-result",
                        "worker pet commit failed with HTTP "};
constexpr KindSpec kCuration{"curation", "/tessit/v1/jobs/curation/claim", "worker curation claim failed with HTTP ",
                             "invalid curation job payload: ", "worker curation preview failed with HTTP ",
                             "worker curation preview violates input bound", "remote-curation-",
                             "/tessit/v1/jobs/curation-result", "worker curation commit failed with HTTP "};

// The worker's semantic runtime as the claim loop uses it.
class LoadedSemanticRuntime : public SemanticImageRuntime {
 public:
  explicit LoadedSemanticRuntime(std::shared_ptr<SemanticRuntime> runtime) : runtime_(std::move(runtime)) {}

  // Reduces the runtime's typed error to its message, which analyse then wraps as a Model error.
  std::expected<std::vector<float>, std::string> embed_image_file(const std::filesystem::path& image) override {
    auto vector = runtime_->embed_image_file(image);
    if (!vector) return std::unexpected(vector.error().message());
    return std::move(*vector);
  }

  // normalise checks the length of the returned vector against this number before anything is
  // posted.
  std::size_t dimensions() const override { return runtime_->profile().dimensions; }

 private:
  std::shared_ptr<SemanticRuntime> runtime_;
};

class LoadedPetRuntime : public PetImageRuntime {
 public:
  explicit LoadedPetRuntime(std::shared_ptr<PetRuntime> runtime) : runtime_(std::move(runtime)) {}

  // The analysis is turned into JSON here because claim_step places it unchanged under "result" in
  // the posted body.
  std::expected<nlohmann::json, std::string> analyse_pet_image(const std::filesystem::path& image,
                                                               float min_confidence) override {
    auto result = runtime_->analyze_pet_image(image, min_confidence);
    if (!result) return std::unexpected(result.error().message());
    return ml::pet_analysis_result_json(*result);
  }

 private:
  std::shared_ptr<PetRuntime> runtime_;
};

// The curation analyser the local AI services bring up, as the claim loop uses it.
class LoadedCurationRuntime : public CurationRuntime {
 public:
  explicit LoadedCurationRuntime(std::shared_ptr<ml::CurationProvider> provider) : provider_(std::move(provider)) {}

  // The provider works from the blob, the image file and the space; the asset id plays no part in
  // the analysis and reaches the server through the result body instead.
  std::expected<nlohmann::json, std::string> analyse_curation_asset(const std::string& source_blob,
                                                                    const std::filesystem::path& image,
                                                                    const platform::Uuid& /*asset_id*/,
                                                                    const platform::Uuid& space_id) override {
    auto bundle = provider_->analyze(ml::CurationAnalysisRequest{source_blob, image, space_id});
    if (!bundle) return std::unexpected(bundle.error().message());
    return ambrisa::json::write_value(*bundle);
  }

 private:
  std::shared_ptr<ml::CurationProvider> provider_;
};

// The upper bound is exclusive: 204 passes, while a redirect such as 302 counts as a failure.
bool is_2xx(long status) { return status >= 200 && status < 300; }

// Combines two sources: the job and space ids come from the claimed job itself, the asset id and
// source blob from its payload.
struct ClaimedJob {
  platform::Uuid job_id;
  platform::Uuid space_id;
  platform::Uuid asset_id;
  std::string source_blob;
};

class Run {
 public:
  Run(RemoteWorkerConfig config, RemoteHttpClient client, const RemoteWorkerHooks& hooks)
      : config_(std::move(config)), client_(std::move(client)), hooks_(hooks) {}

  // Registers the worker and prepares the state loop needs. Models are loaded after the server has
  // accepted the worker and enabled claims, so a refused registration costs no model load.
  std::expected<void, WorkerError> start(const RemoteCapabilities& capabilities) {
    json body = {{"workerId", config_.worker_id.to_string()}, {"displayName", config_.display_name},
                 {"platform", kPlatform}, {"architecture", kArchitecture},
                 {"capabilities", capabilities.capabilities}, {"modelProfileIds", capabilities.model_profile_ids},
                 {"leaseSeconds", config_.lease_seconds}};
    auto reply = client_.post_json(url("/tessit/v1/register"), body.dump());
    if (!reply) return std::unexpected(connection(reply.error()));
    if (!is_2xx(reply->status)) {
      return std::unexpected(connection("worker registration failed with HTTP " + http_status_text(reply->status)));
    }
    json answer = json::parse(reply->body, nullptr, false);
    if (answer.is_discarded()) return std::unexpected(connection("the registration answer is not JSON"));
    // Returns a pointer into answer, valid as long as answer lives. An answer that is valid JSON
    // but not an object, such as an array, has no members here and so fails the "accepted" check
    // below.
    const auto member = [&](const char* key) -> const json* {
      if (!answer.is_object()) return nullptr;
      auto it = answer.find(key);
      return it == answer.end() ? nullptr : &*it;
    };
    const json* accepted = member("accepted");
    // Compares with the JSON boolean, so the number 1 or the string "true" is refused just like a
    // missing member.
    if (!accepted || *accepted != true) {
      return std::unexpected(connection("server returned an unsupported remote worker contract"));
    }
    const json* claim = member("claimEnabled");
    // Without this flag no runtime is loaded, and loop then does nothing but send heartbeats.
    const bool claim_enabled = claim && *claim == true;
    if (claim_enabled) {
      auto runtimes = hooks_.load_runtimes(config_, capabilities);
      if (!runtimes) return std::unexpected(runtimes.error());
      runtimes_ = std::move(*runtimes);
    }
    heartbeat_seconds_ = 20;
    if (const json* beat = member("heartbeatSeconds"); beat && beat->is_number_unsigned()) {
      // Keeps the server's wish between 5 and 100 seconds: 2 becomes 5 and 500 becomes 100. A
      // missing, negative or fractional value leaves the default of 20.
      heartbeat_seconds_ = std::clamp<std::uint64_t>(beat->get<std::uint64_t>(), 5, 100);
    } else if (beat && beat->is_number_integer() && beat->get<std::int64_t>() >= 0) {
      heartbeat_seconds_ = std::clamp<std::uint64_t>(beat->get<std::uint64_t>(), 5, 100);
    }
    // Registration stands in for the first heartbeat. The clock starts after the models are
    // loaded, so the loading time does not count towards the first interval.
    last_heartbeat_ = std::chrono::steady_clock::now();
    return {};
  }

  // Returns success when the wait is interrupted and an error as soon as one step fails; there is
  // no retry at this level.
  std::expected<void, WorkerError> loop() {
    auto folder = private_preview_folder(hooks_.temp_root.empty() ? std::filesystem::temp_directory_path()
                                                                  : hooks_.temp_root);
    if (!folder) return std::unexpected(folder.error());
    folder_ = *folder;
    const bool any_runtime = runtimes_.semantic || runtimes_.pet || runtimes_.curation;
    for (;;) {
      // With a runtime loaded the worker polls for jobs every second. With none it has nothing to
      // claim, so it sleeps for a whole heartbeat interval.
      const auto wait = any_runtime ? std::chrono::seconds(1) : std::chrono::seconds(heartbeat_seconds_);
      if (hooks_.wait_or_interrupt(wait)) return {};
      if (runtimes_.semantic) {
        if (auto step = claim_step(kSemantic); !step) return step;
      }
      if (runtimes_.pet) {
        if (auto step = claim_step(kPet); !step) return step;
      }
      if (runtimes_.curation) {
        if (auto step = claim_step(kCuration); !step) return step;
      }
      const auto elapsed =
          std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - last_heartbeat_);
      // The cast drops fractions, so 19.9 elapsed seconds count as 19 and do not yet trigger a 20
      // second heartbeat. The check follows the claim steps and thus runs once per round, after
      // any analysis in that round has finished.
      if (static_cast<std::uint64_t>(elapsed.count()) >= heartbeat_seconds_) {
        json body = {{"workerId", config_.worker_id.to_string()}, {"leaseSeconds", config_.lease_seconds}};
        auto reply = client_.post_json(url("/tessit/v1/heartbeat"), body.dump());
        if (!reply) return std::unexpected(connection(reply.error()));
        if (!is_2xx(reply->status)) {
          return std::unexpected(connection("worker heartbeat failed with HTTP " + http_status_text(reply->status)));
        }
        // Reset after the reply has arrived, so the next interval is measured from a confirmed
        // heartbeat and not from the moment of sending.
        last_heartbeat_ = std::chrono::steady_clock::now();
      }
    }
  }

 private:
  std::string url(const std::string& path) const { return config_.api_url + path; }

  // Claims at most one job of the kind, analyses its preview and posts the result.
  std::expected<void, WorkerError> claim_step(const KindSpec& kind) {
    json claim = {{"workerId", config_.worker_id.to_string()}, {"leaseSeconds", config_.lease_seconds}};
    auto reply = client_.post_json(url(kind.claim_path), claim.dump());
    if (!reply) return std::unexpected(connection(reply.error()));
    if (!is_2xx(reply->status)) return std::unexpected(connection(kind.claim_failure + http_status_text(reply->status)));
    if (reply->too_large) return std::unexpected(connection("the claim answer is too large"));
    auto envelope = read_claim_envelope(reply->body);
    if (!envelope) return std::unexpected(connection("error decoding response body: " + envelope.error().text()));
    // An empty queue is not an error; the loop simply goes on to the next kind.
    if (!envelope->job) return {};
    auto job = read_job(*envelope->job, kind);
    if (!job) return std::unexpected(job.error());

    const std::string job_text = job->job_id.to_string();
    auto preview = client_.get(url("/tessit/v1/jobs/" + job_text + "/preview/" + config_.worker_id.to_string()),
                               kPreviewLimit);
    if (!preview) return std::unexpected(connection(preview.error()));
    if (!is_2xx(preview->status)) {
      return std::unexpected(connection(kind.preview_failure + http_status_text(preview->status)));
    }
    // An empty body is refused together with an oversized one, before a file is created for it.
    if (preview->too_large || preview->body.empty()) return std::unexpected(connection(kind.size_failure));
    const std::filesystem::path file = folder_ / (kind.file_prefix + job_text + ".jpg");
    if (auto written = write_preview_file(file, preview->body); !written) return std::unexpected(written.error());

    // These members are common to all kinds and repeat the identity of the claimed job; the
    // analysis itself is added further down under a name that depends on the kind.
    json result_body = {{"workerId", config_.worker_id.to_string()}, {"jobId", job_text},
                        {"assetId", job->asset_id.to_string()}, {"sourceBlob", job->source_blob}};
    auto analysed = analyse(kind, *job, file);
    std::error_code ignored;
    // Removal comes before the check of the result, so a failed analysis does not leave its
    // preview behind. The error_code overload keeps a failed removal from throwing, and the job
    // goes on regardless.
    std::filesystem::remove(file, ignored);
    if (!analysed) return std::unexpected(analysed.error());
    // A semantic result is a plain vector, sent with the id of the profile it belongs to; the
    // other kinds send their whole JSON analysis.
    if (&kind == &kSemantic) {
      result_body["modelProfileId"] = kSemanticProfileId;
      result_body["embedding"] = std::move(*analysed);
    } else {
      result_body["result"] = std::move(*analysed);
    }
    auto posted = client_.post_json(url(kind.result_path), result_body.dump());
    if (!posted) return std::unexpected(connection(posted.error()));
    if (!is_2xx(posted->status)) return std::unexpected(connection(kind.commit_failure + http_status_text(posted->status)));
    return {};
  }

  // All kinds share one payload reader; kind only selects the prefix of the error message. A
  // payload that cannot be read is reported as a connection error and is therefore open to a
  // retry.
  static std::expected<ClaimedJob, WorkerError> read_job(const db::Job& job, const KindSpec& kind) {
    auto payload = read_remote_semantic_payload(job.payload);
    if (!payload) return std::unexpected(connection(kind.payload_failure + payload.error().text()));
    return ClaimedJob{job.job_id, job.space_id, payload->asset_id, payload->source_blob};
  }

  // Expects the runtime for this kind to be loaded, which loop checks before it calls claim_step.
  // Whatever is neither kSemantic nor kPet goes to the curation runtime.
  std::expected<json, WorkerError> analyse(const KindSpec& kind, const ClaimedJob& job, const std::filesystem::path& file) {
    if (&kind == &kSemantic) {
      auto vector = runtimes_.semantic->embed_image_file(file);
      if (!vector) return std::unexpected(model_error(vector.error()));
      return normalise(*vector, runtimes_.semantic->dimensions());
    }
    if (&kind == &kPet) {
      auto result = runtimes_.pet->analyse_pet_image(file, 0.3f);
      if (!result) return std::unexpected(model_error(result.error()));
      return std::move(*result);
    }
    auto result = runtimes_.curation->analyse_curation_asset(job.source_blob, file, job.asset_id, job.space_id);
    if (!result) return std::unexpected(model_error(result.error()));
    return std::move(*result);
  }

  // Scales the vector to length 1. For {3, 4} the sum is 25 and the norm 5, which gives {0.6,
  // 0.8}.
  static std::expected<json, WorkerError> normalise(const std::vector<float>& vector, std::size_t dimensions) {
    if (vector.size() != dimensions) {
      return std::unexpected(model_error("image embedding has " + std::to_string(vector.size()) +
                                         " dimensions but the profile expects " + std::to_string(dimensions)));
    }
    double sum = 0;
    for (const float v : vector) {
      if (!std::isfinite(v)) return std::unexpected(model_error("image embedding contains a non-finite value"));
      // Summed in double because the square of a large float can overflow float, while double has
      // room for it.
      sum += static_cast<double>(v) * v;
    }
    const double norm = std::sqrt(sum);
    // Rejects an all-zero vector, whose norm of 0 would turn the division below into NaN.
    if (!(norm > 0) || !std::isfinite(norm)) return std::unexpected(model_error("image embedding has no direction"));
    json out = json::array();
    for (const float v : vector) out.push_back(static_cast<float>(v / norm));
    return out;
  }

  RemoteWorkerConfig config_;
  RemoteHttpClient client_;
  // Only a reference, so the hooks must outlive the Run; run_remote_worker keeps them in a local
  // declared before it.
  const RemoteWorkerHooks& hooks_;
  // Filled by start when the server enables claims. A null member means that its kind is never
  // claimed.
  RemoteRuntimes runtimes_;
  std::uint64_t heartbeat_seconds_ = 20;
  // A steady clock, so that a change of the system time neither skips nor hastens a heartbeat.
  std::chrono::steady_clock::time_point last_heartbeat_;
  // Set by loop before the first claim_step, which builds its preview paths from it.
  std::filesystem::path folder_;
};

}  // namespace

// Returns a loader that owns its copies of the pins, so it can outlive this call and be run again
// on a later connection. It loads just what the capabilities name, and one runtime failing to
// start fails the whole load.
RemoteRuntimeLoader model_runtimes(ml::Siglip2PinnedDigests pins, ml::PetModelPins pet_pins,
                                  ml::FaceModelPins face_pins) {
  return [pins = std::move(pins), pet_pins = std::move(pet_pins), face_pins = std::move(face_pins)](
             const RemoteWorkerConfig& config,
             const RemoteCapabilities& found) -> std::expected<RemoteRuntimes, WorkerError> {
    RemoteRuntimes runtimes;
    if (found.analysis_files) {
      auto semantic = start_semantic_runtime(config.runtime_root, pins);
      // Starting has three outcomes: an error, success without a runtime because files are
      // missing, and a usable runtime. The first two both end the load, as they do for curation
      // and pet below.
      if (!semantic) return std::unexpected(WorkerError::ml_runtime(semantic.error()));
      // The files were there a moment ago: gone now, the pack cannot be used.
      if (!*semantic) return std::unexpected(WorkerError::ml_runtime("PC semantic runtime is incomplete"));
      runtimes.semantic = std::make_shared<LoadedSemanticRuntime>(std::move(*semantic));

      // The same file set carries the curation analysis: SigLIP2's image
      // tower, the face detector and identity model, and libvips' quality.
      ml::LocalAiServiceInputs inputs;
      inputs.runtime_root = config.runtime_root;
      inputs.vips_program = tool_paths(config.runtime_root).vips;
      inputs.siglip2_pins = pins;
      inputs.face_pins = face_pins;
      auto curation = ml::start_local_ai_services(inputs);
      if (!curation) return std::unexpected(WorkerError::ml_runtime(curation.error()));
      if (!*curation) return std::unexpected(WorkerError::ml_runtime("the curation model files are not installed"));
      runtimes.curation = std::make_shared<LoadedCurationRuntime>(std::move(*curation));
    }
    if (found.pet_files) {
      auto pet = start_pet_job_runtime(config.runtime_root, pet_pins);
      if (!pet) return std::unexpected(WorkerError{WorkerError::Kind::Model, pet.error()});
      if (!*pet) return std::unexpected(WorkerError{WorkerError::Kind::Model, "pet runtime is incomplete"});
      runtimes.pet = std::make_unique<LoadedPetRuntime>(std::move(*pet));
    }
    return runtimes;
  };
}

// Offers all three kinds because model_runtimes is able to load each of them.
RuntimeOffer model_runtime_offer() { return RuntimeOffer{.semantic = true, .curation = true, .pet = true}; }

// Creates or reuses the folder for previews and returns it only if it is a real directory owned by
// this user.
std::expected<std::filesystem::path, WorkerError> private_preview_folder(const std::filesystem::path& temp_root) {
  const std::filesystem::path folder = temp_root / "ambrisa-worker";
  std::error_code ec;
  // The error is not looked at here, because mkdir below fails and reports the cause if temp_root
  // does not exist.
  std::filesystem::create_directories(temp_root, ec);
  // A folder left by an earlier run is fine, so EEXIST passes and the checks below decide whether
  // it can be used.
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(io_error(errno_text(errno)));
  struct stat info {};
  // lstat looks at the entry itself; stat would follow a link and report the directory behind it.
  if (::lstat(folder.c_str(), &info) != 0) return std::unexpected(io_error(errno_text(errno)));
  // Another user's folder, or a link planted in the shared temporary folder, is refused.
  if (!S_ISDIR(info.st_mode) || info.st_uid != ::geteuid()) {
    return std::unexpected(io_error("the preview folder " + folder.string() + " is not a private folder of this user"));
  }
  // Tightens a folder that already existed with wider permissions, for example 0755 down to 0700.
  if ((info.st_mode & 0777) != 0700 && ::chmod(folder.c_str(), 0700) != 0) {
    return std::unexpected(io_error(errno_text(errno)));
  }
  return folder;
}

std::expected<void, WorkerError> write_preview_file(const std::filesystem::path& path, const std::string& bytes) {
  // O_TRUNC drops the bytes of an older preview of the same name, and O_NOFOLLOW makes the open
  // fail if the last path component is a symbolic link.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(io_error(errno_text(errno)));
  std::size_t done = 0;
  while (done < bytes.size()) {
    // write may accept fewer bytes than asked, so the loop continues from done. A call interrupted
    // by a signal before writing anything is repeated.
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first, because close may overwrite errno.
      const int error = errno;
      ::close(fd);
      return std::unexpected(io_error(errno_text(error)));
    }
    done += static_cast<std::size_t>(n);
  }
  // Some file systems report a failed write only on close, so its result counts too.
  if (::close(fd) != 0) return std::unexpected(io_error(errno_text(errno)));
  return {};
}

std::expected<void, WorkerError> run_remote_worker(const RemoteWorkerHooks& hooks) {
  auto config = read_remote_config(hooks.env);
  if (!config) return std::unexpected(config.error());
  // Must run before config is moved into the Run below, as it still reads runtime_root.
  const RemoteCapabilities capabilities =
      announced_capabilities(detect_remote_capabilities(config->runtime_root), hooks.offer);
  auto client = RemoteHttpClient::create(config->token);
  if (!client) return std::unexpected(connection(client.error()));
  // A copy, so the default wait can be filled in without touching the caller's hooks.
  RemoteWorkerHooks effective = hooks;
  if (!effective.wait_or_interrupt) effective.wait_or_interrupt = &wait_or_console_interrupt;
  Run run(std::move(*config), std::move(*client), effective);
  if (auto started = run.start(capabilities); !started) return started;
  return run.loop();
}

}  // namespace ambrisa::tessit::remote
