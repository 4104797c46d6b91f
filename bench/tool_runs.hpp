#pragma once

// Helpers the benchmarks share: one tool run, and work spread over threads.
#include <atomic>
#include <chrono>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "ambrisa/platform/process.hpp"

namespace ambrisa::bench {

// Runs a program with arguments (no shell); true when it exited with 0.
inline bool run(const std::vector<std::string>& argv) {
  platform::ProcessRequest request;
  request.program = argv.at(0);
  request.args.assign(argv.begin() + 1, argv.end());
  auto result = platform::run_process(request);
  return result && result->end == platform::ProcessEnd::exited && result->exit_code == 0;
}

// Runs a program (no shell) with extra environment variables and answers its
// output (up to 64 MiB of standard output, 16 MiB of standard error); throws a
// runtime_error naming the program when it cannot start or does not exit with 0.
inline platform::ProcessResult run_or_throw(const std::string& program, std::vector<std::string> args,
                                            std::vector<std::pair<std::string, std::string>> env = {}) {
  platform::ProcessRequest request;
  request.program = program;
  request.args = std::move(args);
  request.env_set = std::move(env);
  request.stdout_cap = 64 * 1024 * 1024;
  request.stderr_cap = 16 * 1024 * 1024;
  auto result = platform::run_process(request);
  if (!result) throw std::runtime_error(program + ": " + result.error().message);
  if (result->end != platform::ProcessEnd::exited || result->exit_code != 0) {
    throw std::runtime_error(program + " failed: " + result->stderr_bytes);
  }
  return *result;
}

// Runs work(i) for i in [0, count) on `threads` threads; returns seconds.
inline double parallel(std::size_t count, unsigned threads, const std::function<bool(std::size_t)>& work, bool& ok) {
  std::atomic<std::size_t> next{0};
  std::atomic<bool> all_ok{true};
  auto started = std::chrono::steady_clock::now();
  std::vector<std::thread> pool;
  for (unsigned t = 0; t < threads; ++t) {
    pool.emplace_back([&] {
      for (std::size_t i; (i = next++) < count;) {
        if (!work(i)) all_ok = false;
      }
    });
  }
  for (auto& thread : pool) thread.join();
  ok = all_ok;
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
}

}  // namespace ambrisa::bench
