#pragma once

// Shared by the HTTP benchmarks: wrk as the load driver, nginx as the
// reference server, free loopback ports and the figure lines.
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace ambrisa::bench {

struct Load {
  double requests_per_second = 0;
  double p99_ms = 0;
};

struct WrkRun {
  std::string url;
  int connections = 64;
  std::string duration = "5s";
  std::vector<std::string> headers{};        // each passed as -H
  std::optional<std::filesystem::path> script{};  // a Lua script for wrk, e.g. to POST a body
  std::optional<std::string> timeout{};      // wrk's --timeout
  bool refuse_non_2xx = false;               // an answer with failed requests is unusable
};

// Runs wrk and reads its rate and p99; none (with the reason on stderr,
// prefixed by `who`) when its answer cannot be read.
std::optional<Load> run_wrk(const WrkRun& run, const char* who);

// A loopback port that nothing listens on right now.
std::uint16_t free_port();

// Starts nginx in the foreground under `prefix` with `workers` workers and
// the given text inside its http block (server blocks, settings); its pid, or
// -1 when it cannot be started.
pid_t start_nginx(const std::filesystem::path& prefix, unsigned workers, const std::string& http_block);

// Prints `BENCH <subject>.<figure>_rps/_p99` and, with a reference, the ratios.
void report_load(const std::string& subject, const std::string& figure, const Load& ours,
                 const std::optional<Load>& reference);

}  // namespace ambrisa::bench
