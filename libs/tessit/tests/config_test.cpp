/*
 * Checks how the worker turns its first argument and its environment into settings, and how it
 * waits after a lost connection. Environment cases are written as maps and handed over through
 * env_of. The host contract gives either a value or the first error found, while the local config
 * falls back to defaults for unusable text and clamps numbers that are out of range. The retry
 * delay is tested alone and then inside the retry loop, where hooks stand in for the worker, the
 * wait and the log, so no real time passes.
 */
#include "ambrisa/tessit/config.hpp"
#include "ambrisa/tessit/worker_error.hpp"

#include <gtest/gtest.h>

#include "env_of.hpp"

#include <map>

namespace {

using namespace ambrisa::tessit;
using ambrisa::tessit::testing::env_of;

TEST(WorkerMode, FirstArgumentSelectsTheModeExactly) {
  // No argument at all means Drain, whereas the empty string in the list below is refused.
  EXPECT_EQ(parse_mode(std::nullopt), WorkerMode::Drain);
  EXPECT_EQ(parse_mode("--drain"), WorkerMode::Drain);
  EXPECT_EQ(parse_mode("--watch"), WorkerMode::Watch);
  EXPECT_EQ(parse_mode("--catalog-watch"), WorkerMode::CatalogWatch);
  EXPECT_EQ(parse_mode("--remote-watch"), WorkerMode::RemoteWatch);
  // The comparison is exact: another case, an attached value, missing dashes or a trailing space
  // each make the argument unknown.
  for (const char* bad : {"--Watch", "--watch=1", "watch", "", "-d", "--drain "}) {
    EXPECT_EQ(parse_mode(bad), std::nullopt) << bad;
  }
  EXPECT_EQ(WorkerError::usage().message(), "usage: tessit [--drain|--watch|--catalog-watch|--remote-watch]");
}

TEST(HostContract, RefusesInOrderWithExactTexts) {
  struct Case {
    std::map<std::string, std::string> env;
    std::string expected_error;  // empty: accepted
  };
  const std::string url = "postgresql://u@/db";
  // The rows follow the order of the checks: database URL, cache root, runtime root, absolute
  // paths, then the space id. An unset space id is accepted but an empty one is refused, so the
  // two must not be treated alike. The last row shows that a UUID in braces and capitals is read.
  const Case cases[] = {
      {{}, "missing required environment variable AMBRISA_DATABASE_URL"},
      {{{"AMBRISA_DATABASE_URL", url}}, "missing required environment variable AMBRISA_CACHE_ROOT"},
      {{{"AMBRISA_DATABASE_URL", url}, {"AMBRISA_CACHE_ROOT", "/c"}},
       "missing required environment variable AMBRISA_RUNTIME_ROOT"},
      // A relative root fails before the space is looked at.
      {{{"AMBRISA_DATABASE_URL", url}, {"AMBRISA_CACHE_ROOT", "c"}, {"AMBRISA_RUNTIME_ROOT", "/r"},
        {"AMBRISA_SPACE_ID", "nope"}},
       "worker cache and runtime paths must be absolute"},
      {{{"AMBRISA_DATABASE_URL", url}, {"AMBRISA_CACHE_ROOT", "/c"}, {"AMBRISA_RUNTIME_ROOT", "r"}},
       "worker cache and runtime paths must be absolute"},
      {{{"AMBRISA_DATABASE_URL", url}, {"AMBRISA_CACHE_ROOT", "/c"}, {"AMBRISA_RUNTIME_ROOT", "/r"},
        {"AMBRISA_SPACE_ID", ""}},
       "AMBRISA_SPACE_ID is invalid: "},
      {{{"AMBRISA_DATABASE_URL", url}, {"AMBRISA_CACHE_ROOT", "/c"}, {"AMBRISA_RUNTIME_ROOT", "/r"}}, ""},
      {{{"AMBRISA_DATABASE_URL", url}, {"AMBRISA_CACHE_ROOT", "/c"}, {"AMBRISA_RUNTIME_ROOT", "/r"},
        {"AMBRISA_SPACE_ID", "{67E55044-10B1-426F-9247-BB680E5FE0C8}"}},
       ""},
  };
  for (const auto& c : cases) {
    auto contract = read_host_contract(env_of(c.env));
    if (c.expected_error.empty()) {
      ASSERT_TRUE(contract.has_value()) << contract.error();
      EXPECT_EQ(contract->database_url, url);
    } else {
      ASSERT_FALSE(contract.has_value()) << c.expected_error;
      // Only the beginning is compared, because the row for the space id leaves open what follows
      // its colon.
      EXPECT_TRUE(contract.error().starts_with(c.expected_error)) << contract.error();
      EXPECT_EQ(WorkerError::host_contract(contract.error()).message(),
                "invalid PC worker host contract: " + contract.error());
    }
  }
}

TEST(LocalConfig, LaneCountsAndBatchSizeParseAndClamp) {
  struct Case {
    const char* value;
    std::size_t lanes;
    std::uint16_t batch;
  };
  // One text is fed to all three settings. Lanes are held to 1 to 16 and the batch to 1 to 500, so
  // 0 becomes 1, and 17 becomes 16 lanes but stays a batch of 17. 70000 does not fit 16 bits and
  // still clamps to 16 lanes, while the last number is too large to parse and gives the default of
  // 8. For the batch, 500 is both ceiling and default, so only the lane column tells the two
  // apart.
  const Case cases[] = {
      {"0", 1, 1},     {"17", 16, 17},  {"+4", 4, 4},   {"-1", 8, 500},   {" 4", 8, 500},
      {"4x", 8, 500},  {"", 8, 500},    {"499", 16, 499}, {"500", 16, 500}, {"60000", 16, 500},
      {"70000", 16, 500}, {"+", 8, 500}, {"99999999999999999999999", 8, 500},
  };
  for (const auto& c : cases) {
    auto config = read_local_config(WorkerMode::Watch, env_of({{"AMBRISA_CATALOG_LANES", c.value},
                                                               {"AMBRISA_ML_LANES", c.value},
                                                               {"AMBRISA_BACKFILL_BATCH_SIZE", c.value}}));
    EXPECT_EQ(config.catalog_lanes, c.lanes) << c.value;
    // An expected 8 marks a fallback here, and the ML default is 6. This works because no row
    // parses to 8; a row with the text 8 would wrongly expect 6.
    EXPECT_EQ(config.ml_lanes, c.lanes == 8 ? 6u : c.lanes) << c.value;
    EXPECT_EQ(config.backfill_batch_size, c.batch) << c.value;
  }
  auto defaults = read_local_config(WorkerMode::Drain, env_of({}));
  EXPECT_EQ(defaults.catalog_lanes, 8u);
  EXPECT_EQ(defaults.ml_lanes, 6u);
  EXPECT_EQ(defaults.backfill_batch_size, 500);
  EXPECT_FALSE(defaults.catalog_watch);
  // With an empty environment in both calls, the difference comes from the mode argument alone.
  EXPECT_TRUE(read_local_config(WorkerMode::CatalogWatch, env_of({})).catalog_watch);
}

TEST(LocalConfig, SwitchesCompareTheWholeValue) {
  struct Case {
    std::map<std::string, std::string> env;
    bool analysis, video, pet;
  };
  // In these rows analysis is switched off only by exactly 0, so false and 00 leave it on, and
  // video is switched on only by exactly 1. Pet analysis follows the analysis switch while its own
  // variable is unset. Once set, only 1 turns it on, so true turns it off.
  const Case cases[] = {
      {{}, true, false, true},
      {{{"AMBRISA_ANALYSIS_ENABLE", "false"}}, true, false, true},
      {{{"AMBRISA_ANALYSIS_ENABLE", "0"}}, false, false, false},
      {{{"AMBRISA_ANALYSIS_ENABLE", "00"}}, true, false, true},
      {{{"AMBRISA_ANALYSIS_ENABLE", "0"}, {"AMBRISA_VIDEO_MOMENTS_ENABLE", "1"}}, false, true, false},
      {{{"AMBRISA_VIDEO_MOMENTS_ENABLE", "true"}}, true, false, true},
      {{{"AMBRISA_PET_ANALYSIS_ENABLE", "0"}}, true, false, false},
      {{{"AMBRISA_PET_ANALYSIS_ENABLE", "true"}}, true, false, false},
      {{{"AMBRISA_ANALYSIS_ENABLE", "0"}, {"AMBRISA_PET_ANALYSIS_ENABLE", "1"}}, false, false, true},
  };
  for (const auto& c : cases) {
    auto config = read_local_config(WorkerMode::Watch, env_of(c.env));
    EXPECT_EQ(config.analysis_enabled, c.analysis);
    EXPECT_EQ(config.video_moments_enabled, c.video);
    EXPECT_EQ(config.pet_enabled, c.pet);
  }
}

TEST(RemoteRetryDelay, DoublesToThirtySecondsAndStays) {
  RemoteRetryDelay delay;
  std::vector<long> seconds;
  for (int i = 0; i < 8; ++i) {
    seconds.push_back(std::chrono::duration_cast<std::chrono::seconds>(delay.current()).count());
    delay.grow();
  }
  // Doubling 16 would give 32, so the ceiling of 30 applies from the sixth value on and further
  // growth changes nothing.
  EXPECT_EQ(seconds, (std::vector<long>{1, 2, 4, 8, 16, 30, 30, 30}));
}

TEST(ToolPaths, JoinBelowTheRuntimeRoot) {
  auto paths = tool_paths("/rt");
  EXPECT_EQ(paths.exiftool, "/rt/exiftool/exiftool.exe");
  EXPECT_EQ(paths.vips, "/rt/libvips/bin/vips.exe");
  EXPECT_EQ(paths.ffmpeg, "/rt/ffmpeg/bin/ffmpeg.exe");
}

}  // namespace

