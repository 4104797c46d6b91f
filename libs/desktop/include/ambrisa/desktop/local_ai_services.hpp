#pragma once

// The desktop's in-process analysis services, brought up together once: the
// curation provider set, the semantic runtime (search by words) and the OCR
// engine, sharing one AI resource budget of 1 GiB of CPU memory. The
// commands that run a local model wait on the lazily started context.

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "ambrisa/commands/semantic_runtime.hpp"
#include "ambrisa/ml/ai_resource_budget.hpp"
#include "ambrisa/ml/composite_curation.hpp"
#include "ambrisa/ml/ocr_engine.hpp"
#include "ambrisa/ml/pet_runtime.hpp"
#include "ambrisa/ml/semantic_encoder.hpp"

namespace ambrisa::desktop {

struct LocalAiServices {
  std::shared_ptr<ml::CompositeCurationProvider> curation;  // none when not installed
  std::shared_ptr<commands::SemanticRuntime> semantic;      // none when not installed
  // The image encoder behind `semantic`, whose jobs the worker runs.
  std::shared_ptr<const ml::SemanticEncoder> semantic_encoder;
  std::shared_ptr<ml::OcrEngine> ocr;                       // none when not installed or unusable
  ml::AiResourceBudget budget{ml::kDefaultAiCpuBudget, 0};
};

// Pins of the packs the services accept; the shipped ones by default.
struct LocalAiPins {
  ml::Siglip2PinnedDigests siglip2 = ml::siglip2_pinned_digests();
  ml::FaceModelPins face = ml::buffalo_model_pins();
  // The pet pack is started on its own by the analyses that need it.
  ml::PetModelPins pets = ml::shipped_pet_model_pins();
};

// The start-up task, in order: the budget, the curation set, the semantic
// runtime (either one's failure ends the task with its text), then OCR,
// whose failure only writes "local OCR runtime is unavailable: {}". The
// services reserve their memory from `budget` (copies share one usage).
std::expected<std::shared_ptr<const LocalAiServices>, std::string> start_desktop_local_ai(
    const std::filesystem::path& runtime_root, const std::function<void(const std::string&)>& log_line,
    const LocalAiPins& pins = {}, const ml::AiResourceBudget& budget = {ml::kDefaultAiCpuBudget, 0});

// The lazily started services: the first call runs the task, a success is
// kept for the program's life, a failure is answered and tried again next time.
class LocalAiContext {
 public:
  LocalAiContext() = default;
  // The services share `budget` with the other model work that reserves from it.
  explicit LocalAiContext(ml::AiResourceBudget budget) : budget_(std::move(budget)) {}
  std::expected<std::shared_ptr<const LocalAiServices>, std::string> get(
      const std::filesystem::path& runtime_root, const std::function<void(const std::string&)>& log_line);
  // The services once started; none before.
  std::shared_ptr<const LocalAiServices> current();
  // The pins the next start uses (tests install stand-in packs).
  void set_pins(LocalAiPins pins);
  LocalAiPins pins();

 private:
  std::mutex mutex_;
  std::shared_ptr<const LocalAiServices> services_;
  LocalAiPins pins_;
  ml::AiResourceBudget budget_{ml::kDefaultAiCpuBudget, 0};
};

}  // namespace ambrisa::desktop
