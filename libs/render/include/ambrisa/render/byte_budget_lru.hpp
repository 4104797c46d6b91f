#pragma once

// The engine's caches use the shared least-recently-used cache of values
// charged a byte size.
#include "ambrisa/platform/byte_budget_lru.hpp"

namespace ambrisa::render {

using platform::ByteBudgetLru;
using platform::LruEviction;

}  // namespace ambrisa::render
