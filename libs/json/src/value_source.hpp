#pragma once

#include <vector>

#include "ambrisa/json/source.hpp"

namespace ambrisa::json::detail {

// Reads an already parsed value with the same words as the text reader but
// without position or path.
class ValueSource final : public Source {
 public:
  explicit ValueSource(const nlohmann::json& root) : Source(false), current_(&root) {}

  Kind peek() override;
  void take_null() override {}
  bool take_bool() override { return current_->get<bool>(); }
  Number take_number() override;
  std::string_view take_string() override { return current_->get_ref<const std::string&>(); }
  void begin_array() override;
  bool next_element() override;
  void end_array() override;
  void begin_object() override;
  std::optional<std::string_view> next_key() override;
  void enter_value() override {}
  void end_object() override { frames_.pop_back(); }
  void skip_value() override {}
  nlohmann::json take_raw() override { return *current_; }
  std::size_t take_variant(std::span<const std::string_view> names) override;
  [[noreturn]] void invalid_type_impl(std::string_view expected) override;
  [[noreturn]] void fail_impl(std::string message) override;
  [[noreturn]] void fail_settled_impl(std::string message) override { fail_impl(std::move(message)); }

 private:
  struct Frame {
    const nlohmann::json* container;
    std::size_t index = 0;
    nlohmann::json::const_iterator member;
  };
  std::string describe(const nlohmann::json& value) const;

  const nlohmann::json* current_;
  std::vector<Frame> frames_;
};

}  // namespace ambrisa::json::detail
