#pragma once
// Small predicates shared by the range checks of edit records.
#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <string_view>

namespace ambrisa::editing::checks {

inline bool in(float v, float low, float high) { return std::isfinite(v) && v >= low && v <= high; }
inline bool in(double v, double low, double high) { return std::isfinite(v) && v >= low && v <= high; }

inline bool all_in(std::initializer_list<float> values, float low, float high) {
  return std::all_of(values.begin(), values.end(), [&](float v) { return in(v, low, high); });
}
template <class Values>
bool all_in(const Values& values, float low, float high) {
  return std::all_of(std::begin(values), std::end(values), [&](float v) { return in(v, low, high); });
}

// Whether the text holds a character below U+0020 or from U+007F to U+009F,
// or bytes that are not UTF-8.
bool has_control_character(std::string_view text);

}  // namespace ambrisa::editing::checks
