#pragma once

// Results and typed row reading. Columns are read by name with a fixed SQL type:
// a missing column, a NULL in a required field or a value of another SQL type
// fails with the client's error ("no column found for name: x", "error occurred
// while decoding column x: ..."). Reading std::optional<T> turns NULL into an
// absent value. Supported types and the SQL types they accept:
//   bool: boolean; std::int16_t: smallint; std::int32_t: integer;
//   std::int64_t: bigint; float: real; double: double precision;
//   std::string: text, varchar, char(n), name; Uuid: uuid; Timestamp: timestamptz;
//   Bytes: bytea; Json: json or jsonb.
// Cast other types in the statement (count(*) is bigint; numeric::text ...).

#include "ambrisa/db/error.hpp"
#include "ambrisa/db/value.hpp"

#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string_view>
#include <type_traits>
#include <vector>

struct pg_result;

namespace ambrisa::db {

namespace detail {
struct ResultHandle;
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
}  // namespace detail

class Row;

// The rows of one statement's result; cheap to copy (shared).
class QueryResult {
 public:
  QueryResult() = default;
  explicit QueryResult(std::shared_ptr<detail::ResultHandle> handle);

  std::size_t size() const;
  bool empty() const { return size() == 0; }
  Row operator[](std::size_t index) const;
  // Rows affected by an INSERT, UPDATE or DELETE (0 for other statements).
  std::uint64_t rows_affected() const;
  // Column position by name, or -1.
  int column_index(std::string_view name) const;

  class iterator;
  iterator begin() const;
  iterator end() const;

 private:
  friend class Row;
  std::shared_ptr<detail::ResultHandle> handle_;
};

class Row {
 public:
  Row(std::shared_ptr<detail::ResultHandle> handle, std::size_t index) : handle_(std::move(handle)), index_(index) {}

  template <class T>
  std::expected<T, DbError> get(std::string_view column) const {
    if constexpr (detail::IsOptional<T>::value) {
      using Inner = typename T::value_type;
      auto position = locate(column);
      if (!position) return std::unexpected(position.error());
      if (is_null(*position)) return T{};
      auto value = decode<Inner>(*position, column);
      if (!value) return std::unexpected(value.error());
      return T{std::move(*value)};
    } else {
      auto position = locate(column);
      if (!position) return std::unexpected(position.error());
      if (is_null(*position)) return std::unexpected(null_error(column));
      return decode<T>(*position, column);
    }
  }

 private:
  std::expected<int, DbError> locate(std::string_view column) const;
  bool is_null(int position) const;
  DbError null_error(std::string_view column) const;
  template <class T>
  std::expected<T, DbError> decode(int position, std::string_view column) const;

  std::shared_ptr<detail::ResultHandle> handle_;
  std::size_t index_;
};

#define AMBRISA_DB_DECLARE_DECODE(T) \
  template <>                        \
  std::expected<T, DbError> Row::decode<T>(int position, std::string_view column) const;
AMBRISA_DB_DECLARE_DECODE(bool)
AMBRISA_DB_DECLARE_DECODE(std::int16_t)
AMBRISA_DB_DECLARE_DECODE(std::int32_t)
AMBRISA_DB_DECLARE_DECODE(std::int64_t)
AMBRISA_DB_DECLARE_DECODE(float)
AMBRISA_DB_DECLARE_DECODE(double)
AMBRISA_DB_DECLARE_DECODE(std::string)
AMBRISA_DB_DECLARE_DECODE(Uuid)
AMBRISA_DB_DECLARE_DECODE(Timestamp)
AMBRISA_DB_DECLARE_DECODE(Bytes)
AMBRISA_DB_DECLARE_DECODE(Json)
#undef AMBRISA_DB_DECLARE_DECODE

class QueryResult::iterator {
 public:
  using value_type = Row;
  using difference_type = std::ptrdiff_t;
  iterator(const QueryResult* result, std::size_t index) : result_(result), index_(index) {}
  Row operator*() const { return (*result_)[index_]; }
  iterator& operator++() {
    ++index_;
    return *this;
  }
  bool operator==(const iterator& other) const { return index_ == other.index_; }

 private:
  const QueryResult* result_;
  std::size_t index_;
};

// Reads a record field by field and keeps the first failure, so a record reader
// stays a list of fields:
//   RowReader r(row);
//   Job job{.job_id = r.get<Uuid>("job_id"), .kind_text = r.get<std::string>("kind")};
//   if (!r.ok()) return std::unexpected(r.error());
// Fields after the first failure are not decoded (they read as T{}).
class RowReader {
 public:
  // The reader keeps a reference to the row: a temporary row would be gone
  // before the first get.
  explicit RowReader(const Row& row) : row_(row) {}
  explicit RowReader(const Row&&) = delete;

  template <class T>
  T get(std::string_view column) {
    if (error_) return T{};
    auto value = row_.get<T>(column);
    if (!value) {
      error_ = value.error();
      return T{};
    }
    return std::move(*value);
  }

  // Records a failure found while converting a field (an unknown enum text...).
  void fail(DbError error) {
    if (!error_) error_ = std::move(error);
  }
  bool ok() const { return !error_.has_value(); }
  const DbError& error() const { return *error_; }

 private:
  const Row& row_;
  std::optional<DbError> error_;
};

// Reads every row of a result with read_row(const Row&) -> std::expected<T, DbError>;
// the first failing row ends the read and no records are returned.
template <class T, class ReadRow>
std::expected<std::vector<T>, DbError> read_rows(const QueryResult& result, ReadRow&& read_row) {
  std::vector<T> records;
  records.reserve(result.size());
  for (std::size_t i = 0; i < result.size(); ++i) {
    std::expected<T, DbError> record = read_row(result[i]);
    if (!record) return std::unexpected(std::move(record.error()));
    records.push_back(std::move(*record));
  }
  return records;
}

}  // namespace ambrisa::db
