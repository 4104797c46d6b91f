#pragma once

// The one validation of a generative-fill request, used when the desktop
// queues the task and again when a local run's candidates are held against
// the request, so a request accepted once is judged by the same rules later;
// and GenerationError, the error of the generation tasks.
#include <cstdint>
#include <expected>
#include <string>

#include "ambrisa/editing/generation_request.hpp"

namespace ambrisa::ml {

enum class GenerationErrorKind : std::uint8_t {
  InvalidRequest,    // "invalid generation request: {}"
  TaskNotFound,      // "generation task was not found"
  TaskNotMutable,    // "generation task is not in a mutable state"
  InvalidCandidate,  // "generation candidate is invalid: {}"
  TaskCancelled,     // "generation task was cancelled"
  TaskFailed,        // "generation task failed: {}"
};

class GenerationError {
 public:
  static GenerationError invalid_request(std::string message) {
    return {GenerationErrorKind::InvalidRequest, std::move(message)};
  }
  static GenerationError task_not_found() { return {GenerationErrorKind::TaskNotFound, {}}; }
  static GenerationError task_not_mutable() { return {GenerationErrorKind::TaskNotMutable, {}}; }
  static GenerationError invalid_candidate(std::string message) {
    return {GenerationErrorKind::InvalidCandidate, std::move(message)};
  }
  static GenerationError task_cancelled() { return {GenerationErrorKind::TaskCancelled, {}}; }
  static GenerationError task_failed(std::string message) {
    return {GenerationErrorKind::TaskFailed, std::move(message)};
  }

  GenerationErrorKind kind() const { return kind_; }
  // The carried message (empty for the kinds that carry none).
  const std::string& detail() const { return detail_; }
  // The text form callers pass on, exactly as listed on GenerationErrorKind.
  std::string text() const;

 private:
  GenerationError(GenerationErrorKind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}
  GenerationErrorKind kind_;
  std::string detail_;
};

// Nothing when the request may run, or InvalidRequest with the first rule it
// breaks: the model profile, the candidate and attempt counts, the prompt
// lengths, the sampling ranges, then what the mode asks for (a mask unless
// outpainting, a prompt to replace with, canvas padding only and always for
// outpainting). Lengths count Unicode scalar values; NaN and infinities are
// out of every range.
std::expected<void, GenerationError> validate_generation_request(const editing::ZevirGenerationRequest& request);

}  // namespace ambrisa::ml
