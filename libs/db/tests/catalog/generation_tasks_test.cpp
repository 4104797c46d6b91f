// Generation tasks against a real catalog: claims, starts, updates, the
// reset after an exit; and the outpaint canvas check.
#include "ambrisa/db/catalog/generation_tasks.hpp"

#include <limits>

#include "catalog_fixture.hpp"

namespace ambrisa::db::catalog::testing {
namespace {

using nlohmann::json;

// Seeds generation task rows with raw SQL, drives the claim, start, list, update and reset
// functions against them, and then checks both the returned values and the stored rows. Direct
// inserts let a test begin from a state such as running or out of attempts without first calling
// the functions under test. The fixture makes a fresh space and asset before a test body runs, and
// passing another space shows that a task cannot be reached from outside its own. The canvas test
// at the end needs no database: it compares two JSON values and expects a plain yes or no.
class GenerationTasksTest : public CatalogTest {
 protected:
  void SetUp() override {
    // The space comes first because both the source and the asset are created inside it.
    space = make_space();
    asset = make_asset(space, make_source(space, "/photos"));
  }
  // The creation time is a parameter because it decides queue order, and the id is one so that a
  // test can control ties. By default the row is queued with 0 of 2 attempts used.
  Uuid task(const std::string& created_at, int attempt = 0, int max_attempts = 2, const std::string& status = "queued",
            Uuid id = Uuid::random_v4()) {
    sql("INSERT INTO zevir_generation_tasks (task_id, space_id, asset_id, source_blob_hash, input_recipe_hash, mode, "
        "model_profile, candidate_count, max_attempts, attempt, status, request, created_at) VALUES ($1, $2, $3, $4, "
        "$5, 'outpaint', 'sdxl', 2, $6, $7, $8, '{\"prompt\": \"sky\"}', $9::timestamptz)",
        {id, space, asset, blob_of(asset), std::string(64, 'c'), static_cast<std::int16_t>(max_attempts),
         static_cast<std::int16_t>(attempt), status, created_at});
    return id;
  }
  // Reads the table directly, so the check does not depend on the catalog functions. A missing row
  // gives an empty string, which fails a comparison with a real status instead of indexing an
  // empty result.
  std::string status_of(const Uuid& id) {
    auto rows = sql("SELECT status FROM zevir_generation_tasks WHERE task_id = $1", {id});
    return rows.size() == 1 ? rows[0].get<std::string>("status").value() : "";
  }
  Uuid space, asset;
};

TEST_F(GenerationTasksTest, AnExhaustedTaskFailsAndTheNextClaimTakesTheNextTask) {
  // Attempt 2 of 2 leaves nothing to spend, and the earlier date puts this task at the head of the
  // queue.
  const Uuid exhausted = task("2024-01-01 00:00:00+00", 2, 2);
  const Uuid next = task("2024-01-02 00:00:00+00");
  auto first = claim_next_generation_task(pool(), space);
  ASSERT_TRUE(first.has_value()) << first.error().message();
  // The call succeeds but hands out no task: it spent itself on failing the exhausted one. An
  // empty claim therefore does not prove that the queue is empty.
  EXPECT_FALSE(first->has_value());
  EXPECT_EQ(status_of(exhausted), "failed");
  EXPECT_EQ(count("SELECT count(*) FROM zevir_generation_tasks WHERE error = 'maximum attempts exhausted'"), 1);
  auto second = claim_next_generation_task(pool(), space);
  ASSERT_TRUE(second.has_value() && second->has_value());
  EXPECT_EQ((*second)->task_id, next);
  EXPECT_EQ((*second)->status, "running");
  // Claiming is what counts the attempt, taking it from 0 to 1.
  EXPECT_EQ((*second)->attempt, 1);
  EXPECT_EQ((*second)->request, json({{"prompt", "sky"}}));
  EXPECT_TRUE((*second)->candidates.empty());
  EXPECT_FALSE(claim_next_generation_task(pool(), space).value().has_value());
}

TEST_F(GenerationTasksTest, SameInstantClaimsInIdOrder) {
  Uuid low = Uuid::random_v4();
  Uuid high = Uuid::random_v4();
  // Random ids arrive in either order, so they are sorted first. The test relies on this
  // comparison agreeing with the order the claim uses.
  if (high < low) std::swap(low, high);
  // The higher id is inserted first, so insertion order would give the opposite result.
  task("2024-01-01 00:00:00+00", 0, 2, "queued", high);
  task("2024-01-01 00:00:00+00", 0, 2, "queued", low);
  EXPECT_EQ(claim_next_generation_task(pool(), space).value()->task_id, low);
  EXPECT_EQ(claim_next_generation_task(pool(), space).value()->task_id, high);
}

TEST_F(GenerationTasksTest, StartByIdentifier) {
  const Uuid exhausted = task("2024-01-01 00:00:00+00", 2, 2);
  auto failed = start_generation_task(pool(), space, exhausted);
  ASSERT_TRUE(failed.has_value() && failed->has_value());
  // Unlike a claim, a start by id returns the exhausted task itself, already marked failed.
  EXPECT_EQ((*failed)->status, "failed");
  const Uuid running = task("2024-01-01 00:00:00+00", 1, 2, "running");
  auto unchanged = start_generation_task(pool(), space, running);
  ASSERT_TRUE(unchanged.has_value() && unchanged->has_value());
  EXPECT_EQ((*unchanged)->status, "running");
  // Starting a task that is already running uses up no further attempt.
  EXPECT_EQ((*unchanged)->attempt, 1);
  const Uuid queued = task("2024-01-01 00:00:00+00");
  EXPECT_EQ(start_generation_task(pool(), space, queued).value()->status, "running");
  // A task looked up through another space is an empty result, not an error.
  EXPECT_FALSE(start_generation_task(pool(), make_space(), queued).value().has_value());
}

TEST_F(GenerationTasksTest, ListLimitsAndCandidates) {
  // These sit just outside the accepted range; the calls below succeed with 100 and with 1.
  for (int limit : {0, 101}) {
    auto listed = list_queued_generation_tasks(pool(), space, static_cast<std::uint16_t>(limit));
    ASSERT_FALSE(listed.has_value());
    EXPECT_EQ(listed.error().message(), "zevir generation task payload is invalid");
  }
  const Uuid older = task("2024-01-01 00:00:00+00");
  task("2024-01-02 00:00:00+00");
  sql("INSERT INTO blobs (blob_hash) VALUES ($1)", {std::string(64, 'd')});
  const char* candidate =
      "INSERT INTO zevir_generation_candidates (candidate_id, task_id, patch_blob_hash, input_recipe_hash, "
      "model_profile, created_at) VALUES ($1, $2, $3, $4, 'sdxl', $5::timestamptz)";
  const Uuid late = Uuid::random_v4();
  const Uuid early = Uuid::random_v4();
  // The later candidate goes in first, so finding the early one at index 0 shows that creation
  // time sets the order.
  sql(candidate, {late, older, std::string(64, 'd'), std::string(64, 'c'), std::string("2024-02-02 00:00:00+00")});
  sql(candidate, {early, older, std::string(64, 'd'), std::string(64, 'c'), std::string("2024-02-01 00:00:00+00")});
  auto listed = list_queued_generation_tasks(pool(), space, 100);
  ASSERT_TRUE(listed.has_value()) << listed.error().message();
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0].task_id, older);
  ASSERT_EQ((*listed)[0].candidates.size(), 2u);
  EXPECT_EQ((*listed)[0].candidates[0].candidate_id, early);
  // The insert supplied neither a mask nor a state, so an absent mask and "pending" are what such
  // a candidate reads back as.
  EXPECT_FALSE((*listed)[0].candidates[0].mask_blob.has_value());
  EXPECT_EQ((*listed)[0].candidates[0].state, "pending");
  EXPECT_EQ(list_queued_generation_tasks(pool(), space, 1).value().size(), 1u);
}

