#pragma once

// The worker's per-job timing trace. With AMBRISA_JOB_TRACE naming a file,
// the worker appends one JSON object per line to it: for every claimed job
// its claim, its whole run and the parts of the run spent in outside tools
// and in catalog statements; for every empty claim its time; and the idle
// stretches of the lanes (a lane that ended its sweep early waiting for the
// others, a loop pausing for lack of work). Without the variable nothing is
// measured or written.
//
//   {"event":"job","kind":"hash_asset","claimMs":1.2,"runMs":40.1,"toolMs":30.5,"catalogMs":3.3,"succeeded":true}
//   {"event":"emptyClaim","claimMs":0.9}
//   {"event":"laneIdle","ms":12.5}
//   {"event":"wait","ms":250.3}

#include "ambrisa/platform/job_timing.hpp"

#include <chrono>
#include <filesystem>
#include <string_view>

namespace ambrisa::tessit {

class JobTrace {
 public:
  // The process's trace, opened from AMBRISA_JOB_TRACE at first use; nullptr
  // when the variable is unset or empty, or its file cannot be opened for
  // appending (that is said once on standard error).
  static const JobTrace* active();
  // A trace appending to `file`; nullptr with the reason on standard error
  // when it cannot be opened.
  static const JobTrace* open(const std::filesystem::path& file);

  void job(std::string_view kind, std::chrono::nanoseconds claim, std::chrono::nanoseconds run,
           const platform::JobTimes& parts, bool succeeded) const;
  void empty_claim(std::chrono::nanoseconds claim) const;
  void lane_idle(std::chrono::nanoseconds idle) const;
  void wait(std::chrono::nanoseconds waited) const;

 private:
  explicit JobTrace(int fd) : fd_(fd) {}
  void write_line(const std::string& line) const;
  int fd_;
};

}  // namespace ambrisa::tessit
