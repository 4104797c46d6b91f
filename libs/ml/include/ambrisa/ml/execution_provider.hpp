#pragma once

// Where a model runs: the execution-provider preference read from
// AMBRISA_ONNX_EXECUTION_PROVIDER, the provider a session was built on, and
// the file names of the two ONNX Runtime builds under the runtime root.
//
// The variable is read at each use (a running desktop may change it); its
// readers parse it differently on purpose, so each has its own function. The
// parse functions take the raw value (absent when unset or not valid UTF-8)
// so that they can be tested without touching the environment.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "ambrisa/ml/error.hpp"

namespace ambrisa::ml {

inline constexpr std::string_view kExecutionProviderVariable = "AMBRISA_ONNX_EXECUTION_PROVIDER";

// This OS's names for the runtime library and its two builds' folders.
inline constexpr std::string_view kOnnxRuntimeLibraryName = "libonnxruntime.so.1";
inline constexpr std::string_view kCpuRuntimeFolder = "onnxruntime";
inline constexpr std::string_view kDirectMlRuntimeFolder = "onnxruntime-directml";

enum class ExecutionProviderPreference { Auto, Cpu, DirectMl };
enum class SessionProvider { Cpu, DirectMl };

// "auto", "cpu", "directml".
std::string_view preference_name(ExecutionProviderPreference preference);
// "cpu", "directml".
std::string_view session_provider_name(SessionProvider provider);

// <runtime_root>/onnxruntime/libonnxruntime.so.1: the path every session
// creator hands to resolve_onnx_execution_provider.
std::filesystem::path cpu_runtime_library(const std::filesystem::path& runtime_root);
// <runtime_root>/onnxruntime-directml/libonnxruntime.so.1.
std::filesystem::path directml_runtime_library(const std::filesystem::path& runtime_root);

// Whether the library lies in the DirectML build's folder ("onnxruntime-directml").
bool is_directml_runtime_library(const std::filesystem::path& library);

// The variable's value; absent when unset or not valid UTF-8.
std::optional<std::string> read_execution_provider_variable();

// Runtime library choice: ASCII letters folded, blanks kept; exactly
// "directml" or "auto" asks for the DirectML build, which is used when the
// file <grandparent of cpu_library>/onnxruntime-directml/<file name> exists.
// Every other case keeps `cpu_library`.
std::filesystem::path choose_runtime_library(const std::filesystem::path& cpu_library,
                                             std::optional<std::string_view> raw);

// RAW denoise: Unicode white space trimmed at both ends, ASCII lower case,
// absent means auto; anything but auto, cpu, directml fails with
// "unsupported AMBRISA_ONNX_EXECUTION_PROVIDER={}; use auto, cpu, or directml".
std::expected<ExecutionProviderPreference, MlError> parse_denoise_preference(std::optional<std::string_view> raw);
std::expected<ExecutionProviderPreference, MlError> denoise_preference_from_env();

// Portrait matting: blanks kept, ASCII lower case, absent means auto; anything
// else fails with "AMBRISA_ONNX_EXECUTION_PROVIDER must be auto, cpu, or directml".
std::expected<ExecutionProviderPreference, MlError> parse_matting_preference(std::optional<std::string_view> raw);
std::expected<ExecutionProviderPreference, MlError> matting_preference_from_env();

// The preferred provider shown in the model-pack status: blanks kept, ASCII
// lower case; "cpu" is cpu, "directml" and "gpu" are directml, anything else
// (and absent) is auto. Never fails.
ExecutionProviderPreference parse_status_preferred_provider(std::optional<std::string_view> raw);
ExecutionProviderPreference status_preferred_provider_from_env();

// The ONNX Runtime library a model start-up loads under a preference (absent
// or unreadable is "auto", folded as parse_status_preferred_provider does):
// "directml" needs the DirectML build as a regular file ("DirectML was
// selected, but the DirectML ONNX Runtime is not installed"); "cpu" is the CPU
// build without looking at the disk; "auto" is the DirectML build when it is a
// regular file, else the CPU build (whether or not it exists).
std::expected<std::filesystem::path, MlError> select_onnx_runtime_library(const std::filesystem::path& runtime_root,
                                                                          std::optional<std::string_view> preference);

}  // namespace ambrisa::ml
