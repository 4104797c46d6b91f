#pragma once

#include "ambrisa/platform/uuid.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace ambrisa::tessit {

// Reads one environment variable; absent when unset. Injected so that the
// parsing rules can be tested without touching the process environment.
using EnvReader = std::function<std::optional<std::string>(std::string_view)>;
EnvReader process_env();

enum class WorkerMode { Drain, Watch, CatalogWatch, RemoteWatch };

// The first argument after the program name decides the mode; none means
// --drain, later arguments are ignored, anything else is a usage error.
std::optional<WorkerMode> parse_mode(std::optional<std::string_view> first_argument);

// What the host hands a local worker.
struct WorkerHostContract {
  std::string database_url;
  std::filesystem::path cache_root;
  std::filesystem::path runtime_root;
  std::optional<platform::Uuid> space_id;
};

// The failure text of the host contract (shown inside WorkerError::HostContract).
std::expected<WorkerHostContract, std::string> read_host_contract(const EnvReader& env);

// Paths of the outside tools below the runtime root (not checked for existence).
struct WorkerToolPaths {
  std::filesystem::path exiftool;
  std::filesystem::path vips;
  std::filesystem::path ffmpeg;
};
WorkerToolPaths tool_paths(const std::filesystem::path& runtime_root);

struct LocalWorkerConfig {
  bool catalog_watch = false;
  bool analysis_enabled = true;
  bool video_moments_enabled = false;
  bool pet_enabled = true;
  std::size_t catalog_lanes = 8;
  std::size_t ml_lanes = 6;
  std::uint16_t backfill_batch_size = 500;
};

// Never fails: a value that does not parse gives the default.
LocalWorkerConfig read_local_config(WorkerMode mode, const EnvReader& env);

// The remote mode's reconnect delay: 1 s at start, doubled after each lost
// connection, at most 30 s, never reset.
class RemoteRetryDelay {
 public:
  std::chrono::nanoseconds current() const { return delay_; }
  void grow();

 private:
  std::chrono::nanoseconds delay_ = std::chrono::seconds(1);
};

}  // namespace ambrisa::tessit
