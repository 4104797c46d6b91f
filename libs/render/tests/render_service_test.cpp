#include "ambrisa/render/render_service.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

namespace ambrisa::render {
namespace {

using namespace std::chrono_literals;

// A renderer that renders nothing: each render waits until the test releases
// it (or its token is cancelled) and answers with the request's revision.
struct Gate {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::uint64_t> started;
  // A running total, not a flag: the n-th render to start may leave once this reaches n. A release
  // given early is therefore kept for a later render.
  int released = 0;

  void wait_started(std::size_t count) {
    std::unique_lock lock(mutex);
    // The ten second limit turns a job that never starts into a failure instead of a hang. ASSERT
    // only leaves this helper, so the calling test carries on afterwards.
    ASSERT_TRUE(changed.wait_for(lock, 10s, [&] { return started.size() >= count; }));
  }
  void release() {
    std::lock_guard lock(mutex);
    ++released;
    changed.notify_all();
  }
};

class GatedRenderer final : public RapidRenderer {
 public:
  explicit GatedRenderer(std::shared_ptr<Gate> gate) : gate_(std::move(gate)) {}
  RapidRenderResult render_document(editing::ZevirEditDocument document, RapidPreviewOptions options,
                                    CancelToken cancel) override {
    std::unique_lock lock(gate_->mutex);
    gate_->started.push_back(options.revision);
    gate_->changed.notify_all();
    // The ticket is this render's place in the start order, read under the same lock as the push
    // so that no two renders share one. Waiting in 1 ms slices is needed because cancelling the
    // token does not notify the condition variable.
    int ticket = static_cast<int>(gate_->started.size());
    while (gate_->released < ticket && !cancel.is_cancelled()) gate_->changed.wait_for(lock, 1ms);
    // Cancellation is looked at before the result is built, so a render that was both released and
    // cancelled reports the cancellation.
    if (cancel.is_cancelled()) return std::unexpected(RapidError::cancelled());
    RapidRenderOutput output;
    output.revision = document.revision;
    output.request_id = options.request_id;
    return output;
  }

 private:
  std::shared_ptr<Gate> gate_;
};

RapidPreviewOptions options_for(platform::Uuid caller, std::uint64_t revision) {
  RapidPreviewOptions options;
  // Each request gets a fresh id, while the caller id is passed in, because superseding depends on
  // the caller.
  options.request_id = platform::Uuid::random_v4();
  options.caller_id = caller;
  options.revision = revision;
  options.width = 64;
  options.height = 48;
  return options;
}

class RenderServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = start_rapid_worker(2, std::make_unique<GatedRenderer>(gate_));
    ASSERT_TRUE(started.has_value());
    worker_.emplace(std::move(*started));
  }
  void TearDown() override {
    // Sixteen is more than the renders a test of this fixture starts, three at most, so none is
    // still held at the gate when worker_ is destroyed after this.
    for (int i = 0; i < 16; ++i) gate_->release();
  }

  std::future<RapidRenderResult> submit(platform::Uuid caller, std::uint64_t revision, RapidRenderKind kind,
                                        CancelToken token = {}) {
    editing::ZevirEditDocument document;
    document.revision = revision;
    // std::async with launch::async forces a real thread; a deferred call would not submit
    // anything until get(). The token is captured by copy, and the cancellation test relies on
    // that copy seeing a later cancel().
    return std::async(std::launch::async, [this, document, caller, revision, kind, token] {
      return submit_rapid_render(*worker_, document, options_for(caller, revision), token, kind);
    });
  }

  std::shared_ptr<Gate> gate_ = std::make_shared<Gate>();
  std::optional<RapidWorker> worker_;
  platform::Uuid caller_ = platform::Uuid::random_v4();
};

std::string message_of(const RapidRenderResult& result) {
  return result ? std::string("rendered revision ") + std::to_string(result->revision) : result.error().message();
}

TEST(RenderServiceStart, RefusesCapacityZero) {
  auto started = start_rapid_worker(0, std::make_unique<GatedRenderer>(std::make_shared<Gate>()));
  ASSERT_FALSE(started.has_value());
  EXPECT_EQ(started.error().message(), "rapid worker capacity must be greater than zero");
}

