#pragma once

// The server stores posted curation bundles with the worker's store, the one
// the local worker uses for its own results.
#include "ambrisa/ml/face_numbering.hpp"
#include "ambrisa/tessit/curation_signal_store.hpp"
#include "worker_protocol/worker_curation_records.hpp"

namespace corbrin {

using ambrisa::ml::kFaceMatchThreshold;
using ambrisa::ml::match_face_instances;
using ambrisa::ml::normalize_face_numbering;
using ambrisa::tessit::store_curation_signals;

}  // namespace corbrin
