#pragma once

// What the remote worker tests set up around a worker: the model files whose
// presence announces a capability (stand-ins, since the test hands the worker
// its runtimes) and an environment read from a fixed map.
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace corbrin::testing {

// The files of the semantic capability under a runtime root.
inline constexpr const char* kSemanticWorkerFiles[] = {
    "mediapipe/libmediapipe.so",
    "models/siglip2-base-224/text_model_quantized.onnx",
    "models/siglip2-base-224/vision_model_quantized.onnx",
    "models/siglip2-base-224/tokenizer.json",
    "models/siglip2-base-224.json",
    "models/face_landmarker.task",
    "models/face-identity/buffalo-l/w600k_r50.onnx",
    "onnxruntime/libonnxruntime.so.1"};

// The files of the pet capability under a runtime root.
inline constexpr const char* kPetWorkerFiles[] = {"models/pet-recognition-v1/detection/model.onnx",
                                                  "models/pet-recognition-v1/recognition/model.onnx",
                                                  "models/pet-recognition-v1.json"};

// Writes each file under `root` with the text "stand-in", making its folders.
// A file or link already there is left alone: a stand-in pack links the real
// ONNX Runtime library, which must never be written through.
inline void write_stand_in_files(const std::filesystem::path& root, std::span<const char* const> files) {
  for (const char* file : files) {
    const auto path = root / file;
    if (std::filesystem::exists(std::filesystem::symlink_status(path))) continue;
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path) << "stand-in";
  }
}

// An environment reader over a fixed map; names not in it are unset.
inline auto env_of(std::map<std::string, std::string> env) {
  return [env = std::move(env)](std::string_view name) -> std::optional<std::string> {
    auto it = env.find(std::string(name));
    return it == env.end() ? std::nullopt : std::optional<std::string>(it->second);
  };
}

}  // namespace corbrin::testing