TEST_F(GenerationTasksTest, UpdateChecksItsValuesOnly) {
  const Uuid id = task("2024-01-01 00:00:00+00");
  // The first three rows fail on the status: empty, wrong case, unknown word. "failed" is an
  // accepted status, so the last row is refused for its attempt number, 4.
  for (const auto& [status, attempt] :
       {std::pair<std::string, int>{"", 0}, {"Queued", 0}, {"done", 0}, {"failed", 4}}) {
    SCOPED_TRACE(status);
    auto updated = update_generation_task(pool(), space, id, status, static_cast<std::uint8_t>(attempt), false, {});
    ASSERT_FALSE(updated.has_value());
    EXPECT_EQ(updated.error().message(), "zevir generation task payload is invalid");
  }
  EXPECT_EQ(status_of(id), "queued");
  // A queued task goes straight to cancelled, with its attempt set to 1 and no claim in between:
  // the update does not check the transition.
  EXPECT_TRUE(update_generation_task(pool(), space, id, "cancelled", 1, true, std::string("stopped")).value());
  EXPECT_EQ(status_of(id), "cancelled");
  // No matching task in that space yields false inside a successful result.
  EXPECT_FALSE(update_generation_task(pool(), make_space(), id, "failed", 1, false, {}).value());
}

TEST_F(GenerationTasksTest, ResetAfterAnExit) {
  const Uuid running = task("2024-01-01 00:00:00+00", 2, 2, "running");
  const Uuid cancelling = task("2024-01-01 00:00:00+00", 1, 2, "cancel_requested");
  const Uuid completed = task("2024-01-01 00:00:00+00", 1, 2, "completed");
  auto reset = reset_interrupted_generation_tasks(pool(), space);
  ASSERT_TRUE(reset.has_value()) << reset.error().message();
  // Two of the three tasks are reported; the completed one is left alone.
  EXPECT_EQ(reset->size(), 2u);
  auto fetched = fetch_generation_task(pool(), space, running).value();
  EXPECT_EQ(fetched->status, "queued");
  // The reset requeues the task without giving the attempt back.
  EXPECT_EQ(fetched->attempt, 2);
  EXPECT_EQ(fetched->error, "generation was interrupted when the app exited; retry is available");
  auto cancelled = fetch_generation_task(pool(), space, cancelling).value();
  EXPECT_EQ(cancelled->status, "cancelled");
  EXPECT_EQ(cancelled->error, "generation was cancelled before the app exited");
  EXPECT_EQ(status_of(completed), "completed");
  // The interrupted second attempt still counts: the task is now exhausted.
  EXPECT_FALSE(claim_next_generation_task(pool(), space).value().has_value());
  EXPECT_EQ(status_of(running), "failed");
}

