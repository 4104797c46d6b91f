#pragma once

#include <array>
#include <chrono>
#include <cmath>
#include <concepts>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "ambrisa/json/format.hpp"
#include "ambrisa/json/source.hpp"
#include "ambrisa/platform/uuid.hpp"

namespace ambrisa::json {

// Names a type for the describe(Tag<T>) and describe_enum(Tag<T>) functions
// that records and enumerations provide beside their definition (found by
// argument-dependent lookup).
template <class T>
struct Tag {};

// How one C++ type is read and written. Every codec has
//   static void read(Source&, T&);
//   static void write(std::string& out, const T&);   // straight into text
//   static nlohmann::json value(const T&);           // into an in-memory value
template <class T>
struct Codec;

template <>
struct Codec<bool> {
  static void read(Source& s, bool& out) {
    if (s.peek() != Kind::boolean) s.invalid_type("a boolean");
    out = s.take_bool();
  }
  static void write(std::string& out, bool v) { out += v ? "true" : "false"; }
  static nlohmann::json value(bool v) { return v; }
};

template <>
struct Codec<std::string> {
  static void read(Source& s, std::string& out) {
    if (s.peek() != Kind::string) s.invalid_type("a string");
    out.assign(s.take_string());
  }
  static void write(std::string& out, const std::string& v) { append_string(out, v); }
  static nlohmann::json value(const std::string& v) { return v; }
};

namespace detail {
template <class I>
constexpr std::string_view integer_name() {
  constexpr bool s = std::is_signed_v<I>;
  switch (sizeof(I)) {
    case 1: return s ? "i8" : "u8";
    case 2: return s ? "i16" : "u16";
    case 4: return s ? "i32" : "u32";
    default: return s ? "i64" : "u64";
  }
}
}  // namespace detail

// Integers: JSON integers within the width and sign; a fraction, an exponent
// or a value out of range fails.
template <std::integral I>
  requires(!std::same_as<I, bool> && !std::same_as<I, char>)
struct Codec<I> {
  static constexpr std::string_view name = detail::integer_name<I>();
  static void read(Source& s, I& out) {
    if (s.peek() != Kind::number) s.invalid_type(name);
    const Number n = s.take_number();
    switch (n.type) {
      case Number::Type::unsigned_integer:
        if (n.u > static_cast<std::uint64_t>(std::numeric_limits<I>::max())) out_of_range(s, n);
        out = static_cast<I>(n.u);
        return;
      case Number::Type::signed_integer:
        if constexpr (std::is_unsigned_v<I>) {
          out_of_range(s, n);
        } else {
          if (n.i < static_cast<std::int64_t>(std::numeric_limits<I>::min())) out_of_range(s, n);
          out = static_cast<I>(n.i);
        }
        return;
      case Number::Type::floating:
        s.fail("invalid type: " + describe_unexpected(n) + ", expected " + std::string(name));
    }
  }
  [[noreturn]] static void out_of_range(Source& s, const Number& n) {
    s.fail("invalid value: " + describe_unexpected(n) + ", expected " + std::string(name));
  }
  static void write(std::string& out, I v) { out += std::to_string(v); }
  static nlohmann::json value(I v) { return v; }
};

// How 32-bit floats are written into text: their exact value widened to 64
// bits (0.9f is 0.8999999761581421), or the shortest text that reads back as
// the same 32-bit value (0.9f is 0.9). In-memory values always hold the
// widened value. `edit` writes both widths in the edit-record forms
// (format_edit_f32, format_edit_f64) and counts the non-finite numbers it
// meets, so a writer that must not write null for them can refuse the text.
enum class F32Text : std::uint8_t { widened, shortest, edit };

namespace detail {
inline thread_local F32Text f32_text = F32Text::widened;
inline thread_local std::size_t non_finite_written = 0;
}  // namespace detail

// 32-bit floats take any JSON number, rounded to the nearest 32-bit value
// (beyond its range an infinity). Non-finite values are written as null.
template <>
struct Codec<float> {
  static void read(Source& s, float& out) {
    if (s.peek() != Kind::number) s.invalid_type("f32");
    const Number n = s.take_number();
    switch (n.type) {
      case Number::Type::unsigned_integer: out = static_cast<float>(n.u); return;
      case Number::Type::signed_integer: out = static_cast<float>(n.i); return;
      case Number::Type::floating: out = static_cast<float>(n.f); return;
    }
  }
  static void write(std::string& out, float v) {
    if (!std::isfinite(v)) {
      ++detail::non_finite_written;
      out += "null";
    } else if (detail::f32_text == F32Text::edit) {
      out += format_edit_f32(v);
    } else {
      out += detail::f32_text == F32Text::shortest ? format_f32(v) : format_f64(static_cast<double>(v));
    }
  }
  static nlohmann::json value(float v) {
    if (!std::isfinite(v)) return nullptr;
    return static_cast<double>(v);
  }
};

template <>
struct Codec<double> {
  static void read(Source& s, double& out) {
    if (s.peek() != Kind::number) s.invalid_type("f64");
    const Number n = s.take_number();
    switch (n.type) {
      case Number::Type::unsigned_integer: out = static_cast<double>(n.u); return;
      case Number::Type::signed_integer: out = static_cast<double>(n.i); return;
      case Number::Type::floating: out = n.f; return;
    }
  }
  static void write(std::string& out, double v) {
    if (!std::isfinite(v)) {
      ++detail::non_finite_written;
      out += "null";
    } else {
      out += detail::f32_text == F32Text::edit ? format_edit_f64(v) : format_f64(v);
    }
  }
  static nlohmann::json value(double v) {
    if (!std::isfinite(v)) return nullptr;
    return v;
  }
};

// UUIDs: a JSON string in one of the four text forms; written hyphenated in lower case.
template <>
struct Codec<platform::Uuid> {
  static void read(Source& s, platform::Uuid& out) {
    if (s.peek() != Kind::string) s.invalid_type("a formatted UUID string");
    auto parsed = platform::Uuid::parse(s.take_string());
    if (!parsed) s.fail("UUID parsing failed: " + parsed.error());
    out = *parsed;
  }
  static void write(std::string& out, const platform::Uuid& v) {
    out.push_back('"');
    out += v.to_string();
    out.push_back('"');
  }
  static nlohmann::json value(const platform::Uuid& v) { return v.to_string(); }
};

// Moments in UTC: RFC 3339 text, written with "Z" and the fewest of 0, 3, 6
// or 9 fraction digits that hold the value.
template <class Duration>
struct Codec<std::chrono::sys_time<Duration>> {
  using T = std::chrono::sys_time<Duration>;
  static void read(Source& s, T& out) {
    if (s.peek() != Kind::string) s.invalid_type("a formatted date and time string or a unix timestamp");
    auto parsed = parse_timestamp(s.take_string());
    if (!parsed) s.fail(parsed.error());
    out = std::chrono::floor<Duration>(*parsed);
  }
  static std::string text(const T& v) {
    return format_timestamp(std::chrono::time_point_cast<std::chrono::nanoseconds>(v));
  }
  static void write(std::string& out, const T& v) { append_string(out, text(v)); }
  static nlohmann::json value(const T& v) { return text(v); }
};

// Any JSON value, kept as it is.
template <>
struct Codec<nlohmann::json> {
  static void read(Source& s, nlohmann::json& out) { out = s.take_raw(); }
  static void write(std::string& out, const nlohmann::json& v) { append_value(out, v); }
  static nlohmann::json value(const nlohmann::json& v) { return v; }
};

// Any JSON value with its members in the order given, repeated names kept:
// read_text<nlohmann::ordered_json>(text) gives the buffered road's input.
template <>
struct Codec<nlohmann::ordered_json> {
  static void read(Source& s, nlohmann::ordered_json& out) { out = s.take_ordered(); }
  static void write(std::string& out, const nlohmann::ordered_json& v) { append_value(out, nlohmann::json(v)); }
  static nlohmann::json value(const nlohmann::ordered_json& v) { return nlohmann::json(v); }
};

// Optional values: null means none; none is written as null.
template <class T, class Inner = Codec<T>>
struct OptionalCodec {
  static void read(Source& s, std::optional<T>& out) {
    if (s.peek() == Kind::null) {
      s.take_null();
      out.reset();
      return;
    }
    T v{};
    Inner::read(s, v);
    out = std::move(v);
  }
  static void write(std::string& out, const std::optional<T>& v) {
    if (v) {
      Inner::write(out, *v);
    } else {
      out += "null";
    }
  }
  static nlohmann::json value(const std::optional<T>& v) {
    if (!v) return nullptr;
    return Inner::value(*v);
  }
};

template <class T>
struct Codec<std::optional<T>> : OptionalCodec<T> {};

// Lists: a JSON array of elements read one by one.
template <class T, class Inner = Codec<T>>
struct VectorCodec {
  static void read(Source& s, std::vector<T>& out) {
    if (s.peek() != Kind::array) s.invalid_type("a sequence");
    out.clear();
    s.begin_array();
    std::size_t index = 0;
    while (s.next_element()) {
      s.push_index(index++);
      T v{};
      Inner::read(s, v);
      out.push_back(std::move(v));
      s.pop_path();
    }
    s.end_array();
  }
  static void write(std::string& out, const std::vector<T>& v) {
    out.push_back('[');
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (i > 0) out.push_back(',');
      Inner::write(out, v[i]);
    }
    out.push_back(']');
  }
  static nlohmann::json value(const std::vector<T>& v) {
    auto out = nlohmann::json::array();
    for (const auto& element : v) out.push_back(Inner::value(element));
    return out;
  }
};

