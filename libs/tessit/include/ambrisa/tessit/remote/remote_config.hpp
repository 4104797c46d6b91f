#pragma once

// The remote worker's configuration, read from the environment once per run,
// and what its model files let it offer.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "ambrisa/platform/uuid.hpp"
#include "ambrisa/tessit/config.hpp"
#include "ambrisa/tessit/worker_error.hpp"

namespace ambrisa::tessit::remote {

struct RemoteWorkerConfig {
  std::string api_url;  // without trailing "/"
  std::string token;
  platform::Uuid worker_id;
  std::string display_name;
  std::filesystem::path runtime_root;
  std::uint16_t lease_seconds = 60;
};

// Reads AMBRISA_REMOTE_API_URL, TESSIT_TOKEN, TESSIT_ID, TESSIT_NAME,
// AMBRISA_RUNTIME_ROOT and TESSIT_LEASE_SECONDS; a missing or invalid value is
// a RemoteConfiguration error naming the variable.
std::expected<RemoteWorkerConfig, WorkerError> read_remote_config(const EnvReader& env);

// True for an https URL with a host, or an http URL whose host is 127.0.0.1 or
// localhost with an explicit port; never with user information in it.
bool is_allowed_server_url(const std::string& url);

struct RemoteCapabilities {
  bool analysis_files = false;  // semantic, visual and face models
  bool pet_files = false;       // pet detection and identity models
  std::vector<std::string> capabilities;
  std::vector<std::string> model_profile_ids;
};

// Which model file sets exist under the runtime root, and the capability
// words and built-in model profiles they add.
RemoteCapabilities detect_remote_capabilities(const std::filesystem::path& runtime_root);

// Which runtimes a worker's loader brings up when their files are present.
struct RuntimeOffer {
  bool semantic = false;  // from the analysis set
  bool curation = false;  // from the analysis set
  bool pet = false;       // from the pet set
};

// What the worker registers: the capability words and built-in profiles of
// the runtimes it brings up from the files found, so that it never claims
// work it has no runtime for.
RemoteCapabilities announced_capabilities(const RemoteCapabilities& found, const RuntimeOffer& offer);

// The profile every semantic result names.
inline constexpr const char* kSemanticProfileId = "85e36577-709f-4be5-9d44-6eb3a36f86bc";

}  // namespace ambrisa::tessit::remote
