#pragma once

// Where the local analysis services find their libraries, models and tools
// under the desktop's runtime folder (`runtime/linux` beside the program).

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace ambrisa::desktop {

struct RuntimeResourcePaths {
  std::filesystem::path mediapipe_library;
  std::filesystem::path siglip2_text_model;
  std::filesystem::path siglip2_vision_model;
  std::filesystem::path siglip2_tokenizer;
  std::filesystem::path siglip2_profile;
  std::filesystem::path face_landmarker_task;  // its folder is the models folder
  std::filesystem::path face_identity_model;
  std::filesystem::path onnxruntime_library;
  std::filesystem::path vips_executable;
};

// Each path is the runtime root joined with its fixed place; nothing is
// looked at on disk (the services decide what a missing file means).
RuntimeResourcePaths runtime_resource_paths(const std::filesystem::path& runtime_root);

// The local analysis services bound to the shared state of their caller:
// the object keeps a reference to each.
template <class State, class Services>
struct LocalAiService {
  std::shared_ptr<State> state;
  std::shared_ptr<Services> services;
};

// Brings the services up from the paths and the caller's configuration: a
// failure text, or the services (null when there are none to start).
template <class Services, class Config>
using LocalAiStarter =
    std::function<std::expected<std::shared_ptr<Services>, std::string>(const RuntimeResourcePaths&, const Config&)>;

// Starts the services and binds them to `state`. A failure text is answered
// unchanged and no reference to the state is taken; no services give none.
template <class State, class Services, class Config>
std::expected<std::optional<LocalAiService<State, Services>>, std::string> bind_local_ai_services(
    const std::shared_ptr<State>& state, const RuntimeResourcePaths& paths, const Config& config,
    const LocalAiStarter<Services, Config>& start) {
  auto started = start(paths, config);
  if (!started) return std::unexpected(std::move(started.error()));
  if (!*started) return std::optional<LocalAiService<State, Services>>{};
  return std::optional<LocalAiService<State, Services>>(LocalAiService<State, Services>{state, std::move(*started)});
}

}  // namespace ambrisa::desktop
