// The jobs family through the operation table on a real catalog: the reply
// forms, the steps that differ between the desktop and the server, the queue
// signal, and pause, resume and cancel of a job a worker holds.
#include <gtest/gtest.h>

#include "ambrisa/commands/commands.hpp"
#include "ambrisa/db/connection.hpp"
#include "ambrisa/db/jobs.hpp"
#include "ambrisa/testsupport/migrated_database.hpp"

namespace ambrisa::commands {
namespace {

using platform::Uuid;

// Each test has its own database and space. The tests act as the interface through call() and,
// where a worker is needed, play the worker themselves through the db functions.
class JobsFamily : public ::testing::Test {
 protected:
  void SetUp() override {
    space_ = Uuid::random_v4();
    sql("INSERT INTO spaces (space_id) VALUES ($1)", {space_});
    context_.catalog = &db_.pool();
    context_.space = space_;
    // The callback captures the fixture, so the context must not be used after it. Counting the
    // calls lets a test check that a command signals, and how often.
    context_.job_queue_changed = [this] { ++signals_; };
  }

  void sql(const std::string& text, const db::Params& params = {}) {
    auto conn = db_.pool().acquire();
    ASSERT_TRUE(conn);
    auto done = (*conn)->execute(text, params);
    ASSERT_TRUE(done) << text << ": " << done.error().message();
  }

  // The row is inserted directly, so making a job does not touch signals_. The job's own id is its
  // deduplication key, which lets a test queue several jobs of the same kind. No state is given;
  // the new row starts as queued.
  Uuid job(const std::string& kind, const std::string& payload = "{}") {
    const Uuid id = Uuid::random_v4();
    sql("INSERT INTO jobs (job_id, space_id, kind, deduplication_key, payload) VALUES ($1, $2, $3, $1::text, $4)",
        {id, space_, kind, db::Json{payload}});
    return id;
  }

  // A missing row or a failed query gives an empty string, which matches none of the states the
  // tests expect.
  std::string state_of(const Uuid& id) {
    auto conn = db_.pool().acquire();
    auto rows = (*conn)->query("SELECT state FROM jobs WHERE job_id = $1", {id});
    return rows && rows->size() == 1 ? (*rows)[0].get<std::string>("state").value_or("") : "";
  }

  CommandResult call(std::string_view name, const nlohmann::json& input, Program program = Program::desktop) {
    return run_operation(context_, name, input, program);
  }

