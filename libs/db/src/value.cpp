/*
 * Turns C++ values into the type id and bytes of a PostgreSQL query parameter. Most constructors
 * store the text form; timestamps and byte strings store raw bytes and set the binary flag to say
 * so. The string constructors set no type id.
 */
#include "ambrisa/db/value.hpp"

#include "pg_types.hpp"

#include <charconv>
#include <cmath>

namespace ambrisa::db {
namespace {

// Microseconds between the Unix epoch and PostgreSQL's (2000-01-01).
constexpr std::int64_t kPostgresEpochMicros = 946'684'800LL * 1'000'000LL;

// Fills from the last byte back, so the most significant byte comes first: 258 in 8 bytes ends in
// 01 02.
std::string big_endian(std::uint64_t value, int bytes) {
  std::string out(static_cast<std::size_t>(bytes), '\0');
  for (int i = bytes - 1; i >= 0; --i) {
    out[static_cast<std::size_t>(i)] = static_cast<char>(value & 0xff);
    value >>= 8;
  }
  return out;
}

}  // namespace

Param::Param(bool value) : type_(oid::kBool), value_(value ? "t" : "f") {}
Param::Param(std::int16_t value) : type_(oid::kInt2), value_(std::to_string(value)) {}
Param::Param(std::int32_t value) : type_(oid::kInt4), value_(std::to_string(value)) {}
Param::Param(std::int64_t value) : type_(oid::kInt8), value_(std::to_string(value)) {}
Param::Param(double value) : type_(oid::kFloat8) {
  if (std::isnan(value)) {
    value_ = "NaN";
  } else if (std::isinf(value)) {
    value_ = value > 0 ? "Infinity" : "-Infinity";
  } else {
    char buffer[64];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    value_ = std::string(buffer, result.ptr);
  }
}
Param::Param(const char* value) : value_(std::string(value)) {}
Param::Param(std::string_view value) : value_(std::string(value)) {}
Param::Param(const std::string& value) : value_(value) {}
Param::Param(const Uuid& value) : type_(oid::kUuid), value_(value.to_string()) {}
Param::Param(Timestamp value) : type_(oid::kTimestamptz), binary_(true) {
  // PostgreSQL counts binary timestamps from 2000-01-01, so earlier instants are negative and
  // travel as two's complement: one second before that date gives -1000000.
  const std::int64_t micros = value.time_since_epoch().count() - kPostgresEpochMicros;
  value_ = big_endian(static_cast<std::uint64_t>(micros), 8);
}
Param::Param(const Bytes& value) : type_(oid::kBytea), value_(std::string(value.begin(), value.end())), binary_(true) {}
Param::Param(const Json& value) : type_(oid::kJsonb), value_(value.text) {}

}  // namespace ambrisa::db
