#pragma once

#include <optional>
#include <span>

#include "ambrisa/render/images.hpp"
#include "ambrisa/render/projective.hpp"

namespace ambrisa::render {

enum class RetouchMode { Clone, Heal, ContentAware };

struct Retouch {
  RetouchMode mode = RetouchMode::Clone;
  std::array<float, 2> source_point{0, 0};  // normalized
  std::array<float, 2> target_point{0, 0};  // normalized
  float radius = 0.05f;                     // fraction of the shorter side
  std::optional<float> radius_y;
  float feather = 0;
  float opacity = 1;
};

// Repairs one spot in place: a copy from the source spot (clone), a copy
// matched to the target's colour (heal), or a fill from the spot's own
// surroundings (content aware). Inputs it cannot use change nothing.
void apply_retouch(RgbaImage& image, const Retouch& retouch, std::optional<std::span<const float>> target_mask);

}  // namespace ambrisa::render
