/*
 * Runs a reader function over text, a parsed value or a buffered value, and turns a thrown
 * ReadFailure into a returned JsonError; nullopt means success. The target may be partly filled
 * after a failure.
 */
#include "ambrisa/json/json.hpp"
#include "text_source.hpp"
#include "value_source.hpp"

namespace ambrisa::json {
namespace detail {

std::optional<JsonError> read_text_with(std::string_view text, ReadFn fn, void* target) {
  try {
    TextSource source(text);
    fn(source, target);
    // Inside the try, so a ReadFailure thrown here is returned like the others.
    source.finish();
    return std::nullopt;
  } catch (ReadFailure& failure) {
    return std::move(failure.error);
  }
}

std::optional<JsonError> read_value_with(const nlohmann::json& value, ReadFn fn, void* target) {
  try {
    ValueSource<nlohmann::json> source(value);
    fn(source, target);
    return std::nullopt;
  } catch (ReadFailure& failure) {
    return std::move(failure.error);
  }
}

std::optional<JsonError> read_buffered_with(const nlohmann::ordered_json& value, ReadFn fn, void* target, int depth) {
  try {
    // Starting at the outer source's depth keeps buffered members from getting a fresh nesting
    // allowance.
    ValueSource<nlohmann::ordered_json> source(value, true, depth);
    fn(source, target);
    return std::nullopt;
  } catch (ReadFailure& failure) {
    return std::move(failure.error);
  }
}

}  // namespace detail

std::expected<nlohmann::json, JsonError> parse(std::string_view text) { return read_text<nlohmann::json>(text); }

}  // namespace ambrisa::json
