#pragma once

// The people commands group faces with the model layer's face identity grouping.
#include "ambrisa/tessit/face_identity_grouping.hpp"

namespace ambrisa::commands {

using ambrisa::tessit::make_face_identity_grouping;

}  // namespace ambrisa::commands
