#pragma once

#include <string>
#include <string_view>

#include "ambrisa/json/source.hpp"

namespace ambrisa::json::detail {

// Reads JSON text token by token, straight into the codecs. Every failure
// carries the line and column where reading stopped and, for data errors,
// the path of the member being read.
class TextSource final : public Source {
 public:
  explicit TextSource(std::string_view text) : Source(true), text_(text) {}

  Kind peek() override;
  void take_null() override;
  bool take_bool() override;
  Number take_number() override;
  std::string_view take_string() override;
  void begin_array() override;
  bool next_element() override;
  void end_array() override;
  void begin_object() override;
  std::optional<std::string_view> next_key() override;
  void enter_value() override;
  void end_object() override;
  void skip_value() override;
  nlohmann::json take_raw() override;
  nlohmann::ordered_json take_ordered() override;
  std::size_t take_variant(std::span<const std::string_view> names, bool empty_map_is_unit) override;
  int nesting() const override { return depth_; }
  [[noreturn]] void invalid_type_impl(std::string_view expected) override;
  [[noreturn]] void fail_impl(std::string message) override;
  [[noreturn]] void fail_settled_impl(std::string message) override;

  // Refuses anything but white space after the top-level value.
  void finish();

 private:
  static constexpr int max_depth = max_nesting;

  struct Frame {
    char closer;
    bool first = true;
  };

  bool skip_whitespace();  // false at the end of the text
  [[noreturn]] void syntax_at(std::size_t index, const char* message);
  [[noreturn]] void syntax(const char* message) { syntax_at(pos_, message); }
  [[noreturn]] void syntax_peek(const char* message) {
    syntax_at(pos_ + 1 < text_.size() ? pos_ + 1 : text_.size(), message);
  }
  [[noreturn]] void data_at(std::size_t index, std::string message);
  void literal(std::string_view rest);
  void parse_string();  // into scratch_ or view_
  void enter_nesting();
  void leave_nesting() { --depth_; }
  void check_colon();
  template <class J>
  J take_tree();

  std::string_view text_;
  std::size_t pos_ = 0;
  int depth_ = 0;
  std::string scratch_;
  std::string_view view_;
  std::vector<Frame> frames_;
};

}  // namespace ambrisa::json::detail
