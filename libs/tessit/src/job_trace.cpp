/*
 * Appends one JSON line per event to the file named by AMBRISA_JOB_TRACE: jobs, empty claims, idle
 * lanes and waits. Callers fetch the trace through active() and must test it for null before use.
 * The event methods turn durations into milliseconds and all end in write_line, which adds the
 * time stamp.
 */
#include "ambrisa/tessit/job_trace.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <nlohmann/json.hpp>

namespace ambrisa::tessit {
namespace {

// Keeps the fraction: 1,500,000 ns gives 1.5.
double milliseconds(std::chrono::nanoseconds span) { return std::chrono::duration<double, std::milli>(span).count(); }

const char* set_name(bool catalog) { return catalog ? "catalog" : "analysis"; }

// When the line is written, in Unix milliseconds: the end of the stretch it
// describes, comparable with the catalog's own timestamps.
double unix_milliseconds_now() {
  return std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace

// Decided once, on the first call, even with several lanes calling together; later changes to the
// variable have no effect, and a failed open is not tried again.
const JobTrace* JobTrace::active() {
  static const JobTrace* const trace = []() -> const JobTrace* {
    const char* file = std::getenv("AMBRISA_JOB_TRACE");
    if (file == nullptr || *file == '\0') return nullptr;
    return open(file);
  }();
  return trace;
}

const JobTrace* JobTrace::open(const std::filesystem::path& file) {
  // A new file is open to its owner alone, and O_CLOEXEC keeps the descriptor out of the programs
  // the worker starts.
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) {
    std::fprintf(stderr, "tessit cannot write the job trace named by AMBRISA_JOB_TRACE (%s): %s. The worker runs without it.\n",
                 file.c_str(), std::strerror(errno));
    return nullptr;
  }
  // Switched on only after the file is open, so a failed open leaves job timing as it was.
  platform::enable_job_timing();
  return new JobTrace(fd);  // lives as long as the process
}

void JobTrace::write_line(nlohmann::json record) const {
  record["atUnixMs"] = unix_milliseconds_now();
  // One write per line: with O_APPEND, lanes and several worker processes
  // sharing the file never interleave within a line.
  const std::string text = record.dump() + "\n";
  // A write interrupted by a signal is repeated; on another error the line is dropped and the job
  // goes on.
  while (::write(fd_, text.data(), text.size()) < 0 && errno == EINTR) {
  }
}

void JobTrace::job(bool catalog, std::string_view kind, std::chrono::nanoseconds claim, std::chrono::nanoseconds run,
                   const platform::JobTimes& parts, bool succeeded) const {
  write_line(nlohmann::json{{"event", "job"},
                            {"set", set_name(catalog)},
                            {"kind", kind},
                            {"claimMs", milliseconds(claim)},
                            {"runMs", milliseconds(run)},
                            {"toolMs", milliseconds(parts.tool)},
                            {"catalogMs", milliseconds(parts.catalog)},
                            {"succeeded", succeeded}});
}

void JobTrace::empty_claim(bool catalog, std::chrono::nanoseconds claim) const {
  write_line(nlohmann::json{{"event", "emptyClaim"}, {"set", set_name(catalog)}, {"claimMs", milliseconds(claim)}});
}

void JobTrace::lane_idle(bool catalog, std::chrono::nanoseconds idle) const {
  write_line(nlohmann::json{{"event", "laneIdle"}, {"set", set_name(catalog)}, {"ms", milliseconds(idle)}});
}

void JobTrace::wait(std::chrono::nanoseconds waited) const {
  write_line(nlohmann::json{{"event", "wait"}, {"ms", milliseconds(waited)}});
}

}  // namespace ambrisa::tessit
