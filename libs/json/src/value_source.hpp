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
  explicit ValueSource(const J& root, bool buffered = false) : Source(false), current_(&root), buffered_(buffered) {}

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
  void end_object() override { frames_.pop_back(); }
  void skip_value() override {}
  nlohmann::json take_raw() override { return nlohmann::json(*current_); }
  nlohmann::ordered_json take_ordered() override { return nlohmann::ordered_json(*current_); }
  std::size_t take_variant(std::span<const std::string_view> names) override;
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

  const J* current_;
  bool buffered_;
  std::vector<Frame> frames_;
};

extern template class ValueSource<nlohmann::json>;
extern template class ValueSource<nlohmann::ordered_json>;

}  // namespace ambrisa::json::detail
