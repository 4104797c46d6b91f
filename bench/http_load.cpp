/*
 * Runs wrk as a child process and reads its text output into a Load, which report_load prints as
 * BENCH lines, alone or against a second Load as reference. It also picks a loopback port and
 * starts an nginx on a configuration generated under a prefix directory.
 */
#include "http_load.hpp"

#include "ambrisa/platform/process.hpp"

#include <boost/asio/ip/tcp.hpp>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <regex>
#include <spawn.h>

extern char** environ;

namespace ambrisa::bench {

std::optional<Load> run_wrk(const WrkRun& run, const char* who) {
  platform::ProcessRequest request;
  request.program = "wrk";
  request.args = {"-t4", "-c" + std::to_string(run.connections), "-d" + run.duration, "--latency"};
  if (run.timeout) request.args.insert(request.args.end(), {"--timeout", *run.timeout});
  for (const auto& header : run.headers) request.args.insert(request.args.end(), {"-H", header});
  if (run.script) request.args.insert(request.args.end(), {"-s", run.script->string()});
  request.args.push_back(run.url);
  auto result = platform::run_process(request);
  // A failed run becomes empty text, which matches neither pattern and so ends in the same refusal
  // below. The match objects point into this string, so it must outlive them.
  const std::string text = result ? result->stdout_bytes : std::string();
  std::smatch rate, p99;
  if (!std::regex_search(text, rate, std::regex(R"(Requests/sec:\s+([0-9.]+))")) ||
      !std::regex_search(text, p99, std::regex(R"(\n\s+99%\s+([0-9.]+)(us|ms|s))")) ||
      (run.refuse_non_2xx && text.find("Non-2xx or 3xx") != std::string::npos)) {
    std::cerr << who << ": unusable wrk answer for " << run.url << ":\n" << text << "\n";
    return std::nullopt;
  }
  // Brings the unit to milliseconds: 850us becomes 0.85, 1.2s becomes 1200.
  const double scale = p99[2] == "us" ? 0.001 : p99[2] == "ms" ? 1.0 : 1000.0;
  return Load{std::stod(rate[1]), std::stod(p99[1]) * scale};
}

std::uint16_t free_port() {
  boost::asio::io_context io;
  // Port 0 lets the kernel choose. The acceptor closes on return, so the port is released, not
  // reserved.
  boost::asio::ip::tcp::acceptor acceptor(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  return acceptor.local_endpoint().port();
}

pid_t start_nginx(const std::filesystem::path& prefix, unsigned workers, const std::string& http_block) {
  // With daemon off the spawned process stays the nginx master, so the returned pid is the one to
  // stop.
  const std::string conf = "worker_processes " + std::to_string(workers) + ";\ndaemon off;\nmaster_process on;\npid " +
                           (prefix / "nginx.pid").string() + ";\nerror_log " + (prefix / "error.log").string() +
                           ";\nevents { worker_connections 1024; }\n"
                           "http {\n  access_log off;\n  keepalive_requests 100000000;\n"
                           "  client_body_temp_path " + (prefix / "tmp").string() + ";\n" + http_block + "}\n";
  // Creates the prefix too, which must exist before the configuration is written.
  std::filesystem::create_directories(prefix / "tmp");
  std::ofstream(prefix / "nginx.conf") << conf;
  // nginx runs beside the benchmark for its whole length, so it is started
  // rather than run to its end; the caller stops it by its pid.
  std::vector<std::string> argv{"nginx", "-p", prefix.string(), "-c", (prefix / "nginx.conf").string()};
  // These pointers refer into argv, which must stay unchanged until the spawn.
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = -1;
  // A pid shows only that the process was created, not that nginx accepted its configuration or is
  // listening yet.
  if (posix_spawnp(&pid, "nginx", nullptr, nullptr, args.data(), environ) != 0) return -1;
  return pid;
}

void report_load(const std::string& subject, const std::string& figure, const Load& ours,
                 const std::optional<Load>& reference) {
  std::printf("BENCH %s.%s_rps %.0f req/s\n", subject.c_str(), figure.c_str(), ours.requests_per_second);
  std::printf("BENCH %s.%s_p99 %.3f ms\n", subject.c_str(), figure.c_str(), ours.p99_ms);
  if (reference) {
    // Ours over reference: 50000 against 40000 req/s prints 1.250. Above 1 is better here, below 1
    // for p99.
    std::printf("BENCH %s.%s_rps_ratio %.3f x\n", subject.c_str(), figure.c_str(),
                ours.requests_per_second / reference->requests_per_second);
    std::printf("BENCH %s.%s_p99_ratio %.3f x\n", subject.c_str(), figure.c_str(), ours.p99_ms / reference->p99_ms);
  }
  std::fflush(stdout);
}

}  // namespace ambrisa::bench
