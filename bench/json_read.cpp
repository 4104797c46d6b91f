// Reads a 1 MiB JSON array of small worker registration records with the
// descriptor reader (straight into records, checking every rule) and parses
// the same text with nlohmann's DOM parser (which builds a tree and checks
// nothing), then writes the records back. Prints the median of several runs
// and our time over nlohmann's.

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <string>
#include <vector>

#include "ambrisa/json/worker_protocol.hpp"

namespace {

using namespace ambrisa;
using Clock = std::chrono::steady_clock;

std::string make_text(std::size_t target_bytes) {
  std::string text = "[";
  for (std::size_t i = 0; text.size() < target_bytes; ++i) {
    if (i > 0) text += ",";
    char id[40];
    std::snprintf(id, sizeof id, "%08zx-10b1-426f-9247-bb680e5fe0c8", i);
    text += "{\"workerId\":\"" + std::string(id) + "\",\"displayName\":\"Worker " + std::to_string(i) +
            "\",\"platform\":\"linux\",\"architecture\":\"x86_64\",\"capabilities\":[\"semantic_embedding\","
            "\"pet_detection\"],\"modelProfileIds\":[\"" + std::string(id) + "\"],\"leaseSeconds\":" +
            std::to_string(15 + i % 286) + "}";
  }
  text += "]";
  return text;
}

template <class F>
double median_ms(F&& run, int rounds) {
  std::vector<double> times;
  for (int i = 0; i < rounds; ++i) {
    const auto start = Clock::now();
    run();
    times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

}  // namespace

int main() {
  const std::string text = make_text(1 << 20);
  std::size_t records = 0;
  const double ours = median_ms(
      [&] {
        auto read = json::read_text<std::vector<json::WorkerRegistrationRequest>>(text);
        if (!read) {
          std::fprintf(stderr, "bench json: %s\n", read.error().with_path().c_str());
          std::exit(1);
        }
        records = read->size();
      },
      15);
  const double dom = median_ms([&] { auto value = nlohmann::json::parse(text); (void)value.size(); }, 15);

  const auto values = *json::read_text<std::vector<json::WorkerRegistrationRequest>>(text);
  const auto tree = nlohmann::json::parse(text);
  std::size_t written = 0;
  const double write_ours = median_ms([&] { written = json::write_text(values).size(); }, 15);
  const double write_dom = median_ms([&] { written += tree.dump().size(); }, 15);

  std::printf("bench json: %zu records, %zu bytes\n", records, text.size());
  std::printf("BENCH json.read_1mib %.3f ms\n", ours);
  std::printf("BENCH json.nlohmann_parse_1mib %.3f ms\n", dom);
  std::printf("BENCH json.read_1mib_ratio %.3f x\n", ours / dom);
  std::printf("BENCH json.write_1mib %.3f ms\n", write_ours);
  std::printf("BENCH json.write_1mib_ratio %.3f x\n", write_ours / write_dom);
  return written > 0 ? 0 : 1;
}