TEST(OutpaintCanvas, Matches) {
  // Padding runs left, top, right, bottom. Width is 200 + 4000 + 300 = 4500, height is 100 + 3000
  // + 0 = 3100, and the offset repeats the left and top padding.
  const json request = json::parse(R"({"canvasExpansion": {"sourceDimensions": [4000, 3000], "padding": [200, 100, 300, 0]}})");
  const json canvas = json::parse(
      R"({"canvas": {"sourceWidth": 4000, "sourceHeight": 3000, "outputWidth": 4500, "outputHeight": 3100, "offset": [200, 100]}})");
  EXPECT_TRUE(outpaint_canvas_matches(canvas, request));
  // A null metadata or request stands for the valid value above, so a row spoils one side at a
  // time.
  struct Case {
    const char* name;
    const char* metadata;
    const char* request;
  };
  const std::string near_max = std::to_string(std::numeric_limits<std::uint64_t>::max() - 100);
  // The paddings add 101 to a width 100 below the 64-bit maximum, so the true sum is one past the
  // largest value and would wrap to 0.
  const std::string overflow_request =
      R"({"canvasExpansion": {"sourceDimensions": [)" + near_max + R"(, 10], "padding": [50, 0, 51, 0]}})";
  // The float row matters because the JSON library treats 4000.0 and 4000 as equal, so comparing
  // values alone would accept it. The last row points into overflow_request, which must outlive
  // this array.
  const Case cases[] = {
      {"swapped offset",
       R"({"canvas": {"sourceWidth": 4000, "sourceHeight": 3000, "outputWidth": 4500, "outputHeight": 3100, "offset": [100, 200]}})",
       nullptr},
      {"a sixth key",
       R"({"canvas": {"sourceWidth": 4000, "sourceHeight": 3000, "outputWidth": 4500, "outputHeight": 3100, "offset": [200, 100], "scale": 1}})",
       nullptr},
      {"a float for an integer",
       R"({"canvas": {"sourceWidth": 4000.0, "sourceHeight": 3000, "outputWidth": 4500, "outputHeight": 3100, "offset": [200, 100]}})",
       nullptr},
      {"no canvas", R"({})", nullptr},
      {"metadata not an object", R"([1])", nullptr},
      {"three padding elements", nullptr,
       R"({"canvasExpansion": {"sourceDimensions": [4000, 3000], "padding": [200, 100, 300]}})"},
      {"dimensions as an object", nullptr,
       R"({"canvasExpansion": {"sourceDimensions": {"w": 4000, "h": 3000}, "padding": [200, 100, 300, 0]}})"},
      {"negative padding", nullptr,
       R"({"canvasExpansion": {"sourceDimensions": [4000, 3000], "padding": [-1, 100, 300, 0]}})"},
      {"fractional padding", nullptr,
       R"({"canvasExpansion": {"sourceDimensions": [4000, 3000], "padding": [1.5, 100, 300, 0]}})"},
      {"overflowing width", nullptr, overflow_request.c_str()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(outpaint_canvas_matches(c.metadata ? json::parse(c.metadata) : canvas,
                                         c.request ? json::parse(c.request) : request));
  }
  // Values built in code (signed integers) compare as the parsed ones do.
  const json built_request{{"canvasExpansion", {{"sourceDimensions", {4000, 3000}}, {"padding", {200, 100, 300, 0}}}}};
  // Parsing stores non-negative integers as unsigned, while int literals are stored as signed, so
  // a check that accepted only the unsigned kind would refuse this request.
  EXPECT_TRUE(outpaint_canvas_matches(canvas, built_request));
}

}  // namespace
}  // namespace ambrisa::db::catalog::testing
