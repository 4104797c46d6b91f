#pragma once

// Storing one curation signal bundle of an asset: the copy fingerprint, visual
// embedding and quality one by one, then face signals, face instances and face
// identity embeddings together in one transaction. Faces seen before keep
// their numbers; faces a user assigned or featured are never removed. Used by
// the server for the bundles remote workers post and by the local worker for
// the bundles its own provider computes.
// Blocking: run it off the event loop.
#include <expected>
#include <string>

#include "ambrisa/db/pool.hpp"
#include "ambrisa/ml/curation_bundle_check.hpp"
#include "ambrisa/ml/curation_signal_bundle.hpp"
#include "ambrisa/platform/uuid.hpp"

namespace ambrisa::tessit {

// Stores the bundle for the asset's original; answers the bundle as stored
// (final face numbering) or the refusal's message.
std::expected<ml::CurationSignalBundle, std::string> store_curation_signals(const db::Pool& pool,
                                                                            const platform::Uuid& space_id,
                                                                            const platform::Uuid& asset_id,
                                                                            const std::string& source_blob_hash,
                                                                            ml::CurationSignalBundle bundle,
                                                                            const std::string& origin_device);

}  // namespace ambrisa::tessit
