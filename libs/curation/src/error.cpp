/*
 * Maps each failure kind to a fixed sentence; the returned views point at string literals, so they
 * stay valid after the error is gone.
 */
#include "ambrisa/curation/error.hpp"

namespace ambrisa::curation {

std::string_view CurationError::message() const {
  switch (kind) {
    case CurationErrorKind::InvalidPolicy:
      return "the curation policy is invalid";
    case CurationErrorKind::InvalidSignals:
      return "asset curation signals are missing, duplicated, or out of range";
    case CurationErrorKind::InvalidPairEvidence:
      return "pair evidence references missing or invalid assets or scores";
  }
  // Reached only when kind holds a value outside the enumeration.
  return "the curation input is invalid";
}

}  // namespace ambrisa::curation
