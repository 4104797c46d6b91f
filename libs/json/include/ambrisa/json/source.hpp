#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "ambrisa/json/error.hpp"

namespace ambrisa::json {

// Thrown inside the readers only; read_text/read_value turn it into a JsonError.
struct ReadFailure {
  JsonError error;
};

// A number as the reader met it: a non-negative integer, a negative integer,
// or a number with a fraction or exponent (or an integer too large for 64 bits).
struct Number {
  enum class Type : std::uint8_t { unsigned_integer, signed_integer, floating };
  Type type = Type::unsigned_integer;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0;
};

enum class Kind : std::uint8_t { null, boolean, number, string, array, object };

// One place the codecs read values from: request text (with positions and the
// member path) or an already parsed value. The codecs are written once
// against this interface so both readers say the same words.
class Source {
 public:
  virtual ~Source() = default;

  // The kind of the next value. Text that holds no value here fails as syntax.
  virtual Kind peek() = 0;
  virtual void take_null() = 0;
  virtual bool take_bool() = 0;
  virtual Number take_number() = 0;
  // The decoded string; valid until the next call on the source.
  virtual std::string_view take_string() = 0;

  // Arrays: begin, then next_element() before every element (false at the
  // end, which stays unread), then end_array() (refuses further elements).
  virtual void begin_array() = 0;
  virtual bool next_element() = 0;
  virtual void end_array() = 0;

  // Objects: begin, then next_key() (nullopt at the end), then enter_value()
  // before the member's value is read or skipped, then end_object().
  virtual void begin_object() = 0;
  virtual std::optional<std::string_view> next_key() = 0;
  virtual void enter_value() = 0;
  virtual void end_object() = 0;

  virtual void skip_value() = 0;
  virtual nlohmann::json take_raw() = 0;
  // The next value with its members in the order given, duplicates kept.
  virtual nlohmann::ordered_json take_ordered() = 0;

  // An enumeration as a string or as a one-key map whose value is null (or,
  // when `empty_map_is_unit`, an empty map); returns the index of the spelling.
  virtual std::size_t take_variant(std::span<const std::string_view> names, bool empty_map_is_unit = false) = 0;

  // How many arrays and objects enclose the next value.
  virtual int nesting() const = 0;

  // Fails with "invalid type: <what is next>, expected <expected>".
  [[noreturn]] void invalid_type(std::string_view expected) {
    invalid_type_impl(expected);
    std::unreachable();
  }
  // Fails with a data error at the current place.
  [[noreturn]] void fail(std::string message) {
    fail_impl(std::move(message));
    std::unreachable();
  }
  // Fails with a data error found by a record or fixed-length array itself
  // (unknown, duplicate or missing field, invalid length): text readers first
  // pass white space and the container's closing bracket, so the position
  // is where the container's reading stopped.
  [[noreturn]] void fail_settled(std::string message) {
    fail_settled_impl(std::move(message));
    std::unreachable();
  }

  // The member path, kept only by sources that report it.
  void push_key(std::string_view key) {
    if (track_path_) path_.push_back({key, 0, true});
  }
  void push_index(std::size_t index) {
    if (track_path_) path_.push_back({{}, index, false});
  }
  void pop_path() {
    if (track_path_) path_.pop_back();
  }

 protected:
  // Each throws ReadFailure.
  virtual void invalid_type_impl(std::string_view expected) = 0;
  virtual void fail_impl(std::string message) = 0;
  virtual void fail_settled_impl(std::string message) = 0;

  explicit Source(bool track_path) : track_path_(track_path) {}
  std::string render_path() const;

 private:
  struct Segment {
    std::string_view key;
    std::size_t index;
    bool is_key;
  };
  bool track_path_;
  std::vector<Segment> path_;
};

// Arrays and objects nested deeper than this fail with "recursion limit
// exceeded" on every road: text, parsed values and buffered members.
inline constexpr int max_nesting = 128;

// Texts shared by the readers.
std::string describe_unexpected(const Number& number);
std::string describe_string(std::string_view value);
std::string one_of(std::span<const std::string_view> names);
std::string unknown_variant(std::string_view name, std::span<const std::string_view> names);
std::string unknown_field(std::string_view name, std::span<const std::string_view> names);

}  // namespace ambrisa::json
