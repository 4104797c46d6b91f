// Ten minutes of libFuzzer over the RAW container parsers (100 s per target),
// seeded with the test fixtures and the RAW test corpus. Prints the executions per target; a crash
// fails the bench.
#include <chrono>
#include <cstdio>
#include <string>

#include "ambrisa/platform/process.hpp"

// Drives one script in two phases: a build that must succeed before anything else, then a timed
// run for each target with the same seed folders. A failing target prints its output and sets the
// exit status to 1, but the remaining targets still run.
int main() {
  using namespace ambrisa::platform;
  const std::string script = AMBRISA_RAW_FUZZ_SCRIPT;
  ProcessRequest build;
  build.program = script;
  build.args = {"build", AMBRISA_RAW_FUZZ_DIR};
  build.deadline = std::chrono::steady_clock::now() + std::chrono::minutes(20);
  auto built = run_process(build);
  if (!built || built->exit_code != 0) {
    std::fprintf(stderr, "bench raw_fuzz: the fuzz targets could not be built\n");
    return 1;
  }
  int status = 0;
  for (const char* target : {"tiff", "jfif", "ljpeg", "bmff", "ciff", "decode"}) {
    ProcessRequest run;
    run.program = script;
    run.args = {"run", AMBRISA_RAW_FUZZ_DIR, target, "100", AMBRISA_RAW_FUZZ_SEEDS,
                std::string(AMBRISA_RAW_FUZZ_SEEDS) + "/corpus-ljpeg",
                std::string(AMBRISA_RAW_FUZZ_CORPUS) + "/exiftool-images",
                std::string(AMBRISA_RAW_FUZZ_CORPUS) + "/exiv2-data"};
    // Five minutes leave 200 s beyond the 100 s of fuzzing for start-up and reading the seeds.
    run.deadline = std::chrono::steady_clock::now() + std::chrono::minutes(5);
    auto result = run_process(run);
    if (!result || result->exit_code != 0) {
      std::fprintf(stderr, "bench raw_fuzz: %s failed:\n%s\n", target, result ? result->stdout_bytes.c_str() : "");
      status = 1;
      continue;
    }
    const std::string key = "stat::number_of_executed_units: ";
    const auto at = result->stdout_bytes.find(key);
    // std::stol stops at the first character after the digits, so "stat::number_of_executed_units:
    // 51234" gives 51234. Output without the key counts as 0 runs.
    const long runs = at == std::string::npos ? 0 : std::stol(result->stdout_bytes.substr(at + key.size()));
    std::printf("BENCH raw_fuzz.%s_executions %ld runs\n", target, runs);
  }
  return status;
}
