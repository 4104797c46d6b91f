#pragma once

// The people commands group faces with the model layer's face identity grouping.
#include "ambrisa/ml/face_identity_grouping.hpp"

namespace ambrisa::commands {

using ambrisa::ml::make_face_identity_grouping;

}  // namespace ambrisa::commands
