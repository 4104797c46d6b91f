#pragma once

#include <string_view>

namespace ambrisa::curation {

enum class CurationErrorKind {
  InvalidPolicy,
  InvalidSignals,
  InvalidPairEvidence,
};

// The failure of a grouping or a recommendation; nothing is produced with it.
struct CurationError {
  CurationErrorKind kind;

  std::string_view message() const;

  friend bool operator==(const CurationError&, const CurationError&) = default;
};

}  // namespace ambrisa::curation
