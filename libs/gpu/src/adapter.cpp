/*
 * Ranks device kinds and scans the candidates once, keeping the index of the best one with a
 * compute queue.
 */
#include "ambrisa/gpu/adapter.hpp"

namespace ambrisa::gpu {

int adapter_rank(AdapterKind kind) {
  switch (kind) {
    case AdapterKind::Discrete: return 0;
    case AdapterKind::Integrated: return 1;
    case AdapterKind::Virtual: return 2;
    case AdapterKind::Cpu: return 3;
    case AdapterKind::Other: return 4;
  }
  // Reached only by a value outside the enumerators.
  return 5;
}

std::optional<std::size_t> choose_adapter(std::span<const AdapterCandidate> candidates) {
  std::optional<std::size_t> best;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    if (!candidates[i].has_compute_queue) continue;
    // Strict less-than keeps the earlier of equals: Integrated, Discrete, Discrete gives index 1.
    if (!best || adapter_rank(candidates[i].kind) < adapter_rank(candidates[*best].kind)) best = i;
  }
  return best;
}

}  // namespace ambrisa::gpu
