#pragma once

// The shared reading rules of edit records, and the codecs of the values
// that only edit records hold.

#include <cstddef>
#include <string>
#include <vector>

#include "ambrisa/editing/recorded_path.hpp"
#include "ambrisa/json/json.hpp"

namespace ambrisa::editing {

// Unknown keys are skipped; optional fields may end the array form unless a
// field holds its place.
inline constexpr json::RecordOptions record_rules{json::Unknown::skip, true};
// The same for one alternative of a tagged union ("struct variant <Name>").
inline constexpr json::RecordOptions variant_rules{json::Unknown::skip, true, true};

// Lists that can grow without bound (strokes and their points, dabs, noise
// terms, samples, curve points, components...) draw their elements from one
// budget per read, so no document, however it arrives, makes the reader hold
// more than this many list elements.
inline constexpr std::size_t list_element_budget = std::size_t{1} << 24;

namespace detail {
inline thread_local std::size_t list_elements_left = list_element_budget;
}  // namespace detail

// Sets the budget for one read of a document, an operation or a list.
class ListBudget {
 public:
  ListBudget() : saved_(detail::list_elements_left) { detail::list_elements_left = list_element_budget; }
  ~ListBudget() { detail::list_elements_left = saved_; }
  ListBudget(const ListBudget&) = delete;
  ListBudget& operator=(const ListBudget&) = delete;

 private:
  std::size_t saved_;
};

// A list read within the budget; written like any list.
template <class T>
struct BudgetedList : json::VectorCodec<T> {
  static void read(json::Source& s, std::vector<T>& out) {
    if (s.peek() != json::Kind::array) s.invalid_type("a sequence");
    out.clear();
    s.begin_array();
    std::size_t index = 0;
    while (s.next_element()) {
      if (detail::list_elements_left == 0) {
        s.fail("too many list elements: a document holds at most " + std::to_string(list_element_budget));
      }
      --detail::list_elements_left;
      s.push_index(index++);
      T v{};
      json::Codec<T>::read(s, v);
      out.push_back(std::move(v));
      s.pop_path();
    }
    s.end_array();
  }
};

template <class R, class T>
auto list_field(std::string_view key, std::vector<T> R::*member) {
  return json::field_with<BudgetedList<T>>(key, member);
}
template <class R, class T>
auto defaulted_list_field(std::string_view key, std::vector<T> R::*member) {
  return json::field_with<BudgetedList<T>>(key, member, json::defaults_to(std::vector<T>{}));
}

// Writers' omission tests: an empty list, and a mix that equals exactly 1.
template <class T>
bool is_empty_list(const std::vector<T>& list) {
  return list.empty();
}
inline bool is_exactly_one(const float& value) { return value == 1.0f; }
// A zero of either sign (a NaN is written, as null).
inline bool is_zero(const float& value) { return value == 0.0f; }
inline bool is_false(const bool& value) { return !value; }

}  // namespace ambrisa::editing

namespace ambrisa::json {

// A path as written in the document: a JSON string, kept byte for byte.
template <>
struct Codec<editing::RecordedPath> {
  static void read(Source& s, editing::RecordedPath& out) {
    if (s.peek() != Kind::string) s.invalid_type("path string");
    out.text.assign(s.take_string());
  }
  static void write(std::string& out, const editing::RecordedPath& v) { append_string(out, v.text); }
  static nlohmann::json value(const editing::RecordedPath& v) { return v.text; }
};

}  // namespace ambrisa::json
