#pragma once

// Shared by the catalog benchmarks: a scratch catalog on the cluster that
// scripts/bench starts, and the figure printer.
#include "ambrisa/db/db.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

namespace ambrisa::bench {

// A database made for one benchmark and dropped afterwards.
class ScratchCatalog {
 public:
  explicit ScratchCatalog(const std::string& name);
  ~ScratchCatalog();
  const std::string& url() const { return url_; }

 private:
  std::string name_;
  std::string url_;
};

std::string database_url(const std::string& database);
void admin_sql(const std::string& sql);

inline void figure(const std::string& name, double value, const char* unit) {
  std::printf("BENCH db.%s %.3f %s\n", name.c_str(), value, unit);
  std::fflush(stdout);
}

inline double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const auto index = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(index, values.size() - 1)];
}

inline double millis_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

void bench_catalog();
void bench_queue();

}  // namespace ambrisa::bench
