#pragma once

// The model layer's face identity grouping behind the catalog's interface, as
// the people-suggestion rebuild uses it: the identity profile check against
// the approved face identity providers, and the clustering of the faces. The
// server, the desktop and the local worker rebuild people with it.
#include <memory>

#include "ambrisa/db/catalog/people_suggestions.hpp"

namespace ambrisa::tessit {

std::shared_ptr<const ambrisa::db::catalog::FaceIdentityGrouping> make_face_identity_grouping();

}  // namespace ambrisa::tessit
