#pragma once
// The conversions that turn a missing value, a text error or a GPU pass error
// into the render's refusal, so every stage words them the same way.
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "ambrisa/gpu/error.hpp"
#include "ambrisa/render/rapid_error.hpp"

namespace ambrisa::render {

// The value, or a Preview refusal with `text` when it is absent (a model not
// installed, a content path not filled in, a RAW setting not retained).
template <class T>
std::expected<T, RapidError> require_or_preview_error(std::optional<T> value, std::string_view text) {
  if (!value) return std::unexpected(RapidError::preview(std::string(text)));
  return std::move(*value);
}

// The value, or a Preview refusal whose cause is the step's own text.
template <class T>
std::expected<T, RapidError> text_error_to_preview(std::expected<T, std::string> result) {
  if (!result) return std::unexpected(RapidError::preview(std::move(result.error())));
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*result);
  }
}

// A GPU pass error as the render reports it: its own kind for a cancelled
// pass, else a Preview refusal with the device's sentence.
inline RapidError rapid_error_of(const gpu::GpuPreviewError& error) {
  if (error.kind == gpu::GpuErrorKind::Cancelled) return RapidError::cancelled();
  return RapidError::preview(error.message());
}

}  // namespace ambrisa::render
