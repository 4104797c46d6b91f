#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace ambrisa::gpu {

// Kinds of Vulkan physical device, best first.
enum class AdapterKind { Discrete, Integrated, Virtual, Cpu, Other };

struct AdapterCandidate {
  std::string name;
  AdapterKind kind = AdapterKind::Other;
  bool has_compute_queue = false;
};

// Smaller is better: discrete, integrated, virtual, then CPU devices.
int adapter_rank(AdapterKind kind);

// The best candidate with a compute queue (the first of equals in the
// driver's order), or none.
std::optional<std::size_t> choose_adapter(std::span<const AdapterCandidate> candidates);

}  // namespace ambrisa::gpu
