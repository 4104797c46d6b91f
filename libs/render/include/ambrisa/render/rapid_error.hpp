#pragma once

#include <cstdint>
#include <string>

namespace ambrisa::render {

// The error of the render engine; message() is what the desktop shows.
enum class RapidErrorKind {
  SourceUnavailable,
  InvalidDocument,
  InvalidBuild,
  InvalidParameter,
  InvalidCurve,
  InvalidMask,
  InvalidPreviewRequest,
  PreviewResourceBudgetExceeded,  // first = estimated bytes, second = budget
  Preview,                        // text
  InvalidWorkerCapacity,
  WorkerRuntimeUnavailable,
  WorkerQueueClosed,
  WorkerResponseDropped,
  PreviewSuperseded,
  Cancelled,
  StaleRevision,  // first = expected, second = actual
  InvalidPath,    // text
  Serialization,  // text
  Io,             // text
  HashEncoding,
};

struct RapidError {
  RapidErrorKind kind;
  std::string text;
  std::uint64_t first = 0;
  std::uint64_t second = 0;

  static RapidError preview(std::string text) { return {RapidErrorKind::Preview, std::move(text)}; }
  static RapidError cancelled() { return {RapidErrorKind::Cancelled, {}}; }

  std::string message() const;
};

}  // namespace ambrisa::render
