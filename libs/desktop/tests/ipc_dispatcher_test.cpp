/*
 * Exercises the path of one call: an Invoke goes into Dispatcher::dispatch, a handler from the
 * HandlerSet runs at once or inside a task given to the runner, and its result reaches the call's
 * CallLog through the responder. The runner is replaced from test to test by one that queues,
 * drops, refuses or starts a thread, which shows that a call with a known name gets one reply
 * however its task ends. Dispatchers hold a pointer to the StateRegistry, so each test declares
 * the registry first and it is destroyed last.
 */
#include <gtest/gtest.h>

#include <set>
#include <stdexcept>
#include <string_view>
#include <thread>

#include "ambrisa/commands/commands.hpp"
#include "ipc_test_support.hpp"

namespace ambrisa::desktop::ipc {
namespace {

using testing::CallLog;
using testing::make_invoke;
using testing::QueuedTasks;

// State that the albums handler looks up by type. Its 7 goes into the handler's sum, which proves
// that the registered object was the one read.
struct Marker {
  int value = 7;
};

// Handlers that show each way a command can end.
HandlerSet probe_handlers() {
  // add() refuses names that are not in the command table, so the probes borrow real command names
  // and the bodies have nothing to do with those commands. Handlers return JSON text, which is why
  // the string answer of worker_status carries its own quotes.
  HandlerSet handlers;
  EXPECT_TRUE(handlers.add("pets", [](CommandCall&) -> CommandResult { return "[]"; }));
  EXPECT_TRUE(handlers.add("tags", [](CommandCall&) -> CommandResult { throw std::runtime_error("boom"); }));
  EXPECT_TRUE(handlers.add("worker_status", [](CommandCall&) -> CommandResult { return "\"sync\""; }));
  // Reads the state first, then `limit`, then `label`, and returns the first error it meets, so
  // this order decides which message a call with several faults gets. With the Marker's 7 and a
  // limit of 3 the answer is 10.
  EXPECT_TRUE(handlers.add("albums", [](CommandCall& call) -> CommandResult {
    auto marker = call.state<Marker>();
    if (!marker) return std::unexpected(marker.error());
    auto limit = call.arg<std::uint32_t>("limit");
    if (!limit) return std::unexpected(limit.error());
    auto label = call.optional_arg<std::string>("label");
    if (!label) return std::unexpected(label.error());
    return std::to_string((*marker)->value + static_cast<int>(*limit)) + (label->has_value() ? "" : "");
  }));
  return handlers;
}

TEST(HandlerSet, RefusesNamesOutsideTheTableAndSecondHandlers) {
  HandlerSet handlers;
  EXPECT_FALSE(handlers.add("not_a_command", [](CommandCall&) -> CommandResult { return "null"; }));
  EXPECT_TRUE(handlers.add("pets", [](CommandCall&) -> CommandResult { return "null"; }));
  // A second handler for a name is refused, not put in place of the first.
  EXPECT_FALSE(handlers.add("pets", [](CommandCall&) -> CommandResult { return "null"; }));
}

TEST(Dispatcher, BuiltHandlersAreAllTableCommandsInTheirMode) {
  HandlerSet handlers = build_handlers();
  EXPECT_GT(handlers.size(), 0u);
  // The desktop's own task commands, which no command family answers.
  HandlerSet own;
  // Collected apart from build_handlers() so that the loop below can tell these commands from
  // those answered by a shared operation. A new group of desktop task commands has to be added
  // here too, or its names must be known to find_operation.
  add_startup_commands(own);
  add_browse_commands(own);
  add_peoplejobs_commands(own);
  add_backup_commands(own);
  add_shell_commands(own);
  add_video_commands(own);
  add_profile_commands(own);
  add_edit_document_commands(own);
  add_gpu_preview_commands(own);
  add_mobile_sync_commands(own);
  add_export_commands(own);
  // The organising commands have handlers of their own over the shared operations.
  HandlerSet organise;
  add_organise_commands(organise);
  std::size_t family_operations = 0;
  for (const CommandEntry& entry : command_entries()) {
    // Table commands without a handler are allowed here; the loop judges only those that
    // build_handlers() covers.
    if (handlers.find(entry.name) == nullptr) continue;
    if (organise.find(entry.name) != nullptr) {
      EXPECT_EQ(entry.mode, CommandMode::task) << entry.name;
      continue;
    }
    // A task command with a handler is one the command families answer, or
    // one of the desktop's own.
    if (entry.mode == CommandMode::task && own.find(entry.name) == nullptr) {
      EXPECT_NE(commands::find_operation(entry.name, commands::Program::desktop), nullptr) << entry.name;
      ++family_operations;
    }
  }
  // Guards against the loop passing without having compared a single command with the shared
  // operations.
  EXPECT_GT(family_operations, 0u);
}

TEST(Dispatcher, UnknownNameGetsNoReplyAndIsNotHandled) {
  QueuedTasks tasks;
  StateRegistry states;
  Dispatcher dispatcher(probe_handlers(), tasks.runner(), CommandEnvironment{&states, nullptr, {}});
  // Wrong case, a trailing space, an empty name, an extra letter, and 50 characters where the
  // longest table name has 42.
  for (std::string name : {std::string("Pets"), std::string("pets "), std::string(), std::string("tagsx"), std::string(50, 'x')}) {
    auto log = std::make_shared<CallLog>();
    EXPECT_FALSE(dispatcher.dispatch(make_invoke(name, "{}", log))) << name;
    tasks.run_all();
    // A responder that is merely dropped rejects its call, so a count of 0 needs the dispatcher to
    // release it. The caller learns from the false return that the call is still open.
    EXPECT_EQ(log->count(), 0u) << name;
  }
}

TEST(Dispatcher, SynchronousCommandRepliesBeforeDispatchReturns) {
  QueuedTasks tasks;
  StateRegistry states;
  Dispatcher dispatcher(probe_handlers(), tasks.runner(), CommandEnvironment{&states, nullptr, {}});
  auto log = std::make_shared<CallLog>();
  EXPECT_TRUE(dispatcher.dispatch(make_invoke("worker_status", "{}", log)));
  // run_all() is left out on purpose: the reply has to be there already, and the queue has to be
  // empty.
  ASSERT_EQ(log->count(), 1u);
  EXPECT_TRUE(tasks.queue.empty());
  EXPECT_TRUE(log->replies[0].ok);
  EXPECT_EQ(log->replies[0].value, "\"sync\"");
}

TEST(Dispatcher, TaskCommandRepliesOnceFromItsTask) {
  QueuedTasks tasks;
  StateRegistry states;
  Dispatcher dispatcher(probe_handlers(), tasks.runner(), CommandEnvironment{&states, nullptr, {}});
  auto first = std::make_shared<CallLog>();
  auto second = std::make_shared<CallLog>();
  EXPECT_TRUE(dispatcher.dispatch(make_invoke("pets", "{}", first)));
  // Two calls of the same command are not merged. Each gets its own task and its own reply.
  EXPECT_TRUE(dispatcher.dispatch(make_invoke("pets", "{}", second)));
  EXPECT_EQ(first->count(), 0u);
  EXPECT_EQ(tasks.queue.size(), 2u);
  tasks.run_all();
  EXPECT_EQ(first->count(), 1u);
  EXPECT_EQ(second->count(), 1u);
  EXPECT_EQ(first->replies[0].value, "[]");
}

TEST(Dispatcher, EveryEndGivesExactlyOneReply) {
  QueuedTasks tasks;
  StateRegistry states;
  // With the Marker registered, the albums cases get past the state lookup and fail, if at all, on
  // their arguments.
  states.manage(std::make_shared<Marker>());
  Dispatcher dispatcher(probe_handlers(), tasks.runner(), CommandEnvironment{&states, nullptr, {}});
  struct Case {
    std::string name;
    std::string args;
    bool ok;
    std::string value;
  };
  // tags ends by throwing, and the exception's text becomes part of the rejection. people and
  // rapid_generation_capabilities are in the table but have no probe handler, so they count as
  // handled and are rejected. For albums, a null `label` equals an absent one, while a null
  // `limit` is a type error and not a missing argument. Arguments that are not an object are
  // reported by the first argument read, which is `limit`.
  const Case cases[] = {
      {"tags", "{}", false, "tags failed unexpectedly: boom"},
      {"people", "{}", false, "people is not available in this build"},
      {"rapid_generation_capabilities", "{}", false, "rapid_generation_capabilities is not available in this build"},
      {"albums", R"({"limit":3})", true, "10"},
      {"albums", R"({"limit":3,"label":null})", true, "10"},
      {"albums", "{}", false, "Command albums is missing its argument `limit`."},
      {"albums", R"({"limit":null})", false,
       "Command albums has an invalid argument `limit`: invalid type: null, expected u32"},
      {"albums", R"({"limit":-1})", false,
       "Command albums has an invalid argument `limit`: invalid value: integer `-1`, expected u32"},
      {"albums", R"({"limit":1,"label":5})", false,
       "Command albums has an invalid argument `label`: invalid type: integer `5`, expected a string"},
      {"albums", "[1]", false,
       "Command albums cannot read its argument `limit`: the arguments are not a JSON object."},
      {"albums", "not json", false,
       "Command albums cannot read its argument `limit`: the arguments are not a JSON object."},
  };
  for (const Case& c : cases) {
    auto log = std::make_shared<CallLog>();
    EXPECT_TRUE(dispatcher.dispatch(make_invoke(c.name, c.args, log))) << c.name;
    tasks.run_all();
    // The log is new for each case, so a count of 1 rules out both a lost reply and a second one.
    // It is an ASSERT because the next lines index replies[0].
    ASSERT_EQ(log->count(), 1u) << c.name << " " << c.args;
    EXPECT_EQ(log->replies[0].ok, c.ok) << c.name << " " << c.args;
    EXPECT_EQ(log->replies[0].value, c.value) << c.name << " " << c.args;
  }
}

TEST(Dispatcher, MissingStateRejectsBeforeTheBodyRuns) {
  QueuedTasks tasks;
  StateRegistry states;
  Dispatcher dispatcher(probe_handlers(), tasks.runner(), CommandEnvironment{&states, nullptr, {}});
  // The argument is valid, so the empty registry is the only cause of the rejection.
  ipc::Reply reply = testing::call(dispatcher, tasks, "albums", R"({"limit":3})");
  EXPECT_FALSE(reply.ok);
  EXPECT_EQ(reply.value,
            "Command albums cannot run: its state `state` is not available (the local back end is not running).");
}

TEST(Dispatcher, DroppedTaskStillRejectsItsCall) {
  StateRegistry states;
  // A runtime that is shutting down destroys tasks without running them.
  Dispatcher dispatcher(probe_handlers(), [](std::function<void()> task) { (void)task; },
                        CommandEnvironment{&states, nullptr, {}});
  auto log = std::make_shared<CallLog>();
  // The runner's parameter owns the task and destroys it on return. The responder inside goes with
  // it and rejects, so the reply is logged before dispatch returns, and dispatch still reports the
  // call as handled.
  EXPECT_TRUE(dispatcher.dispatch(make_invoke("pets", "{}", log)));
  ASSERT_EQ(log->count(), 1u);
  EXPECT_FALSE(log->replies[0].ok);
  EXPECT_EQ(log->replies[0].value, "pets ended without replying.");
}

TEST(Dispatcher, RuntimeThatRefusesTheTaskRejectsTheCall) {
  StateRegistry states;
  Dispatcher dispatcher(probe_handlers(), [](std::function<void()>) { throw std::runtime_error("runtime stopped"); },
                        CommandEnvironment{&states, nullptr, {}});
  auto log = std::make_shared<CallLog>();
  // The runner's exception must not leave dispatch. The single reply carries its text, and the
  // general "ended without replying" message does not appear although the task is lost here too.
  EXPECT_TRUE(dispatcher.dispatch(make_invoke("pets", "{}", log)));
  ASSERT_EQ(log->count(), 1u);
  EXPECT_EQ(log->replies[0].value, "pets could not be started: runtime stopped");
}

TEST(Responder, AnswersOnceAndRejectsWhenDropped) {
  auto log = std::make_shared<CallLog>();
  {
    // The inner block ends the Invoke before the log is checked. The first answer wins, the later
    // resolve and reject are ignored, and destroying an answered responder adds nothing.
    Invoke invoke = make_invoke("pets", "{}", log);
    invoke.responder.resolve("1");
    invoke.responder.resolve("2");
    invoke.responder.reject("3");
  }
  ASSERT_EQ(log->count(), 1u);
  EXPECT_EQ(log->replies[0].value, "1");

  auto dropped = std::make_shared<CallLog>();
  { Invoke invoke = make_invoke("tags", "{}", dropped); }
  ASSERT_EQ(dropped->count(), 1u);
  EXPECT_EQ(dropped->replies[0].value, "tags ended without replying.");

  auto released = std::make_shared<CallLog>();
  {
    Invoke invoke = make_invoke("tags", "{}", released);
    // After release() the destructor stays silent, so whoever released the call is the one who
    // must see that it is answered.
    invoke.responder.release();
  }
  EXPECT_EQ(released->count(), 0u);
}

TEST(Dispatcher, ConcurrentTasksEachGetTheirOwnReply) {
  StateRegistry states;
  std::vector<std::thread> threads;
  std::mutex threads_mutex;
  // The runner captures the vector and the mutex by reference, so both are declared before the
  // dispatcher that keeps it.
  Dispatcher dispatcher(probe_handlers(),
                        [&](std::function<void()> task) {
                          std::lock_guard lock(threads_mutex);
                          threads.emplace_back(std::move(task));
                        },
                        CommandEnvironment{&states, nullptr, {}});
  std::vector<std::shared_ptr<CallLog>> logs;
  for (int i = 0; i < 32; ++i) {
    logs.push_back(std::make_shared<CallLog>());
    dispatcher.dispatch(make_invoke(i % 2 ? "pets" : "tags", "{}", logs.back()));
  }
  // Joining comes before the logs are read, so every reply has been written by then. It also comes
  // before the first ASSERT, because leaving the test with an unjoined std::thread would end the
  // process.
  for (auto& thread : threads) thread.join();
  for (int i = 0; i < 32; ++i) {
    ASSERT_EQ(logs[i]->count(), 1u);
    // Odd calls went to pets, which succeeds, and even calls to tags, which throws: 16 of each.
    EXPECT_EQ(logs[i]->replies[0].ok, i % 2 == 1);
  }
}

}  // namespace
}  // namespace ambrisa::desktop::ipc
