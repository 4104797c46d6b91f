// The processing staging clean-up over real (sparse) files with set ages.
#include "ambrisa/tessit/processing_staging_cleanup.hpp"

#include <gtest/gtest.h>

#include "env_of.hpp"

#include <fstream>
#include <map>

#include "test_servers.hpp"

namespace ambrisa::tessit {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::env_of;

TEST(ProcessingStaging, BudgetVariables) {
  const std::string variable = "AMBRISA_PROCESSING_IMAGE_CACHE_LIMIT_BYTES";
  struct Case {
    std::optional<std::string> text;
    std::uint64_t budget;
  };
  for (const Case& c : {Case{std::nullopt, kDefaultImageStagingBudget}, Case{"268435456", kDefaultImageStagingBudget},
                        Case{"+1073741824", 1ull << 30}, Case{"-1073741824", kDefaultImageStagingBudget},
                        Case{"536870912", 512ull << 20}, Case{"1 GiB", kDefaultImageStagingBudget},
                        Case{"", kDefaultImageStagingBudget}, Case{"++1073741824", kDefaultImageStagingBudget},
                        Case{"99999999999999999999", kDefaultImageStagingBudget}}) {
    SCOPED_TRACE(c.text.value_or("unset"));
    std::map<std::string, std::string> values;
    if (c.text) values[variable] = *c.text;
    EXPECT_EQ(staging_budget(env_of(values), variable, kDefaultImageStagingBudget), c.budget);
  }
}

class ProcessingStagingTest : public ::testing::Test {
 protected:
  library::testing::TempDir dir;
  fs::path staging = dir.path() / "processing-staging";
  std::chrono::system_clock::time_point now = std::chrono::system_clock::now();

  // A sparse file of `bytes`, last modified `age` before now.
  fs::path stage(const std::string& relative, std::uint64_t bytes, std::chrono::seconds age) {
    const fs::path path = staging / relative;
    fs::create_directories(path.parent_path());
    std::ofstream(path).close();
    fs::resize_file(path, bytes);
    fs::last_write_time(path, std::chrono::file_clock::from_sys(now - age));
    return path;
  }
  static void mark_active(const fs::path& file) {
    std::ofstream(file.parent_path() / ("." + file.filename().string() + ".active")).close();
  }
  StagingCleanup clean(const EnvReader& env = env_of({})) {
    auto cleaned = clean_processing_staging(dir.path(), env, now);
    EXPECT_TRUE(cleaned) << cleaned.error();
    return cleaned.value_or(StagingCleanup{});
  }
};

TEST_F(ProcessingStagingTest, ExpiredFilesGoUnlessTheyAreInUse) {
  EXPECT_EQ(clean().expired, 0u);  // no folder yet: nothing to do
  const fs::path active = stage("images/active.jpg", 10, 25h);
  mark_active(active);
  const fs::path stale = stage("images/stale.jpg", 10, 25h);
  const fs::path recent = stage("videos/recent.mov", 10, 23h);
  EXPECT_EQ(clean().expired, 1u);
  EXPECT_TRUE(fs::exists(active));
  EXPECT_FALSE(fs::exists(stale));
  EXPECT_TRUE(fs::exists(recent));
  fs::remove(active.parent_path() / ".active.jpg.active");
  EXPECT_EQ(clean().expired, 1u);
  EXPECT_FALSE(fs::exists(active));
}

TEST_F(ProcessingStagingTest, BudgetsDeleteOldestFirstUntilTheRestFits) {
  constexpr std::uint64_t mib = 1ull << 20;
  const fs::path oldest = stage("images/a.jpg", 600 * mib, 3h);
  const fs::path older = stage("images/b.jpg", 600 * mib, 2h);
  const fs::path newest = stage("images/c.jpg", 600 * mib, 1h);
  const fs::path young = stage("images/d.jpg", 600 * mib, 5min);  // too young to count
  const fs::path big_video = stage("videos/long.mov", 40ull << 30, 2h);
  const fs::path young_video = stage("videos/new.mov", 40ull << 30, 5min);
  const auto cleaned = clean(env_of({{"AMBRISA_PROCESSING_IMAGE_CACHE_LIMIT_BYTES", "+1073741824"}}));
  EXPECT_EQ(cleaned.over_budget, 3u);
  EXPECT_FALSE(fs::exists(oldest));
  EXPECT_FALSE(fs::exists(older));
  EXPECT_TRUE(fs::exists(newest));
  EXPECT_TRUE(fs::exists(young));
  EXPECT_FALSE(fs::exists(big_video));
  EXPECT_TRUE(fs::exists(young_video));
  // Under the default budgets what is left fits.
  EXPECT_EQ(clean().over_budget, 0u);
}

}  // namespace
}  // namespace ambrisa::tessit
