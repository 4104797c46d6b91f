#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

#include "ambrisa/platform/uuid.hpp"

namespace ambrisa::curation::detail {

// An open-addressing map from asset identifier to a 32-bit position, sized
// once for a known number of keys. Lookups are expected constant time; the
// results never depend on the hash, only on what was inserted.
class UuidIndex {
 public:
  explicit UuidIndex(std::size_t expected_keys) {
    const std::size_t capacity = std::bit_ceil(expected_keys * 2 + 2);
    mask_ = capacity - 1;
    slots_.resize(capacity);
  }

  // Records key -> position; false (and nothing changed) when key is present.
  bool insert(const platform::Uuid& key, std::uint32_t position) {
    for (std::size_t slot = hash(key) & mask_;; slot = (slot + 1) & mask_) {
      Slot& entry = slots_[slot];
      if (!entry.used) {
        entry = Slot{key, position, true};
        return true;
      }
      if (entry.key == key) return false;
    }
  }

  std::optional<std::uint32_t> find(const platform::Uuid& key) const {
    for (std::size_t slot = hash(key) & mask_;; slot = (slot + 1) & mask_) {
      const Slot& entry = slots_[slot];
      if (!entry.used) return std::nullopt;
      if (entry.key == key) return entry.position;
    }
  }

 private:
  struct Slot {
    platform::Uuid key;
    std::uint32_t position = 0;
    bool used = false;
  };

  // Mixes all 16 bytes, so identifiers that differ only in a few bytes
  // (sequential test identifiers, version bits) still spread well.
  static std::size_t hash(const platform::Uuid& key) {
    std::uint64_t high = 0;
    std::uint64_t low = 0;
    std::memcpy(&high, key.bytes().data(), 8);
    std::memcpy(&low, key.bytes().data() + 8, 8);
    std::uint64_t h = high * 0x9E3779B97F4A7C15ULL ^ std::rotl(low, 29) * 0xC2B2AE3D27D4EB4FULL;
    h ^= h >> 33;
    h *= 0xFF51AFD7ED558CCDULL;
    h ^= h >> 33;
    return static_cast<std::size_t>(h);
  }

  std::vector<Slot> slots_;
  std::size_t mask_ = 0;
};

}  // namespace ambrisa::curation::detail
