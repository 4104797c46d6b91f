#pragma once

#include <string>

namespace ambrisa::tessit {

// The job runner's error, returned by a lane and by the OCR job runner. The
// wrapping kinds (Database, Json) render exactly as the wrapped error.
struct WorkerJobError {
  enum class Kind { Database, LeaseLost, UnexpectedState, Dispatch, Json };

  Kind kind;
  std::string detail;  // the wrapped error's text, the job id, or the dispatch failure

  std::string message() const {
    switch (kind) {
      case Kind::Database:
      case Kind::Json: return detail;
      case Kind::LeaseLost: return "job lease was lost while recording failure for " + detail;
      case Kind::UnexpectedState: return "failed job transitioned to an unexpected state";
      case Kind::Dispatch: return "worker dispatch failed: " + detail;
    }
    return detail;
  }
};

}  // namespace ambrisa::tessit
