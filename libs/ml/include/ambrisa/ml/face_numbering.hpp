#pragma once

// Face numbers of a curation signal bundle: repeated numbers renumbered, faces
// seen before on the same original given back their stored numbers (matched by
// box overlap), and the identity records named by the numbers of their faces.
#include <cstddef>
#include <expected>
#include <string>
#include <utility>
#include <vector>

#include "ambrisa/ml/curation_signal_bundle.hpp"

namespace ambrisa::ml {

inline constexpr float kFaceMatchThreshold = 0.75F;

// Renumbers repeated face numbers (each repeat takes the lowest free number
// above every number before it) and names the identity records by the numbers
// of their faces. False when no 16-bit number is free.
bool normalize_face_numbering(CurationSignalBundle& bundle);

// Pairs of (stored position, incoming position) whose boxes overlap by at
// least `threshold` (intersection over union), best first, each face used once,
// sorted by stored position.
std::vector<std::pair<std::size_t, std::size_t>> match_face_instances(const std::vector<FaceInstanceDetection>& stored,
                                                                      const std::vector<FaceInstanceDetection>& incoming,
                                                                      float threshold);

// The incoming faces that match a stored face (kFaceMatchThreshold) take its
// number; the others keep theirs unless a kept number already holds it, then
// take the next free number above the highest stored one. `stored` is in
// ascending face number order. Fails with the contract message when no
// 16-bit number is free.
std::expected<void, std::string> adopt_stored_face_numbers(CurationSignalBundle& bundle,
                                                           const std::vector<FaceInstanceDetection>& stored);

}  // namespace ambrisa::ml
