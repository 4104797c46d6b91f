// Grouping of related shots on 100k signals in three shapes: realistic bursts,
// one long chain and a 2k-member clique among bursts. For each it prints the
// time and the peak of heap memory live during the call, for the shipped
// grouping and, where it finishes in reasonable time, for the plain
// step-by-step form with its seed scan (quadratic in a component's size).

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <random>
#include <string>
#include <vector>

#include "ambrisa/curation/grouping.hpp"
#include "ambrisa/curation/reference_grouping.hpp"

// Every heap allocation of the program is counted, so the peak of live bytes
// during one call is known exactly (getrusage's high-water mark cannot be
// reset between runs).
namespace {
std::atomic<long long> g_live_bytes{0};
std::atomic<long long> g_peak_bytes{0};

void* counted_allocate(std::size_t size) {
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p == nullptr) throw std::bad_alloc();
  const long long live = g_live_bytes += static_cast<long long>(malloc_usable_size(p));
  long long peak = g_peak_bytes.load();
  while (live > peak && !g_peak_bytes.compare_exchange_weak(peak, live)) {
  }
  return p;
}

void counted_free(void* p) {
  if (p == nullptr) return;
  g_live_bytes -= static_cast<long long>(malloc_usable_size(p));
  std::free(p);
}
}  // namespace

void* operator new(std::size_t size) { return counted_allocate(size); }
void* operator new[](std::size_t size) { return counted_allocate(size); }
void operator delete(void* p) noexcept { counted_free(p); }
void operator delete[](void* p) noexcept { counted_free(p); }
void operator delete(void* p, std::size_t) noexcept { counted_free(p); }
void operator delete[](void* p, std::size_t) noexcept { counted_free(p); }

namespace {

using namespace ambrisa::curation;

struct Input {
  std::vector<CurationSignal> signals;
  std::vector<PairEvidence> evidence;
};

class InputMaker {
 public:
  explicit InputMaker(std::uint32_t seed) : rng_(seed) {}

  Uuid random_id() {
    std::array<std::uint8_t, 16> bytes{};
    for (auto& b : bytes) b = static_cast<std::uint8_t>(rng_());
    bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);
    bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);
    return Uuid(bytes);
  }

  CurationSignal signal(const std::string& camera, double seconds) {
    const auto whole = static_cast<std::int64_t>(seconds);
    return CurationSignal{.camera_key = camera,
                          .sharpness_score = uniform(0.0f, 1.0f),
                          .quality_score = uniform(0.0f, 1.0f),
                          .asset_id = random_id(),
                          .captured_at = CaptureTime{1'700'000'000 + whole,
                                                     static_cast<std::uint32_t>((seconds - whole) * 1e9)}};
  }

  // Shots in bursts of 1 to 15, a fraction of a second to two seconds apart,
  // bursts minutes apart, five cameras; a pair for every two shots of one
  // burst, as the catalog hands in those within the gap and above the floor.
  void add_bursts(Input& input, std::size_t count) {
    double clock = 0;
    while (input.signals.size() < count) {
      const std::size_t size = std::min<std::size_t>(count - input.signals.size(), 1 + rng_() % 15);
      const std::string camera = "maker/model-" + std::to_string(rng_() % 5);
      const std::size_t first = input.signals.size();
      for (std::size_t i = 0; i < size; ++i) {
        input.signals.push_back(signal(camera, clock));
        clock += uniform(0.2f, 2.0f);
      }
      for (std::size_t i = first; i < input.signals.size(); ++i) {
        for (std::size_t j = i + 1; j < input.signals.size(); ++j) {
          input.evidence.push_back(pair(i, j, input, uniform(0.5f, 1.0f)));
        }
      }
      clock += uniform(20.0f, 3600.0f);
    }
  }

  // Each shot linked to the next only (a slow pan); the seeds alternate.
  Input chain(std::size_t count) {
    Input input;
    for (std::size_t i = 0; i < count; ++i) input.signals.push_back(signal("maker/pan", static_cast<double>(i)));
    for (std::size_t i = 0; i + 1 < count; ++i) input.evidence.push_back(pair(i, i + 1, input, 0.9f));
    return input;
  }

  // A 2k-shot burst all captured in one second with every pair similar,
  // among ordinary bursts.
  Input clique_among_bursts(std::size_t count, std::size_t clique) {
    Input input;
    add_bursts(input, (count - clique) / 2);
    const std::size_t first = input.signals.size();
    for (std::size_t i = 0; i < clique; ++i) input.signals.push_back(signal("maker/burst", 1e7 + i * 1e-4));
    for (std::size_t i = first; i < input.signals.size(); ++i) {
      for (std::size_t j = i + 1; j < input.signals.size(); ++j) input.evidence.push_back(pair(i, j, input, 0.95f));
    }
    add_bursts(input, count);
    return input;
  }

  Input bursts(std::size_t count) {
    Input input;
    add_bursts(input, count);
    return input;
  }

 private:
  float uniform(float lo, float hi) { return std::uniform_real_distribution<float>(lo, hi)(rng_); }

  PairEvidence pair(std::size_t i, std::size_t j, const Input& input, float similarity) {
    const bool flip = rng_() % 2 == 0;
    return PairEvidence{.visual_similarity = similarity,
                        .fingerprint_distance = std::nullopt,
                        .left_asset_id = input.signals[flip ? j : i].asset_id,
                        .right_asset_id = input.signals[flip ? i : j].asset_id};
  }

  std::mt19937 rng_;
};

