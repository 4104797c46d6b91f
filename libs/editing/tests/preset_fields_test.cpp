/*
 * Checks how a preset's named fields are carried from a source adjustment onto a base. The same
 * neutral base and three-field source serve the first calls, then out-of-range and NaN values show
 * that the outcome is validated as well as copied.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "ambrisa/editing/presets.hpp"

#include "test_files.hpp"

namespace ambrisa::editing {
namespace {

using testing::failure;

TEST(PresetFields, CopiesNamedFieldsOntoTheBase) {
  const ZevirAdjustment neutral = neutral_adjustment();
  ZevirAdjustment source;
  source.exposure_ev = 1.5f;
  source.tint = 20;
  source.contrast = 30;
  const auto result = adjustment_from_preset_fields(neutral, source, {"exposureEv", "tint"});
  ASSERT_EQ(failure(result), "ok");
  EXPECT_EQ(result->exposure_ev, 1.5f);
  EXPECT_EQ(result->tint, 20.0f);
  // The source holds contrast 30, but the list does not name it, so the base value 0 stays.
  EXPECT_EQ(result->contrast, 0.0f);
  EXPECT_EQ(result->color_transfer_source_mean, (Float3{0.5f, 0, 0}));
  EXPECT_EQ(failure(adjustment_from_preset_fields(neutral, source, {})), "ok");

  // Names match exactly, and a valid name earlier in the list does not rescue the call.
  for (const char* name : {"ExposureEv", "exposure"}) {
    EXPECT_EQ(failure(adjustment_from_preset_fields(neutral, source, {"tint", name})),
              std::string("unknown preset adjustment field: ") + name);
  }
  ZevirAdjustment cold;
  cold.temperature_kelvin = 1500;
  EXPECT_EQ(failure(adjustment_from_preset_fields(neutral, cold, {"temperatureKelvin"})), "rapid parameter is invalid");
  ZevirAdjustment style;
  style.vignette_style = 4;
  EXPECT_EQ(failure(adjustment_from_preset_fields(neutral, style, {"vignetteStyle"})), "rapid parameter is invalid");
  ZevirAdjustment broken = neutral;
  broken.shadows = NAN;
  // Only tint is named here, so the NaN in the base's shadows must be caught by validating the
  // whole result.
  EXPECT_NE(failure(adjustment_from_preset_fields(broken, source, {"tint"})), "ok");
}

}  // namespace
}  // namespace ambrisa::editing
