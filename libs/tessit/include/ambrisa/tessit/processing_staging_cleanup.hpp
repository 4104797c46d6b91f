#pragma once

// The maintenance pass's first step: the processing staging folder (local
// copies of network originals) loses files older than a day and is held to
// its image and video byte budgets, oldest first. Files in use (with an
// activity marker), still being written, or younger than ten minutes stay.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

#include "ambrisa/tessit/config.hpp"

namespace ambrisa::tessit {

inline constexpr std::uint64_t kDefaultImageStagingBudget = 8ull << 30;
inline constexpr std::uint64_t kDefaultVideoStagingBudget = 32ull << 30;
inline constexpr std::uint64_t kSmallestStagingBudget = 512ull << 20;

// The byte budget a variable gives: a decimal number (a leading "+" allowed)
// of at least 512 MiB; anything else gives `fallback`.
std::uint64_t staging_budget(const EnvReader& env, std::string_view variable, std::uint64_t fallback);

struct StagingCleanup {
  std::uint64_t expired = 0;      // files deleted for their age
  std::uint64_t over_budget = 0;  // files deleted to fit a budget
};

// Cleans <cache root>/processing-staging as of `now`; a folder that does not
// exist yet has nothing to clean. Failed deletions are passed over.
std::expected<StagingCleanup, std::string> clean_processing_staging(const std::filesystem::path& cache_root,
                                                                    const EnvReader& env,
                                                                    std::chrono::system_clock::time_point now);

}  // namespace ambrisa::tessit
