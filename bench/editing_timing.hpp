#pragma once

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

namespace ambrisa::bench {

// The median time of one call of `run` over `rounds` rounds of `repeats` calls.
template <class F>
double median_seconds(F&& run, int rounds, int repeats) {
  using Clock = std::chrono::steady_clock;
  std::vector<double> times;
  for (int i = 0; i < rounds; ++i) {
    const auto start = Clock::now();
    for (int r = 0; r < repeats; ++r) run();
    times.push_back(std::chrono::duration<double>(Clock::now() - start).count() / repeats);
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

// Writes the document of `text` with the edit document writer and hashes its
// recipe, against nlohmann's dump (and dump + SHA-256) of the same document.
void measure_writing(const char* label, const std::string& text, int repeats);

}  // namespace ambrisa::bench
