#pragma once

// Stand-in face weights under a runtime root: the SCRFD detector (finding no
// face) and the ArcFace identity model where the curation bring-up looks for
// them, and the pins those files match.
#include <expected>
#include <filesystem>
#include <string>

#include "ambrisa/ml/face_profiles.hpp"

namespace ambrisa::ml::testing {

// Writes models/face-identity/buffalo-l/det_10g.onnx and w600k_r50.onnx under
// `runtime_root` (replacing placeholders there) and returns their pins.
std::expected<FaceModelPins, std::string> add_face_standins(const std::filesystem::path& runtime_root);

// The sizes and digests of the two face weights under `runtime_root`; the
// built-in pins when either is missing.
FaceModelPins face_pins_of(const std::filesystem::path& runtime_root);

}  // namespace ambrisa::ml::testing
