/*
 * Tests which operations a preset may carry, the settings group reported for an operation, and the
 * identity given to a portable LUT. Operation lists go in as JSON and come back as "ok" or the
 * full error message, so each case pins the exact wording. The LUT part covers both size limits
 * and a file without a table.
 */
#include <gtest/gtest.h>

#include <string>

#include "ambrisa/editing/presets.hpp"
#include "ambrisa/editing/write.hpp"
#include "ambrisa/platform/sha256.hpp"

namespace ambrisa::editing {
namespace {

// Parses first, so the text must be valid JSON; a syntax error would throw here instead of
// returning a message.
std::string check(const std::string& operations) {
  const auto checked = validate_adjustment_preset(nlohmann::json::parse(operations));
  return checked ? "ok" : checked.error().message;
}

TEST(Presets, PortableOperationsOnly) {
  const std::string bound = "preset contains unsupported or source-bound operations";
  const std::string mask =
      R"({"maskBlob":"m","sourceBlob":"s","width":1,"height":1,"inputStage":"raw_mosaic","transform":{"a":1,"b":0,"c":0,"d":1,"e":0,"f":0}})";
  // Left without its closing brace so that a case can either end the parameters or append a
  // profileSource first.
  const std::string denoise = R"({"strength":1,"shadows":0,"noiseA":[0.001,0.001,0.001],"noiseB":[0,0,0],"edgeThreshold":0.3)";
  std::string many = "[";
  // An empty list and one of 257 operations get the same message as source-bound content.
  for (int i = 0; i < 257; ++i) many += std::string(i ? "," : "") + R"({"kind":"global","adjustment":{}})";
  many += "]";
  struct Case {
    std::string operations;
    std::string answer;
  };
  // Some kinds are decided by their content: profiledDenoise is refused only with a profileSource,
  // and rangeLocal only with a spatialMask. The misspelt exposureEV is reported by name even
  // though a valid field stands beside it.
  const Case cases[] = {
      {R"([{"kind":"global","adjustment":{"exposureEv":0.5}},{"kind":"hsl","hue":1,"saturation":0,"luminance":0}])", "ok"},
      {R"([{"kind":"lut3d","lutBlob":"b","lutPath":null,"strength":1}])", "ok"},
      {"[]", bound},
      {many, bound},
      {R"([{"kind":"restorationProtection","strength":1,"mask":)" + mask + "}]", bound},
      {R"([{"kind":"profiledDenoise","params":)" + denoise + "}}]", "ok"},
      {R"([{"kind":"profiledDenoise","params":)" + denoise +
           R"(,"profileSource":{"cameraMake":"a","cameraModel":"b","iso":100}}}])",
       bound},
      {R"([{"kind":"rangeLocal","luminanceRange":[0,1],"feather":0,"adjustment":{}}])", "ok"},
      {R"([{"kind":"rangeLocal","luminanceRange":[0,1],"feather":0,"adjustment":{},"spatialMask":)" + mask + "}]", bound},
      {R"([{"kind":"global","adjustment":{"exposureEv":0.5,"exposureEV":1}}])", "unknown preset adjustment field: exposureEV"},
      {R"([{"kind":"global","adjustment":[0.5]}])", "preset adjustment fields are missing"},
      {R"({"kind":"global"})", "invalid type: map, expected a sequence"},
  };
  for (const auto& c : cases) EXPECT_EQ(check(c.operations), c.answer) << c.operations;
  ZevirOperation many_global = operations::Global{};
  EXPECT_TRUE(is_portable_operation(many_global));
  // A global operation is portable but gets no group, so callers must test the result before
  // dereferencing it.
  EXPECT_FALSE(edit_settings_group(many_global));
  EXPECT_EQ(*edit_settings_group(ZevirOperation{operations::Lut3d{}}), "color");
  EXPECT_EQ(*edit_settings_group(ZevirOperation{operations::Retouch{}}), "remove");
  EXPECT_EQ(*edit_settings_group(ZevirOperation{operations::FlatField{}}), "profiles");
}

TEST(Presets, LutIdentityIsTheBlobOfTheSameBytes) {
  const std::string cube = "LUT_3D_SIZE 2\n0 0 0\n1 0 0\n0 1 0\n1 1 0\n0 0 1\n1 0 1\n0 1 1\n1 1 1\n";
  EXPECT_EQ(*portable_lut_identity(cube), platform::sha256_hex(cube));
  EXPECT_EQ(portable_lut_identity("").error().message, "portable LUT must be non-empty and at most 16 MiB");
  // Padded with a comment to exactly 16 MiB, and one byte over.
  std::string largest = cube + "#";
  // The padding follows a # and so belongs to a comment line, which lets the text grow to
  // 16,777,216 bytes while the table keeps its 8 rows.
  largest.resize(16 * 1024 * 1024, ' ');
  EXPECT_TRUE(portable_lut_identity(largest));
  EXPECT_EQ(portable_lut_identity(largest + " ").error().message, "portable LUT must be non-empty and at most 16 MiB");
  // A size of 2 promises 2 x 2 x 2 = 8 samples, and the text ends before the first.
  EXPECT_EQ(portable_lut_identity("LUT_3D_SIZE 2\n").error().message,
            "invalid .cube LUT: the table holds 0 samples where 8 are expected");
}

}  // namespace
}  // namespace ambrisa::editing
