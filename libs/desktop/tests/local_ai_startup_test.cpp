// The background start-up of the local AI services over real runtime roots:
// an incomplete semantic pack fails the attempt with its message, the next
// attempt waits for its interval, and once the pack is whole the services
// come up once and for all.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "ambrisa/desktop/maintenance/local_analysis_services.hpp"
#include "ambrisa/desktop/shell/app_state.hpp"
#include "ambrisa/ml/semantic_siglip2.hpp"
#include "ambrisa/platform/uuid.hpp"

namespace ambrisa::desktop::maintenance {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(LocalAiStartup, RetriesAfterItsIntervalUntilTheServicesComeUp) {
  const fs::path root = fs::temp_directory_path() / ("ambrisa-local-ai-" + platform::Uuid::random_v4().to_string());
  const fs::path receipt = ml::siglip2_receipt_path(root);
  fs::create_directories(receipt.parent_path());
  std::ofstream(receipt) << "{}";  // one file of the four: the pack is incomplete

  LocalAiContext context;
  std::vector<std::string> status;
  const auto status_line = [&status](const std::string& line) { status.push_back(line); };
  auto next = std::chrono::steady_clock::now();
  EXPECT_FALSE(bring_up_local_ai_when_due(context, root, next, 1h, status_line, {}));
  ASSERT_EQ(status.size(), 1u);
  EXPECT_EQ(status[0],
            "Ambrisa local AI services are unavailable; retrying initialization in 60 seconds: PC semantic runtime is "
            "incomplete");
  EXPECT_GT(next, std::chrono::steady_clock::now() + 50min);

  // Not due yet: no attempt and no line, even with the pack repaired.
  fs::remove(receipt);
  EXPECT_FALSE(bring_up_local_ai_when_due(context, root, next, 1h, status_line, {}));
  EXPECT_EQ(status.size(), 1u);
  EXPECT_FALSE(context.current());

  next = std::chrono::steady_clock::now();
  EXPECT_TRUE(bring_up_local_ai_when_due(context, root, next, 1h, status_line, {}));
  ASSERT_EQ(status.size(), 2u);
  EXPECT_EQ(status[1], "Ambrisa local AI services initialized: curation=false, semantic=false, OCR=false");
  ASSERT_TRUE(context.current());

  // Up for good: later turns neither try again nor write.
  std::ofstream(receipt) << "{}";
  next = std::chrono::steady_clock::now();
  EXPECT_TRUE(bring_up_local_ai_when_due(context, root, next, 1h, status_line, {}));
  EXPECT_EQ(status.size(), 2u);
  fs::remove_all(root);
}

// The background task itself brings the services up on its first turn.
TEST(LocalAiStartup, TheBackgroundTaskStartsTheSharedServices) {
  const fs::path root = fs::temp_directory_path() / ("ambrisa-local-ai-" + platform::Uuid::random_v4().to_string());
  fs::create_directories(root);
  LocalAnalysisSettings settings;
  settings.local_ai = std::make_shared<LocalAiContext>();
  settings.runtime_root = root;
  settings.turn_wait = 10ms;
  auto lines = std::make_shared<std::vector<std::string>>();
  auto mutex = std::make_shared<std::mutex>();
  settings.ai_status_line = [lines, mutex](const std::string& line) {
    std::lock_guard lock(*mutex);
    lines->push_back(line);
  };
  {
    LocalAnalysisServices task(settings);
    for (int i = 0; i < 500 && !settings.local_ai->current(); ++i) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(settings.local_ai->current());
  std::lock_guard lock(*mutex);
  ASSERT_EQ(lines->size(), 1u);
  EXPECT_TRUE(lines->front().starts_with("Ambrisa local AI services initialized: ")) << lines->front();
  fs::remove_all(root);
}

// The services reserve from the desktop's one budget: what another model run
// of the desktop holds is what the services see as taken.
TEST(LocalAiStartup, TheServicesShareTheDesktopsBudget) {
  const fs::path root = fs::temp_directory_path() / ("ambrisa-local-ai-" + platform::Uuid::random_v4().to_string());
  fs::create_directories(root);
  shell::AppState app;
  auto services = app.local_ai->get(root, {});
  ASSERT_TRUE(services) << services.error();
  {
    auto permit = app.ai_budget.acquire(ml::kDefaultAiRunRequest, platform::CancellationToken());
    ASSERT_TRUE(permit);
    EXPECT_EQ((*services)->budget.in_use().cpu_bytes, ml::kDefaultAiRunRequest.cpu_bytes);
    EXPECT_FALSE((*services)->budget.try_acquire_shared_quota(ml::kDefaultAiCpuBudget, 0));
  }
  EXPECT_EQ((*services)->budget.in_use().cpu_bytes, 0u);
  fs::remove_all(root);
}

}  // namespace
}  // namespace ambrisa::desktop::maintenance
