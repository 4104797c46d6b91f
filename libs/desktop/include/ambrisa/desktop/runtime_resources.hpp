#pragma once

// Where the local analysis services find their libraries, models and tools
// under the desktop's runtime folder (`runtime/linux` beside the program).

#include <filesystem>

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

}  // namespace ambrisa::desktop
