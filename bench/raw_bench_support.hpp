#pragma once
// Shared by the RAW benchmarks: runs a fixture script that writes the bench
// files into a folder and prints "reference <name> <seconds>" lines.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <tbb/global_control.h>

#include "ambrisa/platform/process.hpp"
#include "ambrisa/raw/decoder.hpp"

namespace ambrisa::bench {

// The reference timings the script printed, or nullopt (with a message on
// standard error naming `subject`) when it failed.
inline std::optional<std::map<std::string, double>> run_raw_fixture_script(const std::string& script,
                                                                            const std::string& dir,
                                                                            const char* subject) {
  platform::ProcessRequest make;
  make.program = "/usr/bin/python3";
  make.args = {script, dir};
  make.deadline = std::chrono::steady_clock::now() + std::chrono::minutes(10);
  auto made = platform::run_process(make);
  if (!made || made->exit_code != 0) {
    std::fprintf(stderr, "bench %s: the fixtures could not be made: %s\n", subject,
                 made ? made->stderr_bytes.c_str() : made.error().message.c_str());
    return std::nullopt;
  }
  std::map<std::string, double> reference;
  std::istringstream lines(made->stdout_bytes);
  for (std::string word, name; lines >> word;) {
    double seconds = 0;
    if (word == "reference" && lines >> name >> seconds) reference[name] = seconds;
  }
  return reference;
}

// Best of three runs of an outside program, in seconds; 0 (with a message)
// when a run fails.
inline double best_process_seconds(const std::string& program, const std::vector<std::string>& args,
                                   const char* subject) {
  double best = 1e9;
  for (int round = 0; round < 3; ++round) {
    platform::ProcessRequest run;
    run.program = program;
    run.args = args;
    run.deadline = std::chrono::steady_clock::now() + std::chrono::minutes(5);
    const auto start = std::chrono::steady_clock::now();
    auto result = platform::run_process(run);
    if (!result || result->exit_code != 0) {
      std::fprintf(stderr, "bench %s: %s failed: %s\n", subject, program.c_str(),
                   result ? result->stderr_bytes.c_str() : result.error().message.c_str());
      return 0;
    }
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  return best;
}

// Best of three decodes of one file with `threads` threads, decoder built by
// `select(source)` each time, in seconds; 0 (with a message naming `what`)
// when the decoder or the image fails.
template <class Select>
double best_decode_seconds(Select select, const raw::RawSource& source, int threads, const std::string& what) {
  tbb::global_control limit(tbb::global_control::max_allowed_parallelism, static_cast<std::size_t>(threads));
  double best = 1e9;
  for (int round = 0; round < 3; ++round) {
    const auto start = std::chrono::steady_clock::now();
    auto decoder = select(source);
    if (!decoder) {
      std::fprintf(stderr, "bench %s: %s\n", what.c_str(), decoder.error().text().c_str());
      return 0;
    }
    auto image = (*decoder)->decode_raw_image(source, {}, false);
    if (!image) {
      std::fprintf(stderr, "bench %s: %s\n", what.c_str(), image.error().text().c_str());
      return 0;
    }
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  return best;
}

}  // namespace ambrisa::bench
