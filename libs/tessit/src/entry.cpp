/*
 * Runs the worker in the mode its first argument names and turns the way it ended into a process
 * exit status. worker_main puts run_worker on a dedicated thread with its own stack size, waits
 * for it, prints any error to stderr and yields 0 or 1. The result travels through one WorkerEnd
 * that both threads share, one after the other.
 */
#include "ambrisa/tessit/entry.hpp"

#include "ambrisa/platform/thread.hpp"
#include "ambrisa/tessit/remote_retry.hpp"

#include <unistd.h>

#include <cstdio>
#include <exception>

namespace ambrisa::tessit {
namespace {

constexpr std::size_t kRuntimeStackBytes = 16 * 1024 * 1024;

}  // namespace

WorkerEnd run_worker(std::optional<std::string_view> first_argument, const WorkerPrograms& programs) {
  auto mode = parse_mode(first_argument);
  if (!mode) return {std::unexpected(WorkerError::usage())};
  if (*mode == WorkerMode::RemoteWatch) {
    // Remote mode branches off before the host contract is read, so it needs none and starts no
    // local worker here.
    RemoteRetryHooks hooks{
        .run_remote_worker = programs.run_remote_worker,
        .wait_or_interrupt = &wait_or_console_interrupt,
        .log_line = programs.log_line,
    };
    return {run_remote_retry_loop(hooks)};
  }
  auto contract = read_host_contract(programs.env);
  if (!contract) return {std::unexpected(WorkerError::host_contract(contract.error()))};
  auto worker = programs.start_local(*mode, *contract, programs.env);
  if (!worker) return {std::unexpected(worker.error())};
  if (*mode == WorkerMode::Drain) return {run_drain_pass(*worker)};
  auto end = run_watch_mode(*worker);
  return {std::move(end.result), !end.all_stopped};
}

int worker_main(int argc, char** argv, const WorkerPrograms& programs) {
  std::optional<std::string_view> first;
  if (argc > 1) first = argv[1];

  // Starts as a failure, so a run that assigns nothing is not taken for success. The thread writes
  // it by reference, so it may be read only after join.
  WorkerEnd end{std::unexpected(WorkerError::runtime("worker runtime panicked"))};
  auto runtime = platform::NativeThread::spawn("tessit-runtime", kRuntimeStackBytes, [&] {
    try {
      end = run_worker(first, programs);
    } catch (const std::exception& error) {
      std::fprintf(stderr, "tessit runtime panicked: %s\n", error.what());
      end = {std::unexpected(WorkerError::runtime("worker runtime panicked"))};
    }
  });
  if (!runtime) {
    end = {std::unexpected(WorkerError::runtime(runtime.error()))};
  } else {
    runtime->join();
  }

  int status = 0;
  if (!end.result) {
    std::fprintf(stderr, "tessit: %s\n", end.result.error().message().c_str());
    status = 1;
  }
  // _exit runs no static destructors and flushes no stdio buffers, so loops still at work do not
  // see globals torn down, and both streams are flushed by hand first.
  if (end.abandon_running_loops) {
    // A loop is still inside a job; its lease returns the job to the queue.
    std::fflush(stderr);
    std::fflush(stdout);
    ::_exit(status);
  }
  return status;
}

}  // namespace ambrisa::tessit
