#pragma once

#include <array>
#include <bitset>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "ambrisa/json/codec.hpp"

namespace ambrisa::json {

// A field's presence rule.
//   required:  must be given (in the object form and the array form).
//   optional:  the member is a std::optional; absent or null means none. In
//              the array form its position must still be given (null allowed)
//              unless the record lets optional fields end the array early.
//   defaulted: absent takes the field's default; the array form may end
//              before it.
enum class Presence : std::uint8_t { required, optional, defaulted };

// Whether a record skips members it does not know or refuses them.
enum class Unknown : std::uint8_t { skip, refuse };

struct RecordOptions {
  Unknown unknown = Unknown::skip;
  // Optional fields may be left out at the end of the array form (a field can
  // say otherwise for itself: Field::ends_array, Field::holds_place).
  bool optional_ends_array = false;
  // The record is one alternative of a tagged union: its messages say
  // "struct variant <name>" instead of "struct <name>".
  bool variant = false;
  // The record is read from an object only; an array is refused as a wrong type.
  bool object_only = false;
};

inline constexpr RecordOptions lenient{};
inline constexpr RecordOptions strict{Unknown::refuse, false};

// A field option: an optional member that holds none is left out when written.
struct OmitNone {};
inline constexpr OmitNone omit_none{};

template <class V>
struct DefaultValue {
  V value;
};
// The default of a field that may be absent: field("sortOrder", &R::sort, defaults_to(Sort::date)).
template <class V>
DefaultValue<std::decay_t<V>> defaults_to(V&& value) {
  return {std::forward<V>(value)};
}

namespace detail {
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
}  // namespace detail

// One descriptor line: the JSON key, the member, the presence rule, the
// default and (through C) the value codec.
// Whether an optional field may be left out at the end of the array form:
// as its record's options say, always, or never (its element must be given,
// null allowed).
enum class ArrayEnd : std::uint8_t { by_record, may_end, holds_place };

template <class R, class M, class C>
struct Field {
  using Record = R;
  using Member = M;
  using Coder = C;
  std::string_view key;
  M R::*member;
  Presence presence;
  std::optional<M> fallback;
  bool omit_when_none = false;
  // A second key that sets the same field (such as the snake_case spelling);
  // messages name the field by `key`.
  std::string_view alias{};
  ArrayEnd array_end = ArrayEnd::by_record;
  // A value the writer leaves out (an empty list, a value equal to the default).
  bool (*omit_when)(const M&) = nullptr;

  Field also(std::string_view other_key) const {
    Field copy = *this;
    copy.alias = other_key;
    return copy;
  }
  Field ends_array() const {
    Field copy = *this;
    copy.array_end = ArrayEnd::may_end;
    return copy;
  }
  Field holds_place() const {
    Field copy = *this;
    copy.array_end = ArrayEnd::holds_place;
    return copy;
  }
  // Writers leave the key out when `test` holds for its value; readers are unchanged.
  Field omit_if(bool (*test)(const M&)) const {
    Field copy = *this;
    copy.omit_when = test;
    return copy;
  }
  bool matches(std::string_view k) const { return k == key || (!alias.empty() && k == alias); }
  // Whether the array form may end before this field.
  bool may_end_array(const RecordOptions& options) const {
    switch (presence) {
      case Presence::required: return false;
      case Presence::defaulted: return array_end != ArrayEnd::holds_place;
      case Presence::optional:
        if (array_end == ArrayEnd::by_record) return options.optional_ends_array;
        return array_end == ArrayEnd::may_end;
    }
    return false;
  }

  bool omitted(const M& v) const {
    if (omit_when != nullptr && omit_when(v)) return true;
    if constexpr (detail::IsOptional<M>::value) {
      return omit_when_none && !v.has_value();
    } else {
      return false;
    }
  }
  // The same field, left out when it holds none.
  Field omit_none() const
    requires detail::IsOptional<M>::value
  {
    Field copy = *this;
    copy.omit_when_none = true;
    return copy;
  }
};

template <class R, class M>
Field<R, M, Codec<M>> field(std::string_view key, M R::*member) {
  return {key, member, detail::IsOptional<M>::value ? Presence::optional : Presence::required, std::nullopt};
}

template <class R, class M, class V>
Field<R, M, Codec<M>> field(std::string_view key, M R::*member, DefaultValue<V> fallback) {
  return {key, member, Presence::defaulted, M(std::move(fallback.value))};
}

template <class R, class M>
Field<R, M, Codec<M>> field(std::string_view key, M R::*member, OmitNone) {
  static_assert(detail::IsOptional<M>::value, "only optional members can be left out");
  return {key, member, Presence::optional, std::nullopt, true};
}

// A field with its own codec (for example WidenedF32, or a list of one).
template <class C, class R, class M>
Field<R, M, C> field_with(std::string_view key, M R::*member) {
  return {key, member, detail::IsOptional<M>::value ? Presence::optional : Presence::required, std::nullopt};
}

template <class C, class R, class M, class V>
Field<R, M, C> field_with(std::string_view key, M R::*member, DefaultValue<V> fallback) {
  return {key, member, Presence::defaulted, M(std::move(fallback.value))};
}

// A record: its name (used in messages), its options and its fields in declared order.
template <class R, class... F>
class RecordDescriptor {
 public:
  static constexpr std::size_t count = sizeof...(F);

