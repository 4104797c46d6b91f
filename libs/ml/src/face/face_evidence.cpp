/*
 * Converts pose and sharpness measurements into JSON for the evidence records, with the list
 * helpers keeping input order and giving an empty array for empty input.
 */
#include "ambrisa/ml/face_evidence.hpp"

#include <cmath>

namespace ambrisa::ml {
namespace {

nlohmann::json number(float v) {
  // JSON has no NaN or infinity, so such values become null and keep their place in the list.
  if (!std::isfinite(v)) return nullptr;
  return static_cast<double>(v);
}

}  // namespace

nlohmann::json face_admission_to_json(const FacePoseEvidence& admission) {
  // Null for lowPresenceFraction means either that it is absent or that it is not finite.
  return nlohmann::json{
      {"rollDegrees", number(admission.roll_degrees)},
      {"yawAsymmetry", number(admission.yaw_asymmetry)},
      {"lowPresenceFraction",
       admission.low_presence_fraction ? number(*admission.low_presence_fraction) : nlohmann::json(nullptr)},
      {"accepted", admission.accepted},
  };
}

nlohmann::json face_admissions_to_json(std::span<const FacePoseEvidence> admissions) {
  auto out = nlohmann::json::array();
  for (const auto& a : admissions) out.push_back(face_admission_to_json(a));
  return out;
}

nlohmann::json face_indexes_to_json(std::span<const std::uint16_t> indexes) {
  auto out = nlohmann::json::array();
  for (auto i : indexes) out.push_back(i);
  return out;
}

nlohmann::json float_list_to_json(std::span<const float> values) {
  auto out = nlohmann::json::array();
  for (float v : values) out.push_back(number(v));
  return out;
}

}  // namespace ambrisa::ml
