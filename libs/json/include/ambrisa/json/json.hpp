#pragma once

// Records read from and written to JSON by their descriptors.
//
//   struct Claim { platform::Uuid worker_id; std::optional<std::uint16_t> lease_seconds; };
//   inline const auto& describe(json::Tag<Claim>) {
//     static const auto d = json::record<Claim>("WorkerClaimRequest", json::strict,
//         json::field("workerId", &Claim::worker_id),
//         json::field("leaseSeconds", &Claim::lease_seconds));
//     return d;
//   }
//   auto claim = json::read_text<Claim>(body);      // request text
//   auto again = json::read_value<Claim>(stored);   // a stored value
//   std::string text = json::write_text(*claim);    // declared order
//   nlohmann::json value = json::write_value(*claim);  // ascending byte order of names

#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "ambrisa/json/codec.hpp"
#include "ambrisa/json/error.hpp"
#include "ambrisa/json/format.hpp"
#include "ambrisa/json/record.hpp"
#include "ambrisa/json/source.hpp"
#include "ambrisa/json/tagged.hpp"

namespace ambrisa::json {

namespace detail {
using ReadFn = void (*)(Source&, void*);
// Run `fn` over a source for the text (then refuse anything but white space
// after the value) or for the value; the error when reading failed.
std::optional<JsonError> read_text_with(std::string_view text, ReadFn fn, void* target);
std::optional<JsonError> read_value_with(const nlohmann::json& value, ReadFn fn, void* target);
std::optional<JsonError> read_buffered_with(const nlohmann::ordered_json& value, ReadFn fn, void* target,
                                            int depth = 0);

template <class T>
void read_into(Source& s, void* target) {
  Codec<T>::read(s, *static_cast<T*>(target));
}
}  // namespace detail

// Reads a T from request text: the whole text must be one JSON value,
// surrounded by white space only.
template <class T>
std::expected<T, JsonError> read_text(std::string_view text) {
  T out{};
  if (auto error = detail::read_text_with(text, &detail::read_into<T>, &out)) return std::unexpected(std::move(*error));
  return out;
}

// Reads a T from an already parsed (stored) value; same words, no position.
template <class T>
std::expected<T, JsonError> read_value(const nlohmann::json& value) {
  T out{};
  if (auto error = detail::read_value_with(value, &detail::read_into<T>, &out)) return std::unexpected(std::move(*error));
  return out;
}

// Reads a T from a value whose members keep their order and repeats (members
// set aside by an outer reader); same words as read_value, no position.
template <class T>
std::expected<T, JsonError> read_buffered(const nlohmann::ordered_json& value) {
  T out{};
  if (auto error = detail::read_buffered_with(value, &detail::read_into<T>, &out)) {
    return std::unexpected(std::move(*error));
  }
  return out;
}

// Appends compact text with the record's members in declared order.
template <class T>
void append_text(std::string& out, const T& value, F32Text f32 = F32Text::widened) {
  const F32Text saved = detail::f32_text;
  detail::f32_text = f32;
  Codec<T>::write(out, value);
  detail::f32_text = saved;
}

template <class T>
std::string write_text(const T& value, F32Text f32 = F32Text::widened) {
  std::string out;
  append_text(out, value, f32);
  return out;
}

// An in-memory value; its text (to_text) lists members in ascending byte order.
template <class T>
nlohmann::json write_value(const T& value) {
  return Codec<T>::value(value);
}

// Parses any JSON text into a value (same syntax rules and messages as read_text).
std::expected<nlohmann::json, JsonError> parse(std::string_view text);

}  // namespace ambrisa::json