  RecordDescriptor(std::string_view name, RecordOptions options, F... fields)
      : name_(name), options_(options), fields_(std::move(fields)...) {
    std::size_t i = 0;
    std::apply([&](const auto&... f) { ((keys_[i++] = f.key), ...); }, fields_);
    i = 0;
    std::apply([&](const auto&... f) { ((aliases_[i++] = f.alias), ...); }, fields_);
    expected_struct_ = (options.variant ? "struct variant " : "struct ") + std::string(name);
    expected_length_ = expected_struct_ + " with " + std::to_string(count) + (count == 1 ? " element" : " elements");
  }

  std::string_view name() const { return name_; }
  const std::array<std::string_view, count>& keys() const { return keys_; }

  void read(Source& s, R& out) const {
    switch (s.peek()) {
      case Kind::object: read_object(s, out); return;
      case Kind::array:
        if (options_.object_only) s.invalid_type(expected_struct_);
        read_array(s, out);
        return;
      default: s.invalid_type(expected_struct_);
    }
  }

  void write(std::string& out, const R& v) const {
    out.push_back('{');
    write_members(out, v, true);
    out.push_back('}');
  }

  // The members without braces, a comma first unless `first`.
  void write_members(std::string& out, const R& v, bool first) const {
    std::apply(
        [&](const auto&... f) {
          (
              [&] {
                if (f.omitted(v.*(f.member))) return;
                if (!first) out.push_back(',');
                first = false;
                append_string(out, f.key);
                out.push_back(':');
                std::remove_cvref_t<decltype(f)>::Coder::write(out, v.*(f.member));
              }(),
              ...);
        },
        fields_);
  }

  nlohmann::json value(const R& v) const {
    auto out = nlohmann::json::object();
    std::apply(
        [&](const auto&... f) {
          ((f.omitted(v.*(f.member))
                ? void()
                : void(out[std::string(f.key)] = std::remove_cvref_t<decltype(f)>::Coder::value(v.*(f.member)))),
           ...);
        },
        fields_);
    return out;
  }

 private:
  std::size_t find(std::string_view key) const {
    for (std::size_t i = 0; i < count; ++i) {
      if (keys_[i] == key || (!aliases_[i].empty() && aliases_[i] == key)) return i;
    }
    return count;
  }

  template <std::size_t I = 0>
  void read_field(std::size_t index, Source& s, R& out) const {
    if constexpr (I < count) {
      if (index == I) {
        const auto& f = std::get<I>(fields_);
        s.push_key(f.key);
        std::remove_cvref_t<decltype(f)>::Coder::read(s, out.*(f.member));
        s.pop_path();
        return;
      }
      read_field<I + 1>(index, s, out);
    }
  }

  void read_object(Source& s, R& out) const {
    s.begin_object();
    std::bitset<count == 0 ? 1 : count> seen;
    while (auto key = s.next_key()) {
      const std::size_t index = find(*key);
      if (index == count) {
        if (options_.unknown == Unknown::refuse) s.fail_settled(unknown_field(*key, keys_));
        s.enter_value();
        s.skip_value();
        continue;
      }
      if (seen[index]) s.fail_settled("duplicate field `" + std::string(keys_[index]) + "`");
      seen[index] = true;
      s.enter_value();
      read_field(index, s, out);
    }
    // Fields not given: the first required one in declared order fails.
    std::apply(
        [&](const auto&... f) {
          std::size_t i = 0;
          (
              [&] {
                if (!seen[i]) {
                  if (f.presence == Presence::required) s.fail_settled("missing field `" + std::string(f.key) + "`");
                  absent(f, out);
                }
                ++i;
              }(),
              ...);
        },
        fields_);
    s.end_object();
  }

  void read_array(Source& s, R& out) const {
    s.begin_array();
    bool ended = false;
    std::apply(
        [&](const auto&... f) {
          std::size_t i = 0;
          (
              [&] {
                if (!ended && !s.next_element()) ended = true;
                if (ended) {
                  if (!f.may_end_array(options_)) s.fail_settled("invalid length " + std::to_string(i) + ", expected " + expected_length_);
                  absent(f, out);
                } else {
                  s.push_index(i);
                  std::remove_cvref_t<decltype(f)>::Coder::read(s, out.*(f.member));
                  s.pop_path();
                }
                ++i;
              }(),
              ...);
        },
        fields_);
    s.end_array();
  }

  template <class Fd>
  static void absent(const Fd& f, R& out) {
    if (f.presence == Presence::defaulted) {
      out.*(f.member) = *f.fallback;
    } else if constexpr (detail::IsOptional<typename Fd::Member>::value) {
      (out.*(f.member)).reset();
    }
  }

  std::string_view name_;
  RecordOptions options_;
  std::tuple<F...> fields_;
  std::array<std::string_view, count> keys_{};
  std::array<std::string_view, count> aliases_{};
  std::string expected_struct_;
  std::string expected_length_;
};

// Describes a record R: record<R>("WorkerClaimRequest", strict, field(...), ...).
template <class R, class... F>
RecordDescriptor<R, F...> record(std::string_view name, RecordOptions options, F... fields) {
  return RecordDescriptor<R, F...>(name, options, std::move(fields)...);
}

template <class R>
concept DescribedRecord = requires { describe(Tag<R>{}); };

template <DescribedRecord R>
  requires(!std::is_enum_v<R>)
struct Codec<R> {
  static const auto& descriptor() { return describe(Tag<R>{}); }
  static void read(Source& s, R& out) { descriptor().read(s, out); }
  static void write(std::string& out, const R& v) { descriptor().write(out, v); }
  // The members without braces, a comma first unless `first` (for unions that write their tag beside them).
  static void write_members(std::string& out, const R& v, bool first) { descriptor().write_members(out, v, first); }
  static nlohmann::json value(const R& v) { return descriptor().value(v); }
};

}  // namespace ambrisa::json