#include "ambrisa/tessit/remote_retry.hpp"

namespace {

TEST(RemoteRetryLoop, RetriesOnlyLostConnectionsWithGrowingWaits) {
  int runs = 0;
  std::vector<long> waits;
  std::vector<std::string> lines;
  RemoteRetryHooks hooks{
      .run_remote_worker = [&runs]() -> std::expected<void, WorkerError> {
        ++runs;
        // Seven lost connections are followed by a configuration error on the eighth run. That
        // error ends the loop and is returned without a wait or a log line, hence seven entries in
        // each list.
        if (runs <= 7) return std::unexpected(WorkerError::remote_connection("refused " + std::to_string(runs)));
        return std::unexpected(WorkerError::remote_configuration("TESSIT_TOKEN is missing"));
      },
      .wait_or_interrupt = [&waits](std::chrono::nanoseconds delay) {
        waits.push_back(std::chrono::duration_cast<std::chrono::seconds>(delay).count());
        // False means that the wait ran its full course and the loop should try again.
        return false;
      },
      .log_line = [&lines](const std::string& line) { lines.push_back(line); },
  };
  auto ended = run_remote_retry_loop(hooks);
  ASSERT_FALSE(ended.has_value());
  EXPECT_EQ(ended.error().message(), "invalid remote worker configuration: TESSIT_TOKEN is missing");
  EXPECT_EQ(waits, (std::vector<long>{1, 2, 4, 8, 16, 30, 30}));
  ASSERT_EQ(lines.size(), 7u);
  EXPECT_EQ(lines[0], "tessit remote connection will retry: refused 1");

  // An interrupt during the wait is a clean end.
  hooks.run_remote_worker = []() -> std::expected<void, WorkerError> {
    // This worker loses its connection on each run, so only the interrupted wait can end the loop.
    // If the true returned by the wait were ignored, the test would never finish.
    return std::unexpected(WorkerError::remote_connection("down"));
  };
  hooks.wait_or_interrupt = [](std::chrono::nanoseconds) { return true; };
  EXPECT_TRUE(run_remote_retry_loop(hooks).has_value());
}

}  // namespace
