/*
 * Turns the worker's command line argument and environment variables into typed settings. The
 * variables are read through an EnvReader, so the readers work on whatever lookup is passed in,
 * and process_env supplies the real one. The host contract is strict and stops with a message at
 * the first required value that is missing or value that is malformed, while the local settings
 * report no errors and fall back to defaults.
 */
#include "ambrisa/tessit/config.hpp"

#include "ambrisa/platform/environment.hpp"

#include <algorithm>
#include <charconv>
#include <limits>

namespace ambrisa::tessit {
namespace {

// An unsigned decimal: an optional leading "+", then ASCII digits only.
template <typename T>
std::optional<T> parse_unsigned(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::string_view digits(*text);
  if (digits.starts_with('+')) digits.remove_prefix(1);
  // Checking the digits first rejects a minus sign, a space or a lone "+", so from_chars below can
  // fail only on overflow: 70000 for a 16-bit T gives nullopt.
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  T value{};
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

std::size_t lane_count(const std::optional<std::string>& text, std::size_t fallback) {
  auto value = parse_unsigned<std::size_t>(text);
  // A readable number is pulled into 1 to 16, so "0" gives 1 and "40" gives 16; text that does not
  // parse gives the fallback.
  return value ? std::clamp<std::size_t>(*value, 1, 16) : fallback;
}

}  // namespace

EnvReader process_env() {
  return [](std::string_view name) { return platform::env_unicode(name); };
}

std::optional<WorkerMode> parse_mode(std::optional<std::string_view> first_argument) {
  // No argument means drain, while an argument that matches none of these, the empty string
  // included, gives nullopt.
  const std::string_view arg = first_argument.value_or("--drain");
  if (arg == "--drain") return WorkerMode::Drain;
  if (arg == "--watch") return WorkerMode::Watch;
  if (arg == "--catalog-watch") return WorkerMode::CatalogWatch;
  if (arg == "--remote-watch") return WorkerMode::RemoteWatch;
  return std::nullopt;
}

std::expected<WorkerHostContract, std::string> read_host_contract(const EnvReader& env) {
  WorkerHostContract contract;
  auto url = env("AMBRISA_DATABASE_URL");
  if (!url) return std::unexpected(std::string("missing required environment variable AMBRISA_DATABASE_URL"));
  contract.database_url = *url;
  auto cache = env("AMBRISA_CACHE_ROOT");
  if (!cache) return std::unexpected(std::string("missing required environment variable AMBRISA_CACHE_ROOT"));
  auto runtime = env("AMBRISA_RUNTIME_ROOT");
  if (!runtime) return std::unexpected(std::string("missing required environment variable AMBRISA_RUNTIME_ROOT"));
  contract.cache_root = *cache;
  contract.runtime_root = *runtime;
  if (!contract.cache_root.is_absolute() || !contract.runtime_root.is_absolute()) {
    return std::unexpected(std::string("worker cache and runtime paths must be absolute"));
  }
  if (auto space = env("AMBRISA_SPACE_ID")) {
    auto parsed = platform::Uuid::parse(*space);
    if (!parsed) return std::unexpected("AMBRISA_SPACE_ID is invalid: " + parsed.error());
    contract.space_id = *parsed;
  }
  return contract;
}

WorkerToolPaths tool_paths(const std::filesystem::path& runtime_root) {
  return {
      .exiftool = runtime_root / "exiftool" / "exiftool.exe",
      .vips = runtime_root / "libvips" / "bin" / "vips.exe",
      .ffmpeg = runtime_root / "ffmpeg" / "bin" / "ffmpeg.exe",
  };
}

LocalWorkerConfig read_local_config(WorkerMode mode, const EnvReader& env) {
  LocalWorkerConfig config;
  config.catalog_watch = mode == WorkerMode::CatalogWatch;
  // Analysis is on unless the variable is exactly "0", so unset means on; video moments are off
  // unless theirs is exactly "1".
  config.analysis_enabled = env("AMBRISA_ANALYSIS_ENABLE") != std::optional<std::string>("0");
  config.video_moments_enabled = env("AMBRISA_VIDEO_MOMENTS_ENABLE") == std::optional<std::string>("1");
  auto pet = env("AMBRISA_PET_ANALYSIS_ENABLE");
  // Unset, pet analysis follows analysis_enabled, so that must be settled first; once set, only
  // "1" turns it on.
  config.pet_enabled = pet ? *pet == "1" : config.analysis_enabled;
  config.catalog_lanes = lane_count(env("AMBRISA_CATALOG_LANES"), 8);
  config.ml_lanes = lane_count(env("AMBRISA_ML_LANES"), 6);
  auto batch = parse_unsigned<std::uint16_t>(env("AMBRISA_BACKFILL_BATCH_SIZE"));
  // 600 and unreadable text both give 500, and 0 gives 1.
  config.backfill_batch_size = batch ? std::clamp<std::uint16_t>(*batch, 1, 500) : 500;
  return config;
}

void RemoteRetryDelay::grow() {
  // 16 seconds grows to 30, not 32, and stays there.
  delay_ = std::min<std::chrono::nanoseconds>(delay_ * 2, std::chrono::seconds(30));
}

}  // namespace ambrisa::tessit
