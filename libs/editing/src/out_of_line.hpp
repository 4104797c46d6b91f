/*
 * Supplies the bodies of OutOfLine<T>, each of which fetches the descriptor of T and forwards the
 * call to it. A source file that includes this must also see the describe overload for T before it
 * instantiates the template. Records whose members are also written inside another object go
 * through the macro, which specializes write_members, name and field_count ahead of the explicit
 * instantiation, since a specialization has to be declared before its first use.
 */
#pragma once

// The definitions behind codecs.hpp, for the source files that compile them:
// each says `template struct OutOfLine<T>;` for its types.

#include "codecs.hpp"

namespace ambrisa::editing {

// Chooses at compile time: a type with a usable describe overload takes it, and any other type
// goes to describe_tagged. A forgotten include therefore does not fail at the first test but falls
// through to the second branch.
template <class T>
const auto& descriptor_of() {
  if constexpr (requires { describe(json::Tag<T>{}); }) {
    return describe(json::Tag<T>{});
  } else {
    return describe_tagged(json::Tag<T>{});
  }
}

template <class T>
void OutOfLine<T>::read(json::Source& s, T& out) {
  descriptor_of<T>().read(s, out);
}
template <class T>
void OutOfLine<T>::write(std::string& out, const T& v) {
  descriptor_of<T>().write(out, v);
}
template <class T>
nlohmann::json OutOfLine<T>::value(const T& v) {
  return descriptor_of<T>().value(v);
}

// Compiles the codec of record T here, with its members, name and count.
#define AMBRISA_EDITING_RECORD_MEMBERS(T)                                                       \
  template <>                                                                                   \
  void OutOfLine<T>::write_members(std::string& out, const T& v, bool first) {                  \
    descriptor_of<T>().write_members(out, v, first);                                            \
  }                                                                                             \
  template <>                                                                                   \
  std::string_view OutOfLine<T>::name() {                                                       \
    return descriptor_of<T>().name();                                                           \
  }                                                                                             \
  template <>                                                                                   \
  std::size_t OutOfLine<T>::field_count() {                                                     \
    return std::remove_cvref_t<decltype(descriptor_of<T>())>::count;                            \
  }                                                                                             \
  template struct OutOfLine<T>;

}  // namespace ambrisa::editing
