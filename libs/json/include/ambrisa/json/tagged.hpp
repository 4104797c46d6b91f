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
                                            void* target);
}  // namespace detail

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

  TaggedDescriptor(std::string_view name, std::string_view tag_key, std::array<std::string_view, N> names)
      : tag_key_(tag_key), names_(names), expected_("internally tagged enum " + std::string(name)) {}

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
    read_alternative(tag, rest, s, out);
  }

  void write(std::string& out, const V& v) const {
    out.push_back('{');
    append_string(out, tag_key_);
    out.push_back(':');
    append_string(out, names_[v.index()]);
    std::visit([&](const auto& alt) { Codec<std::remove_cvref_t<decltype(alt)>>::descriptor().write_members(out, alt, false); },
               v);
    out.push_back('}');
  }

  nlohmann::json value(const V& v) const {
    nlohmann::json out = std::visit([](const auto& alt) { return Codec<std::remove_cvref_t<decltype(alt)>>::value(alt); }, v);
    out[std::string(tag_key_)] = std::string(names_[v.index()]);
    return out;
  }

 private:
  std::size_t read_tag(Source& s) const {
    if (s.peek() != Kind::string) s.invalid_type("variant identifier");
    const std::string_view name = s.take_string();
    for (std::size_t i = 0; i < N; ++i) {
      if (names_[i] == name) return i;
    }
    s.fail(unknown_variant(name, names_));
  }

  template <std::size_t I = 0>
  void read_alternative(std::size_t tag, const nlohmann::ordered_json& rest, Source& s, V& out) const {
    if constexpr (I < N) {
      if (tag != I) return read_alternative<I + 1>(tag, rest, s, out);
      using A = std::variant_alternative_t<I, V>;
      A alt{};
      auto error = detail::read_buffered_with(
          rest, [](Source& inner, void* target) { Codec<A>::read(inner, *static_cast<A*>(target)); }, &alt);
      if (error) s.fail_settled(std::move(error->message));
      out = std::move(alt);
    }
  }

  std::string_view tag_key_;
  std::array<std::string_view, N> names_;
  std::string expected_;
};

// Describes a tagged union: tagged<ProviderConfig>("ProviderConfig", "type", {"filesystem", "webdav"}).
template <class V, std::size_t N>
TaggedDescriptor<V, N> tagged(std::string_view name, std::string_view tag_key, const std::string_view (&names)[N]) {
  std::array<std::string_view, N> spelled{};
  for (std::size_t i = 0; i < N; ++i) spelled[i] = names[i];
  return TaggedDescriptor<V, N>(name, tag_key, spelled);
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