template <class T>
struct Codec<std::vector<T>> : VectorCodec<T> {};

// Fixed-length arrays: exactly N elements.
template <class T, std::size_t N>
struct Codec<std::array<T, N>> {
  static void read(Source& s, std::array<T, N>& out) {
    static const std::string expected = "an array of length " + std::to_string(N);
    if (s.peek() != Kind::array) s.invalid_type(expected);
    s.begin_array();
    for (std::size_t i = 0; i < N; ++i) {
      if (!s.next_element()) s.fail_settled("invalid length " + std::to_string(i) + ", expected " + expected);
      s.push_index(i);
      Codec<T>::read(s, out[i]);
      s.pop_path();
    }
    s.end_array();
  }
  static void write(std::string& out, const std::array<T, N>& v) {
    out.push_back('[');
    for (std::size_t i = 0; i < N; ++i) {
      if (i > 0) out.push_back(',');
      Codec<T>::write(out, v[i]);
    }
    out.push_back(']');
  }
  static nlohmann::json value(const std::array<T, N>& v) {
    auto out = nlohmann::json::array();
    for (const auto& element : v) out.push_back(Codec<T>::value(element));
    return out;
  }
};

// Pairs: an array of exactly two elements, each read by its own codec.
template <class A, class B>
struct Codec<std::pair<A, B>> {
  static void read(Source& s, std::pair<A, B>& out) {
    static constexpr std::string_view expected = "a tuple of size 2";
    if (s.peek() != Kind::array) s.invalid_type(expected);
    s.begin_array();
    if (!s.next_element()) s.fail_settled("invalid length 0, expected " + std::string(expected));
    s.push_index(0);
    Codec<A>::read(s, out.first);
    s.pop_path();
    if (!s.next_element()) s.fail_settled("invalid length 1, expected " + std::string(expected));
    s.push_index(1);
    Codec<B>::read(s, out.second);
    s.pop_path();
    s.end_array();
  }
  static void write(std::string& out, const std::pair<A, B>& v) {
    out.push_back('[');
    Codec<A>::write(out, v.first);
    out.push_back(',');
    Codec<B>::write(out, v.second);
    out.push_back(']');
  }
  static nlohmann::json value(const std::pair<A, B>& v) {
    return nlohmann::json::array({Codec<A>::value(v.first), Codec<B>::value(v.second)});
  }
};

