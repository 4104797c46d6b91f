/*
 * Starts the AI parts that run on this machine in a fixed order: curation, the semantic encoder,
 * then OCR. A failure of either of the first two fails the whole start, while OCR only logs its
 * error and stays unset. LocalAiContext starts them on first demand and then hands out the same
 * shared services, with one mutex over the services and the pins.
 */
#include "ambrisa/desktop/local_ai_services.hpp"

#include <exception>

#include "ambrisa/desktop/runtime_resources.hpp"
#include "ambrisa/ml/semantic_query_service.hpp"

namespace ambrisa::desktop {

std::expected<std::shared_ptr<const LocalAiServices>, std::string> start_desktop_local_ai(
    const std::filesystem::path& runtime_root, const std::function<void(const std::string&)>& log_line,
    const LocalAiPins& pins, const ml::AiResourceBudget& budget) {
  auto services = std::make_shared<LocalAiServices>();
  services->budget = budget;
  const RuntimeResourcePaths paths = runtime_resource_paths(runtime_root);
  ml::LocalAiServiceInputs inputs;
  inputs.runtime_root = runtime_root;
  inputs.vips_program = paths.vips_executable;
  inputs.siglip2_pins = pins.siglip2;
  inputs.face_pins = pins.face;
  auto curation = ml::start_local_ai_services(inputs);
  if (!curation) return std::unexpected(curation.error());
  services->curation = *curation;

  auto embedder = ml::start_semantic_embedder(runtime_root, ml::builtin_visual_embedding_profile_id(), pins.siglip2);
  if (!embedder) {
    // Curation is already running here, so it is released before its only holder is dropped with
    // the error.
    if (services->curation) services->curation->release();
    return std::unexpected(embedder.error());
  }
  // An empty embedder is no failure: both semantic members stay unset and the start goes on.
  if (*embedder) {
    services->semantic_encoder = *embedder;
    services->semantic = commands::semantic_runtime_over(
        std::make_shared<const ml::SemanticQueryService>(*embedder, services->budget, ml::kDefaultAiRunRequest));
  }

  auto ocr = ml::read_ocr_model_manifest(runtime_root);
  if (!ocr) {
    if (log_line) log_line("local OCR runtime is unavailable: " + ocr.error());
  } else {
    services->ocr = *ocr;
  }
  return services;
}

std::expected<std::shared_ptr<const LocalAiServices>, std::string> LocalAiContext::get(
    const std::filesystem::path& runtime_root, const std::function<void(const std::string&)>& log_line) {
  // Held through the whole start, so a second caller waits and then gets the first one's services.
  // current() and the pin methods wait as well.
  std::lock_guard lock(mutex_);
  if (services_) return services_;
  std::expected<std::shared_ptr<const LocalAiServices>, std::string> started = std::unexpected(std::string());
  try {
    started = start_desktop_local_ai(runtime_root, log_line, pins_, budget_);
  } catch (const std::exception& error) {
    return std::unexpected(std::string("local AI initialization task failed: ") + error.what());
  }
  // A failure is not kept, so the next call tries the start again.
  if (started) services_ = *started;
  return started;
}

std::shared_ptr<const LocalAiServices> LocalAiContext::current() {
  std::lock_guard lock(mutex_);
  return services_;
}

void LocalAiContext::set_pins(LocalAiPins pins) {
  std::lock_guard lock(mutex_);
  // Pins set after a successful start have no effect on the kept services, because get() returns
  // those before it reads the pins.
  pins_ = std::move(pins);
}

LocalAiPins LocalAiContext::pins() {
  std::lock_guard lock(mutex_);
  return pins_;
}

}  // namespace ambrisa::desktop
