/*
 * Walks an already parsed tree through the same calls as the text reader. current_ points at the
 * value to be read next; next_element() and next_key() move it to a child, while frames_ keeps
 * each open container and how far it has been read. The take methods consume nothing, so skipping
 * a value needs no work. depth_ enforces the nesting limit, and errors carry neither position nor
 * path.
 */
#include "value_source.hpp"

namespace ambrisa::json::detail {

template <class J>
Kind ValueSource<J>::peek() {
  using T = nlohmann::detail::value_t;
  switch (current_->type()) {
    case T::null:
    // Discarded and binary values have no JSON counterpart and are passed off as null.
    case T::discarded:
    case T::binary:
      return Kind::null;
    case T::boolean: return Kind::boolean;
    case T::number_integer:
    case T::number_unsigned:
    case T::number_float:
      return Kind::number;
    case T::string: return Kind::string;
    case T::array: return Kind::array;
    case T::object: return Kind::object;
  }
  return Kind::null;
}

template <class J>
Number ValueSource<J>::take_number() {
  using T = nlohmann::detail::value_t;
  Number n;
  if (current_->type() == T::number_float) {
    n.type = Number::Type::floating;
    n.f = current_->template get<double>();
  } else if (current_->type() == T::number_unsigned) {
    n.type = Number::Type::unsigned_integer;
    n.u = current_->template get<std::uint64_t>();
  } else {
    const auto i = current_->template get<std::int64_t>();
    // A stored signed integer that is not negative is handed out as unsigned, the form the text
    // reader gives to the same digits, so codecs see one representation for 5 however it was
    // stored.
    if (i >= 0) {
      n.type = Number::Type::unsigned_integer;
      n.u = static_cast<std::uint64_t>(i);
    } else {
      n.type = Number::Type::signed_integer;
      n.i = i;
    }
  }
  return n;
}

namespace {
// Shared by the reading methods and copy_tree(). It throws a syntax error, not a data error, so
// that deep nesting is classed as it is in text.
void check_nesting(int depth) {
  if (depth > max_nesting) {
    JsonError error;
    error.kind = ErrorKind::syntax;
    error.message = "recursion limit exceeded";
    throw ReadFailure{std::move(error)};
  }
}
}  // namespace

template <class J>
void ValueSource<J>::enter_nesting() { check_nesting(++depth_); }

// Rebuilds the tree in the Out type, whose object storage may differ from J's. The depth travels
// as an argument, so depth_ is untouched and needs no restoring when a copy fails midway.
template <class J>
template <class Out>
Out ValueSource<J>::copy_tree(const J& value, int depth) {
  if (value.is_array()) {
    check_nesting(depth + 1);
    Out out = Out::array();
    for (const auto& element : value) out.push_back(copy_tree<Out>(element, depth + 1));
    return out;
  }
  if (value.is_object()) {
    check_nesting(depth + 1);
    Out out = Out::object();
    for (auto it = value.begin(); it != value.end(); ++it) {
      if constexpr (std::is_same_v<Out, nlohmann::ordered_json>) {
        // Keeps every member in the order given, a repeated name included.
        auto& members =
            static_cast<typename Out::object_t::Container&>(*out.template get_ptr<typename Out::object_t*>());
        members.emplace_back(it.key(), copy_tree<Out>(it.value(), depth + 1));
      } else {
        // Assignment by name lets the last of several equal names win when the source holds
        // duplicates.
        out[it.key()] = copy_tree<Out>(it.value(), depth + 1);
      }
    }
    return out;
  }
  return Out(value);
}

// current_ must be an array. The frame remembers it because current_ moves on to the elements.
template <class J>
void ValueSource<J>::begin_array() {
  enter_nesting();
  frames_.push_back({current_, 0, {}});
}

template <class J>
bool ValueSource<J>::next_element() {
  auto& frame = frames_.back();
  if (frame.index >= frame.container->size()) return false;
  current_ = &(*frame.container)[frame.index++];
  return true;
}

// Finds out whether the reader stopped before the end, which happens when a fixed-length target is
// shorter than the array. frame.index is then the number of elements taken: three stored and one
// taken gives "invalid length 3, expected 1 element in sequence" in buffered mode.
template <class J>
void ValueSource<J>::end_array() {
  const auto& frame = frames_.back();
  if (frame.index < frame.container->size()) {
    if (buffered_) {
      fail("invalid length " + std::to_string(frame.container->size()) + ", expected " + std::to_string(frame.index) +
           (frame.index == 1 ? " element in sequence" : " elements in sequence"));
    }
    fail("invalid length " + std::to_string(frame.container->size()) + ", expected fewer elements in array");
  }
  frames_.pop_back();
  --depth_;
}

template <class J>
void ValueSource<J>::begin_object() {
  enter_nesting();
  frames_.push_back({current_, 0, current_->begin()});
}

// Points current_ at the member's value straight away, which is why enter_value() has nothing to
// do here. The key is a view of the string held in the tree, so it stays valid while later members
// are read, provided the tree lives on unchanged.
template <class J>
std::optional<std::string_view> ValueSource<J>::next_key() {
  auto& frame = frames_.back();
  if (frame.member == frame.container->end()) return std::nullopt;
  current_ = &frame.member.value();
  std::string_view key = frame.member.key();
  ++frame.member;
  return key;
}

template <class J>
std::size_t ValueSource<J>::take_variant(std::span<const std::string_view> names, bool empty_map_is_unit) {
  auto lookup = [&](std::string_view name) -> std::size_t {
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (names[i] == name) return i;
    }
    fail(unknown_variant(name, names));
  };
  if (current_->is_string()) return lookup(current_->template get_ref<const std::string&>());
  if (!current_->is_object()) invalid_type("string or map");
  // Refuses the empty map as well as several members, so begin() below has a member to point at.
  if (current_->size() != 1) fail("invalid value: map, expected map with a single key");
  const auto member = current_->begin();
  const std::size_t index = lookup(member.key());
  const bool unit = member.value().is_null() || (empty_map_is_unit && member.value().is_object() && member.value().empty());
  if (!unit) {
    // Moves to the inner value so that the message describes it and not the map: `{"red":false}`
    // reports "boolean `false`, expected unit".
    current_ = &member.value();
    invalid_type("unit");
  }
  return index;
}

template <class J>
std::string ValueSource<J>::describe(const J& value) {
  using T = nlohmann::detail::value_t;
  switch (value.type()) {
    case T::boolean: return value.template get<bool>() ? "boolean `true`" : "boolean `false`";
    case T::number_integer:
    case T::number_unsigned:
    case T::number_float: {
      // A temporary reader over the number reuses take_number(), so messages see the same signed
      // and unsigned choice as the codecs do.
      ValueSource<J> probe(value);
      return describe_unexpected(probe.take_number());
    }
    case T::string: return describe_string(value.template get_ref<const std::string&>());
    case T::array: return "sequence";
    case T::object: return "map";
    default: return "null";
  }
}

template <class J>
void ValueSource<J>::invalid_type_impl(std::string_view expected) {
  fail("invalid type: " + describe(*current_) + ", expected " + std::string(expected));
}

template <class J>
void ValueSource<J>::fail_impl(std::string message) {
  JsonError error;
  error.kind = ErrorKind::data;
  error.message = std::move(message);
  throw ReadFailure{std::move(error)};
}

// The member templates are defined in this source file, so other files link against these two
// instances; a further J would need its own line here and in the header.
template class ValueSource<nlohmann::json>;
template class ValueSource<nlohmann::ordered_json>;

}  // namespace ambrisa::json::detail
