#pragma once

// The models bench's timing: the median of five runs of a piece of work.
#include <algorithm>
#include <chrono>
#include <vector>

template <typename Work>
double median_seconds(Work&& work) {
  std::vector<double> times;
  for (int i = 0; i < 5; ++i) {
    const auto start = std::chrono::steady_clock::now();
    work();
    times.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  std::sort(times.begin(), times.end());
  return times[2];
}