  testsupport::MigratedDatabase db_;
  Uuid space_;
  CommandContext context_;
  int signals_ = 0;
};

// The same two jobs are listed by both programs. The server has to be asked first, because the
// desktop's listing changes the queue.
TEST_F(JobsFamily, JobProgressRecordAndDesktopTidying) {
  // The payload names a library id that has no row, which is what makes this job an orphan for the
  // desktop to cancel.
  const Uuid orphan = job("import_scan", "{\"libraryId\": \"" + Uuid::random_v4().to_string() + "\"}");
  const Uuid hash = job("hash_asset");
  auto server = call("job_progress", nlohmann::json(7), Program::server);  // no arguments: any input
  ASSERT_TRUE(server);
  EXPECT_EQ(server->size(), 2U);  // the server lists the queue as it is
  EXPECT_EQ(state_of(orphan), "queued");

  auto desktop = call("job_progress", nlohmann::json::object());
  ASSERT_TRUE(desktop);
  // The orphan was canceled before the list was built, so only the hash job is left.
  ASSERT_EQ(desktop->size(), 1U);
  EXPECT_EQ(state_of(orphan), "canceled");
  const nlohmann::json& record = (*desktop)[0];
  EXPECT_EQ(record["jobId"], hash.to_string());
  EXPECT_EQ(record["kind"], "hash_asset");
  EXPECT_EQ(record["state"], "queued");
  EXPECT_EQ(record["progressCompleted"], 0);
  EXPECT_TRUE(record["progressTotal"].is_null());
  EXPECT_TRUE(record["lastError"].is_null());
  EXPECT_EQ(record["attemptCount"], 0);
  EXPECT_EQ(record["pauseRequested"], false);
  const std::string created = record["createdAt"];
  EXPECT_EQ(created.back(), 'Z');
  // The size pins the record to eleven keys. Nine of them are read above, so a key added or
  // dropped fails here even if those nine still match.
  EXPECT_EQ(record.size(), 11U);
}

// Pausing a running job takes two steps: the command records a request, and the worker moves the
// job to paused when it honours it. Cancelling takes effect at once and costs the worker its
// lease.
TEST_F(JobsFamily, PauseResumeAndCancelOfARunningJob) {
  const Uuid id = job("hash_asset");
  db::ClaimOptions options;
  options.lease_owner = Uuid::random_v4();
  options.space_id = space_;
  auto conn = db_.pool().acquire();
  ASSERT_TRUE(conn);
  // Claiming moves the job to running under the lease owner above. No worker thread exists, so the
  // state changes only when the test makes a call.
  auto claimed = db::claim_next_job(**conn, options);
  // The first check is that the query worked, the second that it found a job.
  ASSERT_TRUE(claimed && *claimed);
  ASSERT_EQ((*claimed)->job_id, id);

  const nlohmann::json pause = {{"jobId", id.to_string()}, {"paused", true}};
  const nlohmann::json resume = {{"jobId", id.to_string()}, {"paused", false}};
  for (int i = 0; i < 2; ++i) {  // twice before the worker honours it: true both times
    auto paused = call("set_job_paused", pause);
    ASSERT_TRUE(paused);
    EXPECT_EQ(*paused, true);
  }
  // The request alone does not change the state.
  EXPECT_EQ(state_of(id), "running");
  auto early = call("set_job_paused", resume);  // only requested: not a paused job
  ASSERT_TRUE(early);
  // The refused resume does not withdraw the request either: the worker still finds it in the next
  // step.
  EXPECT_EQ(*early, false);
  auto honoured = db::pause_job_on_request(**conn, **claimed);
  ASSERT_TRUE(honoured && *honoured);
  EXPECT_EQ(state_of(id), "paused");
  auto resumed = call("set_job_paused", resume, Program::server);
  ASSERT_TRUE(resumed);
  EXPECT_EQ(*resumed, true);
  EXPECT_EQ(state_of(id), "queued");

  // The resumed job is queued and has to be claimed again, so that the cancel below meets a
  // running job and the progress write uses the current claim.
  auto reclaimed = db::claim_next_job(**conn, options);
  ASSERT_TRUE(reclaimed && *reclaimed);
  // Earlier commands may have signaled too, so only the difference made by the cancel is checked.
  const int before = signals_;
  auto canceled = call("cancel_job", {{"jobId", id.to_string()}});
  ASSERT_TRUE(canceled);
  EXPECT_EQ(*canceled, true);
  EXPECT_EQ(signals_, before + 1);
  EXPECT_EQ(state_of(id), "canceled");
  // The worker's lease is gone: its progress write is refused.
  auto progress = db::update_job_progress(**conn, **reclaimed, 1, 2, std::nullopt);
  // The write itself succeeds and reports false, so a lost lease is an answer for the worker and
  // not a database error.
  ASSERT_TRUE(progress);
  EXPECT_FALSE(*progress);
  auto again = call("cancel_job", {{"jobId", id.to_string()}});
  ASSERT_TRUE(again);
  // A job that is already canceled gives false, not an error.
  EXPECT_EQ(*again, false);
}

// An empty queue answers zero. Of the four jobs made below one is marked failed, so three are
// canceled and the failed one keeps its state.
TEST_F(JobsFamily, CancelQueuedJobsCountsAndSignals) {
  auto empty = call("cancel_queued_jobs", nlohmann::json::object());
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, 0);
  for (int i = 0; i < 3; ++i) job("hash_asset");
  const Uuid failed = job("hash_asset");
  sql("UPDATE jobs SET state = 'failed' WHERE job_id = $1", {failed});
  signals_ = 0;
  auto canceled = call("cancel_queued_jobs", nlohmann::json::object());
  ASSERT_TRUE(canceled);
  EXPECT_EQ(*canceled, 3);
  // One signal covers the whole batch, not one per canceled job.
  EXPECT_EQ(signals_, 1);
  EXPECT_EQ(state_of(failed), "failed");
}

// Each input breaks one argument: missing, not a UUID, not a boolean or not a string. The
// arguments are refused before a row is looked up, so the random ids need not exist.
TEST_F(JobsFamily, ArgumentFailuresNameTheKey) {
  const struct {
    std::string_view operation;
    nlohmann::json input;
    std::string message;
  } cases[] = {
      {"cancel_job", nlohmann::json::object(), "jobId is required"},
      {"cancel_job", {{"jobId", "not-a-uuid"}}, "jobId must be a UUID"},
      {"set_job_paused", {{"jobId", Uuid::random_v4().to_string()}}, "paused is required"},
      {"set_job_paused", {{"jobId", Uuid::random_v4().to_string()}, {"paused", "yes"}}, "paused must be a boolean"},
      {"stop_library_scan", {{"libraryId", 5}}, "libraryId must be a string"},
      {"clear_source_index", nlohmann::json::object(), "sourceId is required"},
  };
  for (const auto& c : cases) {
    auto reply = call(c.operation, c.input);
    ASSERT_FALSE(reply) << c.operation;
    const CommandErrorText text = describe_command_error(reply.error());
    // The operation name is added to the failure text because all the cases share these lines.
    EXPECT_EQ(text.code, "invalid_request") << c.operation;
    EXPECT_EQ(text.message, c.message) << c.operation;
  }
}

// The same single queued job is reported in six stages on the desktop and in one on the server.
TEST_F(JobsFamily, PipelineStagesDependOnTheProgram) {
  job("hash_asset");
  auto desktop = call("library_pipeline_progress", nlohmann::json::object());
  ASSERT_TRUE(desktop);
  ASSERT_EQ((*desktop)["stages"].size(), 6U);
  // A hash job counts under ingest, the second of the desktop's stages and the only one of the
  // server's, hence index 1 here and 0 below.
  EXPECT_EQ((*desktop)["stages"][1]["stage"], "ingest");
  EXPECT_EQ((*desktop)["stages"][1]["queued"], 1);
  EXPECT_EQ((*desktop)["remaining"], 1);
  const nlohmann::json& timing = (*desktop)["jobTimings"][0];
  EXPECT_EQ(timing["label"], "Hash / NAS read");
  // Nothing has completed yet, so there is no estimate: the field is null instead of a number, and
  // the bottleneck gives the lack of completions as its reason.
  EXPECT_TRUE(timing["estimatedRemainingMinutes"].is_null());
  EXPECT_EQ((*desktop)["bottleneck"]["reason"], "No completion recorded in the last 5 minutes");
  auto server = call("library_pipeline_progress", nlohmann::json::object(), Program::server);
  ASSERT_TRUE(server);
  ASSERT_EQ((*server)["stages"].size(), 1U);
  EXPECT_EQ((*server)["stages"][0]["stage"], "ingest");
}

}  // namespace
}  // namespace ambrisa::commands
