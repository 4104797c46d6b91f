#pragma once

// The check a curation analysis bundle must pass before it is stored (by the
// worker that made it and by the server that receives it), and the face
// renumbering the composite provider applies after merging its members.
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "ambrisa/ml/curation_signal_bundle.hpp"
#include "ambrisa/ml/error.hpp"
#include "ambrisa/platform/uuid.hpp"

namespace ambrisa::ml {

// Each signal's profile capability, version and use once, the value ranges
// the catalog tables repeat, the faces against the face signal and the
// identities against the faces; then at least one signal. The refusal is the
// whole message: "curation provider output violates its model profile
// contract: {detail}" or "curation provider produced no capabilities".
std::optional<std::string> curation_bundle_refusal(const CurationSignalBundle& bundle);

// The same check as the model layer's error.
std::expected<void, MlError> validate_analysis_result(const CurationSignalBundle& bundle);

// The profile of each signal present, with the capability its member serves,
// in the bundle's order.
struct SignalProfile {
  platform::Uuid id;
  const char* capability;
};
std::vector<SignalProfile> curation_bundle_profiles(const CurationSignalBundle& bundle);

// Makes the face indexes distinct (a repeated index takes the smallest free
// value above every index seen before it) and ties the identity entries to
// them by position: to every instance when the counts match, else to the
// instances with 478 landmarks.
void renumber_face_instances(CurationSignalBundle& bundle);

}  // namespace ambrisa::ml
