/*
 * Chooses between the CPU and DirectML builds of ONNX Runtime, and which provider a session should
 * try, from the text of one environment variable. The readers ending in _from_env fetch the
 * variable and hand it to a parser. The parsers differ in strictness: denoising and matting reject
 * unknown words, while the status parser turns them into Auto. Library selection works on paths,
 * either by swapping the folder of a known CPU library or by building both paths from a runtime
 * root.
 */
#include "ambrisa/ml/execution_provider.hpp"

#include "ambrisa/platform/utf8.hpp"

#include <cstdint>
#include <system_error>

#include "ambrisa/platform/environment.hpp"

namespace ambrisa::ml {

namespace {

// Changes only A to Z, so the result does not depend on the locale and the bytes of multi-byte
// UTF-8 characters pass through untouched.
std::string ascii_lower(std::string_view text) {
  std::string lowered(text);
  for (char& c : lowered) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lowered;
}

// Expects text that ascii_lower has already handled; "CPU" as it stands would give nullopt.
std::optional<ExecutionProviderPreference> recognised(std::string_view lowered) {
  if (lowered == "auto") return ExecutionProviderPreference::Auto;
  if (lowered == "cpu") return ExecutionProviderPreference::Cpu;
  if (lowered == "directml") return ExecutionProviderPreference::DirectMl;
  return std::nullopt;
}

}  // namespace

bool is_directml_runtime_library(const std::filesystem::path& library) {
  // Only the name of the folder directly above the library counts; the disk is not consulted.
  return library.parent_path().filename() == std::filesystem::path(std::string(kDirectMlRuntimeFolder));
}

std::string_view preference_name(ExecutionProviderPreference preference) {
  switch (preference) {
    case ExecutionProviderPreference::Auto: return "auto";
    case ExecutionProviderPreference::Cpu: return "cpu";
    case ExecutionProviderPreference::DirectMl: return "directml";
  }
  return "auto";
}

std::string_view session_provider_name(SessionProvider provider) {
  return provider == SessionProvider::DirectMl ? "directml" : "cpu";
}

std::filesystem::path cpu_runtime_library(const std::filesystem::path& runtime_root) {
  return runtime_root / kCpuRuntimeFolder / kOnnxRuntimeLibraryName;
}

std::filesystem::path directml_runtime_library(const std::filesystem::path& runtime_root) {
  return runtime_root / kDirectMlRuntimeFolder / kOnnxRuntimeLibraryName;
}

std::optional<std::string> read_execution_provider_variable() {
  return platform::env_unicode(kExecutionProviderVariable);
}

// Has no way to report an error, so each doubtful case returns the CPU path as given. The value is
// not trimmed, which means " directml" with a leading space also stays on the CPU library.
std::filesystem::path choose_runtime_library(const std::filesystem::path& cpu_library,
                                             std::optional<std::string_view> raw) {
  if (!raw) return cpu_library;
  const std::string lowered = ascii_lower(*raw);
  if (lowered != "directml" && lowered != "auto") return cpu_library;
  const std::filesystem::path folder = cpu_library.parent_path();
  const std::filesystem::path root = folder.parent_path();
  const std::filesystem::path name = cpu_library.filename();
  // The swap needs two folder levels above the file. "rt/cpu/lib.so" has them, but "cpu/lib.so"
  // has an empty root and "lib.so" an empty folder, so those two come back unchanged.
  if (folder.empty() || root.empty() || name.empty()) return cpu_library;
  std::filesystem::path candidate = root / kDirectMlRuntimeFolder / name;
  // With an error_code a failed lookup yields false instead of an exception, and the CPU library
  // is used.
  std::error_code ec;
  if (std::filesystem::is_regular_file(candidate, ec)) return candidate;
  return cpu_library;
}

std::expected<ExecutionProviderPreference, MlError> parse_denoise_preference(std::optional<std::string_view> raw) {
  if (!raw) return ExecutionProviderPreference::Auto;
  // Trimming comes before the comparison, so " CPU " is accepted here, although the matting parser
  // refuses the same value.
  const std::string value = ascii_lower(platform::trim_unicode_whitespace(*raw));
  if (auto preference = recognised(value)) return *preference;
  // A variable that is set but empty ends here too; only an unset one means Auto.
  return std::unexpected(MlError::message("unsupported AMBRISA_ONNX_EXECUTION_PROVIDER=" + value +
                                          "; use auto, cpu, or directml"));
}

std::expected<ExecutionProviderPreference, MlError> denoise_preference_from_env() {
  const auto raw = read_execution_provider_variable();
  // The view points into raw, which stays alive until the parser returns.
  return parse_denoise_preference(raw ? std::optional<std::string_view>(*raw) : std::nullopt);
}

std::expected<ExecutionProviderPreference, MlError> parse_matting_preference(std::optional<std::string_view> raw) {
  if (!raw) return ExecutionProviderPreference::Auto;
  // The value is compared without trimming, so surrounding spaces lead to the error below.
  if (auto preference = recognised(ascii_lower(*raw))) return *preference;
  return std::unexpected(MlError::message("AMBRISA_ONNX_EXECUTION_PROVIDER must be auto, cpu, or directml"));
}

std::expected<ExecutionProviderPreference, MlError> matting_preference_from_env() {
  const auto raw = read_execution_provider_variable();
  return parse_matting_preference(raw ? std::optional<std::string_view>(*raw) : std::nullopt);
}

ExecutionProviderPreference parse_status_preferred_provider(std::optional<std::string_view> raw) {
  if (!raw) return ExecutionProviderPreference::Auto;
  const std::string lowered = ascii_lower(*raw);
  if (lowered == "cpu") return ExecutionProviderPreference::Cpu;
  // "gpu" is understood as DirectML only by this parser; the denoising and matting parsers report
  // it as an error.
  if (lowered == "directml" || lowered == "gpu") return ExecutionProviderPreference::DirectMl;
  return ExecutionProviderPreference::Auto;
}

ExecutionProviderPreference status_preferred_provider_from_env() {
  const auto raw = read_execution_provider_variable();
  return parse_status_preferred_provider(raw ? std::optional<std::string_view>(*raw) : std::nullopt);
}

// An explicit DirectML request fails when that library is not installed, whereas
// choose_runtime_library would quietly keep the CPU one. The CPU path is returned without checking
// that the file exists, so a missing one shows up only when it is loaded.
std::expected<std::filesystem::path, MlError> select_onnx_runtime_library(const std::filesystem::path& runtime_root,
                                                                          std::optional<std::string_view> preference) {
  const ExecutionProviderPreference chosen = parse_status_preferred_provider(preference);
  const std::filesystem::path directml = directml_runtime_library(runtime_root);
  std::error_code ec;
  const bool directml_installed = std::filesystem::is_regular_file(directml, ec);
  switch (chosen) {
    case ExecutionProviderPreference::DirectMl:
      if (directml_installed) return directml;
      return std::unexpected(MlError::message("DirectML was selected, but the DirectML ONNX Runtime is not installed"));
    case ExecutionProviderPreference::Cpu: return cpu_runtime_library(runtime_root);
    case ExecutionProviderPreference::Auto: break;
  }
  // Auto, which also covers unset and unknown values, prefers DirectML whenever its library file
  // is present.
  return directml_installed ? directml : cpu_runtime_library(runtime_root);
}

}  // namespace ambrisa::ml
