// Releasing idle model sessions with stand-in SigLIP2 towers.
#include "ambrisa/tessit/idle_sessions.hpp"

#include <gtest/gtest.h>

#include "ambrisa/tessit/branches/semantic_branch.hpp"
#include "support/semantic_standins.hpp"
#include "support/standin_models.hpp"

namespace ambrisa::tessit {
namespace {

TEST(IdleSessions, ReleasedSessionsLoadAgainOnTheNextEmbedding) {
  ASSERT_TRUE(ml::testing::load_test_onnx_runtime());
  ml::testing::TempFolder dir("idle-sessions");
  auto embedder = ml::testing::open_semantic_standin(dir / "runtime");
  ASSERT_TRUE(embedder) << embedder.error();
  AnalysisRuntimes runtimes;
  runtimes.semantic = std::make_shared<SemanticRuntime>(*embedder, ml::AiResourceBudget(1, 0));
  ASSERT_TRUE((*embedder)->embed_text("a red door"));
  EXPECT_TRUE((*embedder)->sessions_loaded());

  release_idle_sessions(runtimes);
  EXPECT_FALSE((*embedder)->sessions_loaded());
  release_idle_sessions(runtimes);  // nothing left to release
  EXPECT_FALSE((*embedder)->sessions_loaded());
  const auto again = (*embedder)->embed_text("a red door");
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_TRUE((*embedder)->sessions_loaded());

  // The semantic pointer is null here, so the release has to cope with a runtime that was never
  // set up.
  release_idle_sessions(AnalysisRuntimes{});  // no runtime at all
}

}  // namespace
}  // namespace ambrisa::tessit
