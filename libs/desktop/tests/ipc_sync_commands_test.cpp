/*
 * Checks commands that answer from shared in-memory state: worker status, the cache root, the main
 * window, the execution provider and the job registries. The tests set up or break that state
 * directly and then read the exact reply text, since a broken lock must give each command's own
 * message and not a crash. The job registries do not cancel alike: some keep a cancelled entry,
 * others drop it, and a copy settings job changes its answer with its stage.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "ambrisa/desktop/shell/app_state.hpp"
#include "ambrisa/desktop/shell/direct_connection.hpp"
#include "ipc_test_support.hpp"

namespace ambrisa::desktop::ipc {
namespace {

using testing::QueuedTasks;

// A window that records each change as text and can be told to fail at one of them.
struct FakeWindow : MainWindow {
  bool maximized = false;
  std::vector<std::string> calls;
  std::optional<std::string> fail_on;

  std::expected<void, std::string> step(std::string name) {
    // The step is recorded before the failure check, so a failing step is the last entry in calls.
    // An empty fail_on equals no name, so nothing fails by default.
    calls.push_back(name);
    if (fail_on == name) return std::unexpected("shell said no to " + name);
    return {};
  }
  // Not recorded, so an empty calls list means that the window was left unchanged.
  bool is_maximized() override { return maximized; }
  std::expected<void, std::string> set_resizable(bool) override { return step("resizable"); }
  std::expected<void, std::string> set_min_size(int w, int h) override {
    return step("min " + std::to_string(w) + "x" + std::to_string(h));
  }
  std::expected<void, std::string> set_size(int w, int h) override {
    return step("size " + std::to_string(w) + "x" + std::to_string(h));
  }
  std::expected<void, std::string> maximize() override { return step("maximize"); }
};

class SyncCommands : public ::testing::Test {
 protected:
  SyncCommands() {
    app->cache_root = "/data/ambrisa/cache";
    states.manage(app);
  }
  Reply call(std::string name, std::string args = "{}") {
    return testing::call(dispatcher, tasks, std::move(name), std::move(args));
  }
  // A job id arrives as a JSON string; this cuts off the quote at each end. It needs a successful
  // reply, as substr throws on an empty one.
  static std::string id_of(const Reply& reply) { return reply.value.substr(1, reply.value.size() - 2); }

  std::shared_ptr<shell::AppState> app = std::make_shared<shell::AppState>();
  StateRegistry states;
  FakeWindow window;
  QueuedTasks tasks;
  Dispatcher dispatcher{build_handlers(), tasks.runner(), CommandEnvironment{&states, &window, {}}};
};

TEST_F(SyncCommands, WorkerStatusBeforeTheFirstStartAndBrokenLock) {
  Reply reply = call("worker_status");
  EXPECT_TRUE(reply.ok);
  EXPECT_EQ(reply.value, R"({"state":"starting","pid":null,"restarts":0,"lastError":null})");
  app->worker_status->with([](children::WorkerStatus& s) { children::record_started(s, 4242); });
  EXPECT_EQ(call("worker_status").value, R"({"state":"running","pid":4242,"restarts":0,"lastError":null})");
  // Marks the shared value as unusable, as the tests do for every broken lock here.
  app->worker_status->mark_broken();
  reply = call("worker_status");
  EXPECT_FALSE(reply.ok);
  EXPECT_EQ(reply.value, "worker process status is unavailable");
}

TEST_F(SyncCommands, WorkerStatusRestartsSaturate) {
  children::WorkerStatus status;
  // One below the largest 32-bit value. The first stop reaches 4294967295; the second must stay
  // there, where plain addition would wrap to 0.
  status.restarts = 4294967294u;
  children::record_stopped(status, "worker exited with exit status: 1");
  children::record_stopped(status, "worker exited with exit status: 1");
  EXPECT_EQ(status.restarts, 4294967295u);
  EXPECT_EQ(status.state, "restarting");
  // A successful start clears the error left by the last stop.
  children::record_started(status, 9);
  EXPECT_FALSE(status.last_error.has_value());
}

TEST_F(SyncCommands, BackendCacheRoot) { EXPECT_EQ(call("backend_cache_root").value, "\"/data/ambrisa/cache\""); }

TEST_F(SyncCommands, CommandsThatNeedStateWithoutIt) {
  StateRegistry empty;
  Dispatcher bare(build_handlers(), tasks.runner(), CommandEnvironment{&empty, nullptr, {}});
  for (const char* name : {"worker_status", "backend_cache_root", "begin_rapid_depth_correction_job"}) {
    Reply reply = testing::call(bare, tasks, name);
    EXPECT_FALSE(reply.ok);
    EXPECT_NE(reply.value.find("its state `state` is not available"), std::string::npos) << reply.value;
  }
  // The missing window has a message of its own, unlike the missing state above.
  EXPECT_EQ(testing::call(bare, tasks, "maximize_ambrisa_window").value, "Ambrisa main window is unavailable");
  // Works with an empty registry, because the last outcome is not kept in a registered state.
  EXPECT_EQ(testing::call(bare, tasks, "pelinor_direct_connection_error").value, "null");
}

TEST_F(SyncCommands, DirectConnectionErrorReadsTheLastOutcome) {
  EXPECT_EQ(call("pelinor_direct_connection_error").value, "null");
  shell::last_direct_connection_error().with([](auto& m) { m = "Computer registration timed out."; });
  EXPECT_EQ(call("pelinor_direct_connection_error").value, "\"Computer registration timed out.\"");
  // The value is shared by the whole process and not owned by the fixture, so it must be reset or
  // later tests would see this error.
  shell::last_direct_connection_error().with([](auto& m) { m.reset(); });
}

TEST_F(SyncCommands, MaximizeWindow) {
  window.maximized = true;
  EXPECT_EQ(call("maximize_ambrisa_window").value, "null");
  // A window that is already maximized gets none of the steps, so its size is not reset.
  EXPECT_TRUE(window.calls.empty());
  window.maximized = false;
  EXPECT_EQ(call("maximize_ambrisa_window").value, "null");
  // The order counts: the window is made resizable and given its normal size before it is
  // maximized.
  EXPECT_EQ(window.calls, (std::vector<std::string>{"resizable", "min 900x600", "size 1280x820", "maximize"}));

  window.calls.clear();
  window.fail_on = "size 1280x820";
  EXPECT_EQ(call("maximize_ambrisa_window").value, "shell said no to size 1280x820");
  // The failure ends the sequence, so maximize is not tried. This error is passed on as it is,
  // while a failing maximize gets a sentence in front.
  EXPECT_EQ(window.calls.back(), "size 1280x820");
  window.fail_on = "maximize";
  EXPECT_EQ(call("maximize_ambrisa_window").value,
            "Ambrisa could not maximize its main window: shell said no to maximize");
}

TEST_F(SyncCommands, ExecutionProviderIsASettingForChildren) {
  struct Case {
    std::string preference;
    bool ok;
    std::string reply;
  };
  // Letter case is ignored, and GPU is another word for directml. "Auto" has to stay the last
  // accepted row, because the check after the loop expects "auto" to have survived the two
  // refusals.
  const Case cases[] = {
      {"GPU", true, "\"directml\""},     {"DirectML", true, "\"directml\""}, {"cpu", true, "\"cpu\""},
      {"Auto", true, "\"auto\""},        {"cuda", false, "execution provider must be auto, cpu, or directml"},
      {"", false, "execution provider must be auto, cpu, or directml"},
  };
  for (const Case& c : cases) {
    Reply reply = call("set_rapid_onnx_execution_provider", R"({"preference":")" + c.preference + R"("})");
    EXPECT_EQ(reply.ok, c.ok) << c.preference;
    EXPECT_EQ(reply.value, c.reply) << c.preference;
  }
  // The refused values left the last stored one in place.
  EXPECT_EQ(app->child_environment->copy()->onnx_execution_provider, "auto");
}

TEST_F(SyncCommands, ExecutionProviderStopsAtABrokenCache) {
  // Any non-null pointer serves as a session here; the test only checks that it has become null.
  app->model_sessions.sam.with([](auto& session) { session = std::make_shared<int>(1); });
  app->model_sessions.depth.mark_broken();
  Reply reply = call("set_rapid_onnx_execution_provider", R"({"preference":"cpu"})");
  EXPECT_EQ(reply.value, "Depth provider state is unavailable");
  // Caches before the broken one were dropped; the setting did not change.
  EXPECT_EQ(*app->model_sessions.sam.copy(), nullptr);
  // The setting is written only after all caches were cleared, so a failure halfway leaves it
  // unset.
  EXPECT_FALSE(app->child_environment->copy()->onnx_execution_provider.has_value());
}

TEST_F(SyncCommands, SignalRegistriesCancelAndKeepTheirEntries) {
  platform::Uuid id = platform::Uuid::random_v4();
  CancellationSignal signal;
  // The registry gets a copy of the signal. The copy shares its state with the local one, which is
  // how the test can see the cancel.
  app->jobs.camera_capture.with([&](auto& entries) { entries.emplace(id, signal); });
  // An id in capitals must find the same entry, so ids are compared as parsed values and not as
  // text.
  std::string upper = id.to_string();
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  EXPECT_EQ(call("rapid_cancel_camera_capture", R"({"jobId":")" + upper + R"("})").value, "true");
  // Still true the second time, because cancelling leaves the entry in this registry.
  EXPECT_EQ(call("rapid_cancel_camera_capture", R"({"jobId":")" + id.to_string() + R"("})").value, "true");
  EXPECT_TRUE(signal.is_cancelled());
  EXPECT_EQ(call("rapid_cancel_camera_capture", R"({"jobId":")" + platform::Uuid::random_v4().to_string() + R"("})")
                .value,
            "false");

  Reply bad = call("rapid_cancel_camera_capture", R"({"jobId":"not-a-uuid"})");
  EXPECT_FALSE(bad.ok);
  // Here the UUID parser's own text is passed on, whereas the SDXL command below puts its own
  // message in its place.
  EXPECT_EQ(bad.value, platform::Uuid::parse("not-a-uuid").error());
  EXPECT_EQ(call("rapid_cancel_sdxl_profile_import", R"({"operationId":"not-a-uuid"})").value,
            "SDXL import operation id is invalid");
  app->jobs.sdxl_import.mark_broken();
  // The id is well formed, so the reply can only be about the broken registry.
  EXPECT_EQ(call("rapid_cancel_sdxl_profile_import", R"({"operationId":")" + id.to_string() + R"("})").value,
            "SDXL import jobs are unavailable");
}

TEST_F(SyncCommands, DepthCorrectionJobCancelsOnce) {
  Reply begun = call("begin_rapid_depth_correction_job");
  ASSERT_TRUE(begun.ok);
  std::string args = R"({"jobId":")" + id_of(begun) + R"("})";
  EXPECT_EQ(call("cancel_rapid_depth_correction_job", args).value, "true");
  // Unlike the signal registries above, a second cancel finds nothing left to cancel.
  EXPECT_EQ(call("cancel_rapid_depth_correction_job", args).value, "false");
  app->jobs.depth_correction.mark_broken();
  EXPECT_EQ(call("begin_rapid_depth_correction_job").value, "depth correction job registry is unavailable");
}

TEST_F(SyncCommands, CopySettingsJobLifecycle) {
  Reply begun = call("begin_rapid_copy_edit_settings_job");
  ASSERT_TRUE(begun.ok);
  std::string args = R"({"jobId":")" + id_of(begun) + R"("})";
  EXPECT_EQ(call("rapid_copy_edit_settings_job_status", args).value,
            R"({"phase":"waiting","preparedTargets":0,"totalTargets":0,"currentTarget":0,"completedMasks":0,"totalMasks":0})");
  // Not claimed: a cancel removes it.
  EXPECT_EQ(call("cancel_rapid_copy_edit_settings_job", args).value, "true");
  // A job that is no longer registered has the status null, which is not an error.
  EXPECT_EQ(call("rapid_copy_edit_settings_job_status", args).value, "null");

  // Claimed: the cancel marks it; saving: the cancel is refused.
  Reply claimed = call("begin_rapid_copy_edit_settings_job");
  platform::Uuid claimed_id = *platform::Uuid::parse(id_of(claimed));
  // Sets the flags by hand as a running job would have them; begin has already made the entry.
  app->jobs.copy_settings.with([&](auto& entries) {
    entries[claimed_id].running = true;
    entries[claimed_id].total_targets = 5;
  });
  std::string claimed_args = R"({"jobId":")" + claimed_id.to_string() + R"("})";
  EXPECT_EQ(call("cancel_rapid_copy_edit_settings_job", claimed_args).value, "true");
  // The entry stays with its total of 5, so the running job can still find out that it was
  // cancelled.
  EXPECT_EQ(call("rapid_copy_edit_settings_job_status", claimed_args).value,
            R"({"phase":"cancelling","preparedTargets":0,"totalTargets":5,"currentTarget":0,"completedMasks":0,"totalMasks":0})");
  app->jobs.copy_settings.with([&](auto& entries) {
    entries[claimed_id].saving = true;
    entries[claimed_id].phase = CopyPhase::saving;
  });
  // Once saving has begun the cancel answers false and the phase remains saving, even though an
  // earlier cancel was accepted.
  EXPECT_EQ(call("cancel_rapid_copy_edit_settings_job", claimed_args).value, "false");
  EXPECT_NE(call("rapid_copy_edit_settings_job_status", claimed_args).value.find("\"saving\""), std::string::npos);
}

TEST_F(SyncCommands, CopySettingsRegistryHoldsAtMostSixtyFour) {
  std::vector<std::string> ids;
  // Starting at 1 makes one job fewer than the limit. The entry added by hand takes the last
  // place, so the next begin is refused.
  for (std::size_t i = 1; i < kMaxCopySettingsJobs; ++i) ids.push_back(id_of(call("begin_rapid_copy_edit_settings_job")));
  app->jobs.copy_settings.with([](auto& entries) { entries.emplace(platform::Uuid::random_v4(), CopySettingsJob{}); });
  EXPECT_EQ(call("begin_rapid_copy_edit_settings_job").value, "too many copy settings jobs are active");
  // Cancelling a job that still waits removes it at once, which frees the place for the next
  // begin.
  EXPECT_EQ(call("cancel_rapid_copy_edit_settings_job", R"({"jobId":")" + ids[0] + R"("})").value, "true");
  EXPECT_TRUE(call("begin_rapid_copy_edit_settings_job").ok);
}

}  // namespace
}  // namespace ambrisa::desktop::ipc
