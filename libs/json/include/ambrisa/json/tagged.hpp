#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "ambrisa/json/record.hpp"

namespace ambrisa::json {

namespace detail {
std::optional<JsonError> read_buffered_with(const nlohmann::ordered_json& value, void (*fn)(Source&, void*),
                                            void* target, int depth);

// A variant's tag: a string spelling one of `names`, or (when `integers`)
// the variant's index as a non-negative integer.
inline std::size_t read_variant_tag(Source& s, std::span<const std::string_view> names, bool integers) {
  if (integers && s.peek() == Kind::number) {
    const Number n = s.take_number();
    if (n.type != Number::Type::unsigned_integer) {
      s.fail("invalid type: " + describe_unexpected(n) + ", expected variant identifier");
    }
    if (n.u >= names.size()) {
      s.fail("invalid value: " + describe_unexpected(n) + ", expected variant index 0 <= i < " +
             std::to_string(names.size()));
    }
    return static_cast<std::size_t>(n.u);
  }
  if (s.peek() != Kind::string) s.invalid_type("variant identifier");
  const std::string_view name = s.take_string();
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == name) return i;
  }
  s.fail(unknown_variant(name, names));
}

// Reads alternative `tag` of V from a value set aside, at the source's nesting.
template <class V, std::size_t I = 0>
void read_buffered_alternative(std::size_t tag, const nlohmann::ordered_json& rest, Source& s, V& out) {
  if constexpr (I < std::variant_size_v<V>) {
    if (tag != I) return read_buffered_alternative<V, I + 1>(tag, rest, s, out);
    using A = std::variant_alternative_t<I, V>;
    A alt{};
    auto error = read_buffered_with(
        rest, [](Source& inner, void* target) { Codec<A>::read(inner, *static_cast<A*>(target)); }, &alt,
        s.nesting());
    if (error) s.fail_settled(std::move(error->message));
    out = std::move(alt);
  }
}

// Reads alternative `tag` of V straight from the source.
template <class V, std::size_t I = 0>
void read_alternative_here(std::size_t tag, Source& s, V& out) {
  if constexpr (I < std::variant_size_v<V>) {
    if (tag != I) return read_alternative_here<V, I + 1>(tag, s, out);
    using A = std::variant_alternative_t<I, V>;
    A alt{};
    Codec<A>::read(s, alt);
    out = std::move(alt);
  }
}
}  // namespace detail

// How a tagged union's tag may be written.
enum class TagValues : std::uint8_t {
  names,            // a string spelling the alternative
  names_or_index,   // that, or the alternative's index as a non-negative integer
};

// A union whose JSON form is one object holding a tag member (such as
// "type" or "kind") whose value names the alternative, beside the
// alternative's own members. Each alternative of V (a std::variant) is a
// described record without the tag; `names` spells the alternatives in order.
//
// Reading sets the other members aside (in their order, repeats kept), then
// reads the alternative from them: an array form takes the tag first.
// Failures: "missing field `type`", "duplicate field `type`", "unknown
// variant `x`, expected ...", and "invalid type: ..., expected internally
// tagged enum <Name>" for a value that is neither an object nor an array.
// A failure inside the alternative is reported at the end of the object.
// Writing puts the tag first, then the alternative's members in declared order.
template <class V, std::size_t N>
class TaggedDescriptor {
 public:
  static_assert(std::variant_size_v<V> == N, "one name per alternative");

  TaggedDescriptor(std::string_view name, std::string_view tag_key, std::array<std::string_view, N> names,
                   TagValues tag_values = TagValues::names)
      : tag_key_(tag_key),
        names_(names),
        expected_("internally tagged enum " + std::string(name)),
        integer_tags_(tag_values == TagValues::names_or_index) {}

  std::span<const std::string_view> names() const { return names_; }

