#pragma once

// The server stores posted curation bundles with the model layer's store, the
// one the local worker uses for its own results.
#include "ambrisa/ml/curation_signal_store.hpp"
#include "worker_protocol/worker_curation_records.hpp"

namespace corbrin {

using ambrisa::ml::kFaceMatchThreshold;
using ambrisa::ml::match_face_instances;
using ambrisa::ml::normalize_face_numbering;
using ambrisa::ml::store_curation_signals;

}  // namespace corbrin
