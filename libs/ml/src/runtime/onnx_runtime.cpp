/*
 * Loads the ONNX Runtime library once per process and hands out its API table and environment.
 * resolve_onnx_execution_provider has to run first: it picks the library, loads it and stores the
 * outcome, good or bad. Later calls repeat that outcome and ignore the path they are given.
 * Readers get the loaded runtime through an atomic pointer, and fall back to the mutex only to
 * learn why it is absent.
 */
#include "ambrisa/ml/onnx_runtime.hpp"

#include <dlfcn.h>
#include <onnxruntime_c_api.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <string>

#include "ambrisa/ml/execution_provider.hpp"

namespace ambrisa::ml {

static_assert(ORT_API_VERSION >= kOnnxRuntimeApiVersion, "the ONNX Runtime header is older than the API we use");

namespace {

// The process-wide load slot: empty until the first resolve, then filled for
// good. The mutex is held while the first load runs, so concurrent callers
// wait for its outcome.
struct LoadSlot {
  std::mutex mutex;
  // The optional tells whether a load was tried, and the expected inside it how that load ended.
  std::optional<std::expected<LoadedOnnxRuntime, std::string>> outcome;
  // Points into outcome, so outcome must not be reassigned once this is set.
  std::atomic<const LoadedOnnxRuntime*> loaded{nullptr};
};

LoadSlot& slot() {
  static LoadSlot instance;
  return instance;
}

std::string trimmed(std::string text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n");
  return text.substr(first, last - first + 1);
}

std::expected<LoadedOnnxRuntime, std::string> load_runtime(const std::filesystem::path& chosen) {
  // Always by full path: a bare name would make the loader search.
  std::error_code ec;
  // If the absolute path cannot be worked out, the path is used as given.
  std::filesystem::path library = std::filesystem::absolute(chosen, ec);
  if (ec) library = chosen;
  // Clears any earlier loader error, so the dlerror below speaks of this dlopen.
  dlerror();
  // RTLD_NOW makes unresolved symbols fail here rather than at the first call, and RTLD_LOCAL
  // keeps the library's symbols out of the lookup of libraries loaded later.
  void* handle = dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = dlerror();
    return std::unexpected("failed to load ONNX Runtime: " +
                           trimmed(why != nullptr ? why : "the library could not be opened"));
  }
  using GetApiBase = const OrtApiBase* (*)();
  auto get_api_base = reinterpret_cast<GetApiBase>(dlsym(handle, "OrtGetApiBase"));
  if (get_api_base == nullptr) {
    return std::unexpected("failed to load ONNX Runtime: " + library.string() + " has no OrtGetApiBase");
  }
  const OrtApiBase* base = get_api_base();
  // A library older than the requested API version returns null here, and the message then names
  // the version it reports.
  const OrtApi* api = base != nullptr ? base->GetApi(kOnnxRuntimeApiVersion) : nullptr;
  if (api == nullptr) {
    const char* version = base != nullptr ? base->GetVersionString() : nullptr;
    return std::unexpected("failed to load ONNX Runtime: " + library.string() + " (version " +
                           (version != nullptr ? version : "unknown") + ") does not offer API version " +
                           std::to_string(kOnnxRuntimeApiVersion));
  }
  OrtEnv* env = nullptr;
  OrtStatus* status = api->CreateEnv(ORT_LOGGING_LEVEL_WARNING, kOnnxRuntimeEnvironmentName, &env);
  if (status != nullptr || env == nullptr) {
    if (status != nullptr) api->ReleaseStatus(status);
    return std::unexpected(std::string("ONNX Runtime environment initialization failed"));
  }
  // The library and its environment stay for the life of the process.
  return LoadedOnnxRuntime{api, env, library};
}

}  // namespace

std::expected<void, MlError> resolve_onnx_execution_provider(const std::filesystem::path& cpu_library) {
  LoadSlot& s = slot();
  std::lock_guard lock(s.mutex);
  // A failed load is stored as well, so it is not tried again, even with another path or a changed
  // variable.
  if (!s.outcome) {
    const auto raw = read_execution_provider_variable();
    const std::filesystem::path chosen =
        choose_runtime_library(cpu_library, raw ? std::optional<std::string_view>(*raw) : std::nullopt);
    s.outcome = load_runtime(chosen);
    // The release store pairs with the acquire loads: a thread that sees the pointer also sees the
    // filled structure behind it.
    if (*s.outcome) s.loaded.store(&**s.outcome, std::memory_order_release);
  }
  if (*s.outcome) return {};
  return std::unexpected(MlError::message(s.outcome->error()));
}

// Gives null until a load has succeeded, and does not wait for one in progress.
const LoadedOnnxRuntime* loaded_onnx_runtime() { return slot().loaded.load(std::memory_order_acquire); }

std::expected<const LoadedOnnxRuntime*, MlError> require_onnx_runtime() {
  LoadSlot& s = slot();
  if (const LoadedOnnxRuntime* runtime = s.loaded.load(std::memory_order_acquire)) return runtime;
  // A null pointer may mean that a load is still running. Taking the mutex waits for it, after
  // which outcome tells success, failure or no attempt.
  std::lock_guard lock(s.mutex);
  if (!s.outcome) return std::unexpected(MlError::message("ONNX Runtime has not been loaded"));
  if (*s.outcome) return &**s.outcome;
  return std::unexpected(MlError::message(s.outcome->error()));
}

}  // namespace ambrisa::ml
