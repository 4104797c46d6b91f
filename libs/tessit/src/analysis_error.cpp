/*
 * Gives an analysis error the text of whichever error it wraps.
 */
#include "ambrisa/tessit/analysis_error.hpp"

namespace ambrisa::tessit {

std::string AnalysisError::message() const {
  return std::visit([](const auto& wrapped) { return wrapped.message(); }, error_);
}

}  // namespace ambrisa::tessit
