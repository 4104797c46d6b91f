#pragma once

// How a packaged LUT is read and written: exactly "blob" and "cubeText".

#include "ambrisa/editing/preset_lut_assets.hpp"
#include "ambrisa/json/json.hpp"

namespace ambrisa::editing {

inline const auto& describe(json::Tag<DuvirAzadurLutAsset>) {
  using R = DuvirAzadurLutAsset;
  static const auto d = json::record<R>("DuvirAzadurLutAsset", json::strict, json::field("blob", &R::blob),
                                        json::field("cubeText", &R::cube_text));
  return d;
}

}  // namespace ambrisa::editing