// The first render ends without a release, which shows that the new preview cancelled it. It still
// used up ticket 1, so the second render holds ticket 2 and needs two releases.
TEST_F(RenderServiceTest, APreviewWhileAPreviewRendersCancelsIt) {
  auto first = submit(caller_, 1, RapidRenderKind::Preview);
  gate_->wait_started(1);
  auto second = submit(caller_, 2, RapidRenderKind::Preview);
  EXPECT_EQ(message_of(first.get()), "rapid operation was cancelled");
  gate_->wait_started(2);
  gate_->release();
  gate_->release();
  EXPECT_EQ(message_of(second.get()), "rendered revision 2");
}

TEST_F(RenderServiceTest, APreviewNeverCancelsAnExportOfTheSameCaller) {
  auto exporting = submit(caller_, 1, RapidRenderKind::Export);
  gate_->wait_started(1);
  auto preview = submit(caller_, 2, RapidRenderKind::Preview);
  // Gives the preview time to reach the worker. The zero-length wait that follows only polls:
  // timeout means the export is still running.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(exporting.wait_for(0s), std::future_status::timeout) << "the export ended early";
  gate_->release();
  EXPECT_EQ(message_of(exporting.get()), "rendered revision 1");
  gate_->wait_started(2);
  gate_->release();
  EXPECT_EQ(message_of(preview.get()), "rendered revision 2");
}

TEST_F(RenderServiceTest, QueuedPreviewIsSupersededByTheNewerOneOfItsCaller) {
  auto busy = submit(platform::Uuid::random_v4(), 1, RapidRenderKind::Export);
  gate_->wait_started(1);
  auto older = submit(caller_, 2, RapidRenderKind::Preview);
  // Both previews are submitted from their own threads, so this pause is what makes revision 2
  // arrive before revision 3.
  std::this_thread::sleep_for(100ms);
  auto newer = submit(caller_, 3, RapidRenderKind::Preview);
  std::this_thread::sleep_for(100ms);
  gate_->release();
  EXPECT_EQ(message_of(busy.get()), "rendered revision 1");
  EXPECT_EQ(message_of(older.get()), "rapid preview was superseded by a newer slider request");
  gate_->wait_started(2);
  gate_->release();
  EXPECT_EQ(message_of(newer.get()), "rendered revision 3");
  std::lock_guard lock(gate_->mutex);
  // Revision 2 is absent, so the superseded preview was dropped in the queue and never reached the
  // renderer.
  EXPECT_EQ(gate_->started, (std::vector<std::uint64_t>{1, 3}));
}

TEST_F(RenderServiceTest, RequestsOfOtherCallersOrKindsStandSideBySide) {
  auto first = submit(caller_, 1, RapidRenderKind::Preview);
  gate_->wait_started(1);
  auto other_caller = submit(platform::Uuid::random_v4(), 2, RapidRenderKind::Preview);
  auto mask = submit(caller_, 3, RapidRenderKind::Mask);
  std::this_thread::sleep_for(50ms);
  // All three releases are given up front, as the count keeps them for renders that have not
  // started yet. The two waiting jobs may run in either order, so results are checked per future.
  for (int i = 0; i < 3; ++i) gate_->release();
  EXPECT_EQ(message_of(first.get()), "rendered revision 1");
  EXPECT_EQ(message_of(other_caller.get()), "rendered revision 2");
  EXPECT_EQ(message_of(mask.get()), "rendered revision 3");
}

TEST_F(RenderServiceTest, AJobCancelledBeforeItsTurnIsNotRendered) {
  auto busy = submit(caller_, 1, RapidRenderKind::Export);
  gate_->wait_started(1);
  CancelToken token;
  auto cancelled_one = submit(platform::Uuid::random_v4(), 2, RapidRenderKind::Export, token);
  std::this_thread::sleep_for(50ms);
  token.cancel();
  gate_->release();
  EXPECT_EQ(message_of(busy.get()), "rendered revision 1");
  EXPECT_EQ(message_of(cancelled_one.get()), "rapid operation was cancelled");
  std::lock_guard lock(gate_->mutex);
  // Only the busy job was started; the cancelled one was answered without calling the renderer.
  EXPECT_EQ(gate_->started.size(), 1u);
}

