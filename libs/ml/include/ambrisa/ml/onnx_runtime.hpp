#pragma once

// The one ONNX Runtime of the process: loaded at run time from a full path,
// once, with its environment. The outcome of the first load (success or its
// failure text) holds for the rest of the process.

#include <expected>
#include <filesystem>

#include "ambrisa/ml/error.hpp"

struct OrtApi;
struct OrtEnv;

namespace ambrisa::ml {

// The C API version the model layer is written against (newer libraries
// accept it).
inline constexpr unsigned kOnnxRuntimeApiVersion = 21;
// The name of the runtime environment.
inline constexpr const char* kOnnxRuntimeEnvironmentName = "ambrisa-jina-clip";

struct LoadedOnnxRuntime {
  const OrtApi* api = nullptr;
  OrtEnv* env = nullptr;
  // The library file that was loaded (the CPU or the DirectML build).
  std::filesystem::path library;
};

// Loads ONNX Runtime, at most once per process. `cpu_library` is the CPU
// build's file (cpu_runtime_library(runtime_root)); under the preference
// "directml" or "auto" the DirectML build beside it is taken when present.
// The first caller decides; later callers, whatever path or preference they
// bring, get the stored outcome, and concurrent callers wait for the first.
// Failures: "failed to load ONNX Runtime: {}" and "ONNX Runtime environment
// initialization failed", as the general model failure.
std::expected<void, MlError> resolve_onnx_execution_provider(const std::filesystem::path& cpu_library);

// The loaded runtime; nullptr until a load has succeeded (and for good after
// a failed one).
const LoadedOnnxRuntime* loaded_onnx_runtime();

// The stored outcome without loading anything: success, the stored failure,
// or, before any load, the failure "ONNX Runtime has not been loaded".
std::expected<const LoadedOnnxRuntime*, MlError> require_onnx_runtime();

}  // namespace ambrisa::ml
