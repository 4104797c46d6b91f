/*
 * Checks how pose records, index lists and float lists are written as JSON evidence, comparing the
 * exact text.
 */
#include <gtest/gtest.h>

#include <limits>

#include "ambrisa/json/format.hpp"
#include "ambrisa/ml/face_evidence.hpp"

namespace ambrisa::ml {
namespace {

// JSON has no NaN, so such a value becomes null, as an absent presence fraction does. The other
// numbers are exact in binary and print without extra digits.
TEST(FaceEvidence, AdmissionRecordsAndLists) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    const char* name;
    FacePoseEvidence admission;
    const char* json;
  } cases[] = {
      {"no presence list", {35.5F, 0.25F, std::nullopt, true},
       R"({"accepted":true,"lowPresenceFraction":null,"rollDegrees":35.5,"yawAsymmetry":0.25})"},
      {"not a number", {1.0F, nan, 0.5F, false},
       R"({"accepted":false,"lowPresenceFraction":0.5,"rollDegrees":1.0,"yawAsymmetry":null})"},
  };
  for (const auto& c : cases) EXPECT_EQ(json::to_text(face_admission_to_json(c.admission)), c.json) << c.name;

  EXPECT_EQ(face_admissions_to_json({}).dump(), "[]");
  EXPECT_EQ(face_indexes_to_json({}).dump(), "[]");
  // 65535 is the largest 16-bit index and must be written unsigned.
  const std::uint16_t indexes[] = {0, 65535};
  EXPECT_EQ(face_indexes_to_json(indexes).dump(), "[0,65535]");
  const float values[] = {40.0F, nan};
  EXPECT_EQ(json::to_text(float_list_to_json(values)), "[40.0,null]");
}

}  // namespace
}  // namespace ambrisa::ml