// Throws on its first render, renders afterwards.
class ThrowingOnceRenderer final : public RapidRenderer {
 public:
  RapidRenderResult render_document(editing::ZevirEditDocument document, RapidPreviewOptions, CancelToken) override {
    // The counter goes up before the throw, so the second call takes the normal path.
    if (calls_++ == 0) throw std::bad_alloc();
    RapidRenderOutput output;
    output.revision = document.revision;
    return output;
  }

 private:
  int calls_ = 0;
};

// An exception from the renderer must become an error result and leave the worker thread alive;
// the second submission proves that it still serves jobs. Nothing is held at a gate here, so both
// calls can block on the test's own thread.
TEST(RenderServiceFailures, AFailedRenderLeavesTheWorkerUsable) {
  auto worker = start_rapid_worker(1, std::make_unique<ThrowingOnceRenderer>());
  ASSERT_TRUE(worker.has_value());
  editing::ZevirEditDocument document;
  document.revision = 9;
  auto failed = submit_rapid_render(*worker, document, options_for({}, 9), {});
  EXPECT_EQ(message_of(failed), "rapid preview failed: the render ran out of memory");
  EXPECT_EQ(message_of(submit_rapid_render(*worker, document, options_for({}, 9), {})), "rendered revision 9");
}

TEST(RenderServiceOptions, SizesOutsideTheLimitsAreRefusedBeforeQueueing) {
  struct Case {
    std::uint32_t width, height;
    ZevirPreviewQuality quality;
    std::optional<PreviewRoi> roi;
    bool valid;
  };
  // Sides may reach 16384 and the area 100,000,000 pixels inclusive; Interactive limits sides to
  // 2048. For the region, 4294967285 + 10 = 4294967295 still fits in 32 bits, while 4294967286 +
  // 10 would wrap to 0. A region is not compared with the 100 x 100 output here.
  const Case cases[] = {
      {0, 10, ZevirPreviewQuality::Refined, {}, false},
      {10, 16385, ZevirPreviewQuality::Refined, {}, false},
      {16384, 6103, ZevirPreviewQuality::Refined, {}, true},     // 99,991,552 pixels
      {10000, 10001, ZevirPreviewQuality::Refined, {}, false},   // 100,010,000 pixels
      {10000, 10000, ZevirPreviewQuality::Full, {}, true},       // exactly 100,000,000
      {2049, 100, ZevirPreviewQuality::Interactive, {}, false},
      {2048, 2048, ZevirPreviewQuality::Interactive, {}, true},
      {100, 100, ZevirPreviewQuality::Refined, PreviewRoi{0, 0, 0, 10}, false},
      {100, 100, ZevirPreviewQuality::Refined, PreviewRoi{4294967295u - 10, 0, 10, 10}, true},
      {100, 100, ZevirPreviewQuality::Refined, PreviewRoi{4294967295u - 9, 0, 10, 10}, false},
  };
  auto gate = std::make_shared<Gate>();
  auto worker = start_rapid_worker(2, std::make_unique<GatedRenderer>(gate));
  ASSERT_TRUE(worker.has_value());
  for (const auto& c : cases) {
    RapidPreviewOptions options;
    options.width = c.width, options.height = c.height, options.quality = c.quality, options.roi = c.roi;
    EXPECT_EQ(preview_options_are_valid(options), c.valid) << c.width << " x " << c.height;
    // Only refused sizes are submitted, since an accepted job would wait at a gate that this test
    // never releases.
    if (!c.valid) {
      auto result = submit_rapid_render(*worker, {}, options, {});
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().message(), "rapid preview request is invalid");
    }
  }
  std::lock_guard lock(gate->mutex);
  // An empty start list confirms that the refusals happened before the renderer was involved.
  EXPECT_TRUE(gate->started.empty());
}

}  // namespace
}  // namespace ambrisa::render