// Maps from text keys: a JSON object; a key given twice keeps its last value.
// Written in ascending byte order of the keys.
template <class T>
struct Codec<std::map<std::string, T>> {
  static void read(Source& s, std::map<std::string, T>& out) {
    if (s.peek() != Kind::object) s.invalid_type("a map");
    out.clear();
    s.begin_object();
    while (auto key = s.next_key()) {
      std::string name(*key);
      s.enter_value();
      s.push_key(name);
      T v{};
      Codec<T>::read(s, v);
      s.pop_path();
      out.insert_or_assign(std::move(name), std::move(v));
    }
    s.end_object();
  }
  static void write(std::string& out, const std::map<std::string, T>& v) {
    out.push_back('{');
    bool first = true;
    for (const auto& [key, element] : v) {
      if (!first) out.push_back(',');
      first = false;
      append_string(out, key);
      out.push_back(':');
      Codec<T>::write(out, element);
    }
    out.push_back('}');
  }
  static nlohmann::json value(const std::map<std::string, T>& v) {
    auto out = nlohmann::json::object();
    for (const auto& [key, element] : v) out[key] = Codec<T>::value(element);
    return out;
  }
};

// Enumerations: their spellings, in declaration order.
template <class E, std::size_t N>
struct EnumDescriptor {
  std::array<E, N> values;
  std::array<std::string_view, N> names;
  // The one-key map form also takes an empty map as the key's value.
  bool empty_map_is_unit = false;

  std::string_view name_of(E v) const {
    for (std::size_t i = 0; i < N; ++i) {
      if (values[i] == v) return names[i];
    }
    return {};
  }
};

template <class E, std::size_t N>
constexpr EnumDescriptor<E, N> enumeration(const std::pair<E, std::string_view> (&items)[N]) {
  EnumDescriptor<E, N> d{};
  for (std::size_t i = 0; i < N; ++i) {
    d.values[i] = items[i].first;
    d.names[i] = items[i].second;
  }
  return d;
}

// An option of enumeration(): {"name": {}} reads like {"name": null}.
struct EmptyMapIsUnit {};
inline constexpr EmptyMapIsUnit empty_map_is_unit{};

template <class E, std::size_t N>
constexpr EnumDescriptor<E, N> enumeration(const std::pair<E, std::string_view> (&items)[N], EmptyMapIsUnit) {
  EnumDescriptor<E, N> d = enumeration(items);
  d.empty_map_is_unit = true;
  return d;
}

template <class E>
concept DescribedEnum = std::is_enum_v<E> && requires { describe_enum(Tag<E>{}); };

// Read from a string equal to one spelling, or from a one-key map whose key
// is a spelling and whose value is null; written as the spelling.
template <DescribedEnum E>
struct Codec<E> {
  static const auto& descriptor() { return describe_enum(Tag<E>{}); }
  static void read(Source& s, E& out) {
    const auto& d = descriptor();
    out = d.values[s.take_variant(d.names, d.empty_map_is_unit)];
  }
  static void write(std::string& out, E v) { append_string(out, descriptor().name_of(v)); }
  static nlohmann::json value(E v) { return std::string(descriptor().name_of(v)); }
};

}  // namespace ambrisa::json