struct Measure {
  double ms = 0;
  double peak_mib = 0;
  std::vector<AssetGroup> groups;
};

template <class Grouping>
Measure measure(const Input& input, Grouping grouping, int runs) {
  const CurationGroupingPolicy policy = grouping_policy_for(GroupingStrictness::balanced);
  std::vector<double> times;
  Measure m;
  for (int run = 0; run < runs; ++run) {
    m.groups.clear();
    m.groups.shrink_to_fit();
    const long long base = g_live_bytes.load();
    g_peak_bytes = base;
    const auto start = std::chrono::steady_clock::now();
    auto result = grouping(input.signals, input.evidence, policy);
    const auto stop = std::chrono::steady_clock::now();
    if (!result) {
      std::fprintf(stderr, "bench_curation: grouping failed: %.*s\n", static_cast<int>(result.error().message().size()),
                   result.error().message().data());
      std::exit(1);
    }
    m.peak_mib = static_cast<double>(g_peak_bytes.load() - base) / (1024.0 * 1024.0);
    times.push_back(std::chrono::duration<double, std::milli>(stop - start).count());
    m.groups = std::move(*result);
  }
  std::sort(times.begin(), times.end());
  m.ms = times[times.size() / 2];
  return m;
}

void report(const std::string& figure, const Input& input, bool with_oracle) {
  const Measure ours = measure(input, group_related_assets, 5);
  std::size_t grouped = 0;
  for (const auto& g : ours.groups) grouped += g.size();
  std::printf("# %s: %zu signals, %zu pairs, %zu groups holding %zu assets\n", figure.c_str(), input.signals.size(),
              input.evidence.size(), ours.groups.size(), grouped);
  std::printf("BENCH curation.%s_ms %.2f ms\n", figure.c_str(), ours.ms);
  std::printf("BENCH curation.%s_peak_mib %.2f MiB\n", figure.c_str(), ours.peak_mib);
  if (!with_oracle) return;
  const Measure oracle = measure(input, reference::group_related_assets_quadratic, 1);
  if (oracle.groups != ours.groups) {
    std::fprintf(stderr, "bench_curation: %s: the two groupings disagree\n", figure.c_str());
    std::exit(1);
  }
  std::printf("BENCH curation.%s_oracle_ms %.2f ms\n", figure.c_str(), oracle.ms);
  std::printf("BENCH curation.%s_oracle_peak_mib %.2f MiB\n", figure.c_str(), oracle.peak_mib);
  std::printf("BENCH curation.%s_ratio %.3f x\n", figure.c_str(), ours.ms / oracle.ms);
  std::printf("BENCH curation.%s_peak_ratio %.3f x\n", figure.c_str(), ours.peak_mib / oracle.peak_mib);
}

}  // namespace

int main() {
  InputMaker maker(20261219);
  report("bursts_100k", maker.bursts(100'000), true);
  report("clique_2k_in_100k", maker.clique_among_bursts(100'000, 2'000), true);
  // In one 100k chain every other shot is a seed, so the step-by-step form
  // checks about 2.5 billion seed links (over a minute: a hundred times its
  // time on the 10k chain); it is compared on the 10k chain instead, where it
  // already shows its quadratic cost.
  report("chain_100k", maker.chain(100'000), false);
  std::printf("# chain_100k: step-by-step form skipped (about 2.5e9 seed checks, over a minute)\n");
  report("chain_10k", maker.chain(10'000), true);
  return 0;
}
