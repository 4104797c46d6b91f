#pragma once

#include <vector>

#include "ambrisa/json/source.hpp"

namespace ambrisa::json::detail {

// Reads an already parsed value with the same words as the text reader but
// without position or path. The buffered form reads members that a tagged
// union set aside (in their order, duplicates kept); it ends an array that is
// too long with "expected {} elements in sequence".
template <class J>
class ValueSource final : public Source {
 public:
  // `depth` counts the arrays and objects that already enclose `root` (a
  // buffered value read on behalf of an outer reader), so the nesting limit
  // holds for the whole document.
  explicit ValueSource(const J& root, bool buffered = false, int depth = 0)
      : Source(false), current_(&root), buffered_(buffered), depth_(depth) {}

  Kind peek() override;
  void take_null() override {}
  bool take_bool() override { return current_->template get<bool>(); }
  Number take_number() override;
  std::string_view take_string() override { return current_->template get_ref<const std::string&>(); }
  void begin_array() override;
  bool next_element() override;
  void end_array() override;
  void begin_object() override;
  std::optional<std::string_view> next_key() override;
  void enter_value() override {}
  void end_object() override {
    frames_.pop_back();
    --depth_;
  }
  void skip_value() override {}
  nlohmann::json take_raw() override { return copy_tree<nlohmann::json>(*current_, depth_); }
  nlohmann::ordered_json take_ordered() override { return copy_tree<nlohmann::ordered_json>(*current_, depth_); }
  std::size_t take_variant(std::span<const std::string_view> names, bool empty_map_is_unit) override;
  int nesting() const override { return depth_; }
  [[noreturn]] void invalid_type_impl(std::string_view expected) override;
  [[noreturn]] void fail_impl(std::string message) override;
  [[noreturn]] void fail_settled_impl(std::string message) override { fail_impl(std::move(message)); }

 private:
  struct Frame {
    const J* container;
    std::size_t index = 0;
    typename J::const_iterator member;
  };
  static std::string describe(const J& value);
  void enter_nesting();
  // A copy of `value`, whose containers start at nesting `depth`; deeper
  // nesting than the limit fails before anything is copied beyond it.
  template <class Out>
  Out copy_tree(const J& value, int depth);

  const J* current_;
  bool buffered_;
  int depth_;
  std::vector<Frame> frames_;
};

extern template class ValueSource<nlohmann::json>;
extern template class ValueSource<nlohmann::ordered_json>;

}  // namespace ambrisa::json::detail
