#pragma once

// Storing one curation signal bundle of an asset: the copy fingerprint, visual
// embedding and quality one by one, then face signals, face instances and face
// identity embeddings together in one transaction. Faces seen before keep
// their numbers; faces a user assigned or featured are never removed. Used by
// the server for the bundles remote workers post and by the local worker for
// the bundles its own provider computes.
// Blocking: run it off the event loop.
#include <cstddef>
#include <expected>
#include <string>
#include <utility>
#include <vector>

#include "ambrisa/db/pool.hpp"
#include "ambrisa/ml/curation_bundle_check.hpp"
#include "ambrisa/ml/curation_signal_bundle.hpp"
#include "ambrisa/platform/uuid.hpp"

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

// Stores the bundle for the asset's original; answers the bundle as stored
// (final face numbering) or the refusal's message.
std::expected<CurationSignalBundle, std::string> store_curation_signals(const db::Pool& pool,
                                                                        const platform::Uuid& space_id,
                                                                        const platform::Uuid& asset_id,
                                                                        const std::string& source_blob_hash,
                                                                        CurationSignalBundle bundle,
                                                                        const std::string& origin_device);

}  // namespace ambrisa::ml
