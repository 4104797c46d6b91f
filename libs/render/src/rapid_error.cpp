/*
 * Turns a render error into one sentence of plain English. The error's kind picks the sentence,
 * and some kinds also weave in the two numbers or the free text that the error carries. What those
 * fields mean depends on the kind, so code that builds an error has to fill them the way its
 * sentence reads them.
 */
#include "ambrisa/render/rapid_error.hpp"

namespace ambrisa::render {

std::string RapidError::message() const {
  switch (kind) {
    case RapidErrorKind::SourceUnavailable: return "rapid source is unavailable or changed";
    case RapidErrorKind::InvalidDocument: return "rapid document is invalid";
    case RapidErrorKind::InvalidBuild: return "rapid build is invalid";
    case RapidErrorKind::InvalidParameter: return "rapid parameter is invalid";
    case RapidErrorKind::InvalidCurve: return "rapid curve is invalid";
    case RapidErrorKind::InvalidMask: return "rapid mask is invalid";
    case RapidErrorKind::InvalidPreviewRequest: return "rapid preview request is invalid";
    // Here first is the estimate and second the budget: 300 and 200 read as an estimate of 300
    // bytes against a 200 byte budget.
    case RapidErrorKind::PreviewResourceBudgetExceeded:
      return "rapid preview resource estimate " + std::to_string(first) + " bytes exceeds the " +
             std::to_string(second) + " byte budget";
    case RapidErrorKind::Preview: return "rapid preview failed: " + text;
    case RapidErrorKind::InvalidWorkerCapacity: return "rapid worker capacity must be greater than zero";
    case RapidErrorKind::WorkerRuntimeUnavailable:
      return "rapid preview worker requires an active asynchronous runtime";
    case RapidErrorKind::WorkerQueueClosed: return "rapid preview queue is closed";
    case RapidErrorKind::WorkerResponseDropped: return "rapid preview response was dropped";
    case RapidErrorKind::PreviewSuperseded: return "rapid preview was superseded by a newer slider request";
    case RapidErrorKind::Cancelled: return "rapid operation was cancelled";
    // The same two numbers now hold the expected revision and then the one received; swapped, the
    // message would blame the wrong side.
    case RapidErrorKind::StaleRevision:
      return "rapid revision is stale: expected " + std::to_string(first) + ", got " + std::to_string(second);
    case RapidErrorKind::InvalidPath: return "rapid path is invalid: " + text;
    case RapidErrorKind::Serialization: return "rapid serialization failed: " + text;
    case RapidErrorKind::Io: return "rapid I/O failed: " + text;
    case RapidErrorKind::HashEncoding: return "rapid hash encoding is invalid";
  }
  // Reached only when kind holds a value that no case above names.
  return "rapid render failed";
}

}  // namespace ambrisa::render
