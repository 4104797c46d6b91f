/*
 * Keeps the processing-staging folder under the cache root from growing without bound. One walk
 * lists the prunable files with their ages; from that list the expired ones are deleted first,
 * then the oldest of the rest until images and videos each fit their own byte budget. The budgets
 * come from the environment, with built-in defaults, and the result counts the files removed for
 * each reason.
 */
#include "ambrisa/tessit/processing_staging_cleanup.hpp"

#include <algorithm>
#include <charconv>
#include <vector>

#include "ambrisa/media/staging.hpp"

namespace ambrisa::tessit {
namespace {

namespace fs = std::filesystem;
using std::chrono::duration;

// Ages in seconds: beyond 86400 (one day) a file goes whatever the budget, and below 600 (ten
// minutes) it is neither counted nor removed, as it may still be in use.
constexpr duration<double> kExpiry{86400.0};
constexpr duration<double> kYoungest{600.0};

struct Staged {
  media::StagingPruneCandidate file;
  duration<double> age;
};

duration<double> age_of(fs::file_time_type modified, std::chrono::system_clock::time_point now) {
  const auto at = std::chrono::file_clock::to_sys(modified);
  // A modification time in the future gives age zero, so such a file counts as young and is kept.
  if (at >= now) return duration<double>(0);
  return std::chrono::duration_cast<duration<double>>(now - at);
}

// True only if this call deleted something. A file that is already gone gives false, which keeps
// it out of the counters.
bool remove_file(const fs::path& path) {
  std::error_code ec;
  return fs::remove(path, ec) && !ec;
}

}  // namespace

// Accepts plain digits with at most one leading "+". Text such as "12MB", a number too large for
// 64 bits or one below the smallest budget gives the fallback, not an error.
std::uint64_t staging_budget(const EnvReader& env, std::string_view variable, std::uint64_t fallback) {
  const auto text = env(variable);
  if (!text) return fallback;
  std::string_view digits = *text;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty() || digits.front() < '0' || digits.front() > '9') return fallback;
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (error != std::errc() || end != digits.data() + digits.size() || value < kSmallestStagingBudget) return fallback;
  return value;
}

std::expected<StagingCleanup, std::string> clean_processing_staging(const fs::path& cache_root, const EnvReader& env,
                                                                    std::chrono::system_clock::time_point now) {
  const fs::path folder = cache_root / "processing-staging";
  std::error_code ec;
  // A folder that does not exist yet is an empty, successful cleanup; only a failed lookup is an
  // error.
  if (!fs::exists(folder, ec)) {
    if (ec) return std::unexpected(ec.message());
    return StagingCleanup{};
  }
  std::vector<Staged> listing;
  fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec);
  if (ec) return std::unexpected(ec.message());
  for (const fs::recursive_directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return std::unexpected(ec.message());
    if (!it->is_regular_file(ec)) continue;
    if (auto staged = media::select_staging_prune_candidate(it->path())) {
      listing.push_back({*staged, age_of(staged->modified, now)});
    }
  }

  StagingCleanup cleanup;
  for (const Staged& staged : listing) {
    if (staged.age > kExpiry && remove_file(staged.file.path)) ++cleanup.expired;
  }
  for (const bool video : {false, true}) {
    std::vector<const Staged*> candidates;
    std::uint64_t total = 0;
    for (const Staged& staged : listing) {
      // Leaves out expired files even if their removal failed above, so they do not push younger
      // files out.
      if (staged.file.is_video != video || staged.age < kYoungest || staged.age > kExpiry) continue;
      candidates.push_back(&staged);
      total += staged.file.byte_length;
    }
    const std::uint64_t budget =
        video ? staging_budget(env, "AMBRISA_PROCESSING_VIDEO_CACHE_LIMIT_BYTES", kDefaultVideoStagingBudget)
              : staging_budget(env, "AMBRISA_PROCESSING_IMAGE_CACHE_LIMIT_BYTES", kDefaultImageStagingBudget);
    // Oldest first. With sizes 4, 3 and 5 from old to new and a budget of 6, the total of 12 drops
    // to 8 and then to 5, and the newest file stays.
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const Staged* a, const Staged* b) { return a->file.modified < b->file.modified; });
    for (const Staged* staged : candidates) {
      if (total <= budget) break;
      // Taken into use since the listing: left alone.
      if (!media::select_staging_prune_candidate(staged->file.path)) continue;
      // A file that could not be removed still takes up space, so the total is left as it is and
      // the next one is tried.
      if (!remove_file(staged->file.path)) continue;
      total -= std::min(total, staged->file.byte_length);
      ++cleanup.over_budget;
    }
  }
  return cleanup;
}

}  // namespace ambrisa::tessit
