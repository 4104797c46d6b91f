#pragma once

// The worker's per-job timing trace. With AMBRISA_JOB_TRACE naming a file,
// the worker appends one JSON object per line to it: for every claimed job
// its claim, its whole run and the parts of the run spent in outside tools
// and in catalog statements; for every empty claim its time; and the idle
// stretches of the lanes (a lane that ended its sweep early waiting for the
// others, a loop pausing for lack of work). Each line of a lane names its
// lane set ("catalog" or "analysis"), so that the two sets' lane time can be
// told apart. Every line ends with the Unix time (in milliseconds) at which
// it was written, the end of the stretch it describes, so that a reader can
// take the lines of one period. Without the variable nothing is measured or
// written.
//
//   {"event":"job","set":"catalog","kind":"hash_asset","claimMs":1.2,"runMs":40.1,"toolMs":30.5,"catalogMs":3.3,"succeeded":true,"atUnixMs":1797926400000.5}
//   {"event":"emptyClaim","set":"analysis","claimMs":0.9,"atUnixMs":1797926400001.2}
//   {"event":"laneIdle","set":"catalog","ms":12.5,"atUnixMs":1797926400013.8}
//   {"event":"wait","ms":250.3,"atUnixMs":1797926400264.0}

#include "ambrisa/platform/job_timing.hpp"

#include <nlohmann/json_fwd.hpp>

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

  // `catalog` tells the catalog lane set from the analysis one.
  void job(bool catalog, std::string_view kind, std::chrono::nanoseconds claim, std::chrono::nanoseconds run,
           const platform::JobTimes& parts, bool succeeded) const;
  void empty_claim(bool catalog, std::chrono::nanoseconds claim) const;
  void lane_idle(bool catalog, std::chrono::nanoseconds idle) const;
  void wait(std::chrono::nanoseconds waited) const;

 private:
  explicit JobTrace(int fd) : fd_(fd) {}
  void write_line(nlohmann::json record) const;
  int fd_;
};

}  // namespace ambrisa::tessit
