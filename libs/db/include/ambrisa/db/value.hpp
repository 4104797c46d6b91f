#pragma once

// Values that cross into and out of catalog statements. Statement texts are
// fixed; every value travels as a bound parameter ($1, $2, ...) and is never
// formatted into SQL text.

#include "ambrisa/platform/uuid.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ambrisa::db {

using Uuid = ambrisa::platform::Uuid;

// A point in time as PostgreSQL's timestamptz keeps it: microseconds since the
// Unix epoch, in UTC.
using Timestamp = std::chrono::sys_time<std::chrono::microseconds>;

// Raw bytes (bytea).
using Bytes = std::vector<std::uint8_t>;

// A JSON document as text, bound as jsonb and read from json or jsonb columns.
struct Json {
  std::string text;
  friend bool operator==(const Json&, const Json&) = default;
};

// One bound parameter. Built implicitly from the supported C++ types, so a
// statement is called as conn.execute("... $1 ... $2", {id, name}).
// std::nullopt of an optional binds NULL. A plain text binds with an unknown
// type, so the server gives it the type its place in the statement needs
// (a uuid column, a text column, an enum-like check); numbers, booleans, UUIDs,
// times, bytes and JSON bind with their own type.
class Param {
 public:
  Param(std::nullopt_t) {}  // NOLINT: NULL of an unknown type
  Param(bool value);        // NOLINT
  Param(std::int16_t value);  // NOLINT
  Param(std::int32_t value);  // NOLINT
  Param(std::int64_t value);  // NOLINT
  Param(double value);        // NOLINT
  Param(const char* value);   // NOLINT
  Param(std::string_view value);  // NOLINT
  Param(const std::string& value);  // NOLINT
  Param(const Uuid& value);   // NOLINT
  Param(Timestamp value);     // NOLINT
  Param(const Bytes& value);  // NOLINT
  Param(const Json& value);   // NOLINT
  template <class T>
  Param(const std::optional<T>& value) : Param(std::nullopt) {  // NOLINT
    if (value) *this = Param(*value);
    else type_ = Param(T{}).type_;
  }

  // For the client: the type OID (0 lets the server infer it), the value
  // (absent for NULL) and whether it is in binary form.
  unsigned type() const { return type_; }
  const std::optional<std::string>& value() const { return value_; }
  bool binary() const { return binary_; }

 private:
  unsigned type_ = 0;
  std::optional<std::string> value_;
  bool binary_ = false;
};

using Params = std::vector<Param>;

}  // namespace ambrisa::db
