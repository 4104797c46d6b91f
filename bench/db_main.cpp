/*
 * Runs the catalog benchmark, then the queue benchmark; an exception exits with 1.
 */
#include "db_support.hpp"

#include <cstdio>
#include <exception>

int main() {
  try {
    ambrisa::bench::bench_catalog();
    ambrisa::bench::bench_queue();
  } catch (const std::exception& error) {
    std::fprintf(stderr, "bench_db: %s\n", error.what());
    return 1;
  }
  return 0;
}