  void read(Source& s, V& out) const {
    std::size_t tag = N;
    nlohmann::ordered_json rest;
    switch (s.peek()) {
      case Kind::object: {
        rest = nlohmann::ordered_json::object();
        auto& members = static_cast<nlohmann::ordered_json::object_t::Container&>(
            *rest.get_ptr<nlohmann::ordered_json::object_t*>());
        s.begin_object();
        while (auto key = s.next_key()) {
          if (*key == tag_key_) {
            if (tag != N) s.fail_settled("duplicate field `" + std::string(tag_key_) + "`");
            s.enter_value();
            s.push_key(tag_key_);
            tag = read_tag(s);
            s.pop_path();
            continue;
          }
          std::string name(*key);
          s.enter_value();
          members.emplace_back(std::move(name), s.take_ordered());
        }
        if (tag == N) s.fail_settled("missing field `" + std::string(tag_key_) + "`");
        s.end_object();
        break;
      }
      case Kind::array: {
        rest = nlohmann::ordered_json::array();
        s.begin_array();
        if (!s.next_element()) s.fail_settled("missing field `" + std::string(tag_key_) + "`");
        s.push_index(0);
        tag = read_tag(s);
        s.pop_path();
        while (s.next_element()) rest.push_back(s.take_ordered());
        s.end_array();
        break;
      }
      default:
        s.invalid_type(expected_);
    }
    detail::read_buffered_alternative(tag, rest, s, out);
  }

  void write(std::string& out, const V& v) const {
    out.push_back('{');
    append_string(out, tag_key_);
    out.push_back(':');
    append_string(out, names_[v.index()]);
    std::visit([&](const auto& alt) { Codec<std::remove_cvref_t<decltype(alt)>>::write_members(out, alt, false); }, v);
    out.push_back('}');
  }

  nlohmann::json value(const V& v) const {
    nlohmann::json out = std::visit([](const auto& alt) { return Codec<std::remove_cvref_t<decltype(alt)>>::value(alt); }, v);
    out[std::string(tag_key_)] = std::string(names_[v.index()]);
    return out;
  }

 private:
  std::size_t read_tag(Source& s) const { return detail::read_variant_tag(s, names_, integer_tags_); }

  std::string_view tag_key_;
  std::array<std::string_view, N> names_;
  std::string expected_;
  bool integer_tags_;
};

// A union whose JSON form is an object with the tag under one key and the
// alternative's content under another ({"kind": "box", "value": [0, 0, 1, 1]}),
// or the array [tag, content]. Each alternative of V is read by its own codec.
//
// Object form: other keys are skipped; the tag takes the enumeration forms (a
// string, or a one-key map whose value is null or an empty map); content met
// before the tag is set aside and read once the tag is known. Failures:
// "duplicate field `kind`" / "`value`", "missing field `kind`", then
// "missing field `value`". Array form: the tag is a string or the
// alternative's index; fewer than two elements fail with "invalid length n,
// expected adjacently tagged enum <Name>". Any other value: "invalid type:
// ..., expected adjacently tagged enum <Name>".
template <class V, std::size_t N>
class AdjacentDescriptor {
 public:
  static_assert(std::variant_size_v<V> == N, "one name per alternative");

  AdjacentDescriptor(std::string_view name, std::string_view tag_key, std::string_view content_key,
                     std::array<std::string_view, N> names)
      : tag_key_(tag_key),
        content_key_(content_key),
        names_(names),
        expected_("adjacently tagged enum " + std::string(name)) {}

  void read(Source& s, V& out) const {
    switch (s.peek()) {
      case Kind::object: read_object(s, out); return;
      case Kind::array: read_array(s, out); return;
      default: s.invalid_type(expected_);
    }
  }

  void write(std::string& out, const V& v) const {
    out.push_back('{');
    append_string(out, tag_key_);
    out.push_back(':');
    append_string(out, names_[v.index()]);
    out.push_back(',');
    append_string(out, content_key_);
    out.push_back(':');
    std::visit([&](const auto& alt) { Codec<std::remove_cvref_t<decltype(alt)>>::write(out, alt); }, v);
    out.push_back('}');
  }

