#pragma once

// JSON forms of the face analysis evidence: the admission record of each
// face (pose and visibility), its companion lists, and the identity part of
// the evidence. Floats are widened to 64-bit numbers; non-finite ones become null.
#include <cstdint>
#include <span>

#include <nlohmann/json.hpp>

#include "ambrisa/ml/face_alignment.hpp"

namespace ambrisa::ml {

// {"rollDegrees", "yawAsymmetry", "lowPresenceFraction" (null when absent), "accepted"}
[[nodiscard]] nlohmann::json face_admission_to_json(const FacePoseEvidence& admission);
[[nodiscard]] nlohmann::json face_admissions_to_json(std::span<const FacePoseEvidence> admissions);
[[nodiscard]] nlohmann::json face_indexes_to_json(std::span<const std::uint16_t> indexes);
[[nodiscard]] nlohmann::json float_list_to_json(std::span<const float> values);

}  // namespace ambrisa::ml