  nlohmann::json value(const V& v) const {
    nlohmann::json out = nlohmann::json::object();
    out[std::string(tag_key_)] = std::string(names_[v.index()]);
    out[std::string(content_key_)] =
        std::visit([](const auto& alt) { return Codec<std::remove_cvref_t<decltype(alt)>>::value(alt); }, v);
    return out;
  }

 private:
  void read_object(Source& s, V& out) const {
    std::size_t tag = N;
    bool content_seen = false;
    std::optional<nlohmann::ordered_json> held;
    s.begin_object();
    while (auto key = s.next_key()) {
      if (*key == tag_key_) {
        if (tag != N) s.fail_settled("duplicate field `" + std::string(tag_key_) + "`");
        s.enter_value();
        s.push_key(tag_key_);
        tag = s.take_variant(names_, true);
        s.pop_path();
        if (held) {
          detail::read_buffered_alternative(tag, *held, s, out);
          held.reset();
        }
        continue;
      }
      if (*key == content_key_) {
        if (content_seen) s.fail_settled("duplicate field `" + std::string(content_key_) + "`");
        content_seen = true;
        s.enter_value();
        if (tag == N) {
          held = s.take_ordered();
        } else {
          s.push_key(content_key_);
          detail::read_alternative_here(tag, s, out);
          s.pop_path();
        }
        continue;
      }
      s.enter_value();
      s.skip_value();
    }
    if (tag == N) s.fail_settled("missing field `" + std::string(tag_key_) + "`");
    if (!content_seen) s.fail_settled("missing field `" + std::string(content_key_) + "`");
    s.end_object();
  }

  void read_array(Source& s, V& out) const {
    s.begin_array();
    if (!s.next_element()) s.fail_settled("invalid length 0, expected " + expected_);
    s.push_index(0);
    const std::size_t tag = detail::read_variant_tag(s, names_, true);
    s.pop_path();
    if (!s.next_element()) s.fail_settled("invalid length 1, expected " + expected_);
    s.push_index(1);
    detail::read_alternative_here(tag, s, out);
    s.pop_path();
    s.end_array();
  }

  std::string_view tag_key_;
  std::string_view content_key_;
  std::array<std::string_view, N> names_;
  std::string expected_;
};

namespace detail {
template <std::size_t N>
std::array<std::string_view, N> spell(const std::string_view (&names)[N]) {
  std::array<std::string_view, N> spelled{};
  for (std::size_t i = 0; i < N; ++i) spelled[i] = names[i];
  return spelled;
}
}  // namespace detail

// Describes a tagged union: tagged<ProviderConfig>("ProviderConfig", "type", {"filesystem", "webdav"}).
template <class V, std::size_t N>
TaggedDescriptor<V, N> tagged(std::string_view name, std::string_view tag_key, const std::string_view (&names)[N],
                              TagValues tag_values = TagValues::names) {
  return TaggedDescriptor<V, N>(name, tag_key, detail::spell(names), tag_values);
}

// Describes an adjacently tagged union: adjacent<Prompt>("Prompt", "kind", "value", {"point", "box"}).
template <class V, std::size_t N>
AdjacentDescriptor<V, N> adjacent(std::string_view name, std::string_view tag_key, std::string_view content_key,
                                  const std::string_view (&names)[N]) {
  return AdjacentDescriptor<V, N>(name, tag_key, content_key, detail::spell(names));
}

template <class V>
concept DescribedTagged = requires { describe_tagged(Tag<V>{}); };

template <DescribedTagged V>
struct Codec<V> {
  static const auto& descriptor() { return describe_tagged(Tag<V>{}); }
  static void read(Source& s, V& out) { descriptor().read(s, out); }
  static void write(std::string& out, const V& v) { descriptor().write(out, v); }
  static nlohmann::json value(const V& v) { return descriptor().value(v); }
};

}  // namespace ambrisa::json
