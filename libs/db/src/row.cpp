/*
 * Reads typed values out of libpq results that arrive in binary format. QueryResult wraps the
 * shared result handle and hands out Row objects, which find a column by name and decode its cell
 * through one specialization per C++ type. The specializations go through typed_cell, which checks
 * the SQL type and, for fixed-width types, the length before a byte is interpreted. Failures come
 * back as DbError values that name the column. Conversions are strict: an INT4 column does not
 * decode as a 64-bit integer.
 */
#include "ambrisa/db/row.hpp"

#include "pg_types.hpp"
#include "result_handle.hpp"

#include <bit>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

namespace ambrisa::db {
namespace {

// Microseconds from 1970-01-01 to 2000-01-01 UTC, the point from which PostgreSQL counts binary
// timestamps.
constexpr std::int64_t kPostgresEpochMicros = 946'684'800LL * 1'000'000LL;

// PostgreSQL sends numbers with the highest byte first, so the bytes are shifted in one by one,
// whatever the host's order: 01 02 gives 1 * 256 + 2 = 258. The cast to unsigned char keeps a byte
// such as FF from being sign-extended over the higher bits. At most 8 bytes fit.
std::uint64_t read_big_endian(const char* bytes, int count) {
  std::uint64_t value = 0;
  for (int i = 0; i < count; ++i) value = (value << 8) | static_cast<unsigned char>(bytes[i]);
  return value;
}

// Used in mismatch messages; a type without a name here is shown by its number, as in "OID 1700".
std::string type_name(unsigned type) {
  switch (type) {
    case oid::kBool: return "BOOL";
    case oid::kBytea: return "BYTEA";
    case oid::kName: return "NAME";
    case oid::kInt8: return "INT8";
    case oid::kInt2: return "INT2";
    case oid::kInt4: return "INT4";
    case oid::kText: return "TEXT";
    case oid::kJson: return "JSON";
    case oid::kFloat4: return "FLOAT4";
    case oid::kFloat8: return "FLOAT8";
    case oid::kUnknown: return "UNKNOWN";
    case oid::kBpchar: return "BPCHAR";
    case oid::kVarchar: return "VARCHAR";
    case oid::kTimestamptz: return "TIMESTAMPTZ";
    case oid::kUuid: return "UUID";
    case oid::kJsonb: return "JSONB";
    default: return "OID " + std::to_string(type);
  }
}

DbError decode_error(std::string_view column, std::string reason) {
  return ClientError::of(ClientError::Kind::ColumnDecode, std::string(column), std::move(reason));
}

}  // namespace

QueryResult::QueryResult(std::shared_ptr<detail::ResultHandle> handle) : handle_(std::move(handle)) {}

std::size_t QueryResult::size() const { return handle_ ? static_cast<std::size_t>(PQntuples(handle_->result)) : 0; }

// The index is not checked here, so the caller keeps it below size().
Row QueryResult::operator[](std::size_t index) const { return Row(handle_, index); }

std::uint64_t QueryResult::rows_affected() const {
  if (!handle_) return 0;
  const char* text = PQcmdTuples(handle_->result);
  // libpq gives an empty string for commands that report no row count, which reads as 0.
  return (text && *text) ? std::strtoull(text, nullptr, 10) : 0;
}

// Returns -1 for an unknown name or an empty result object, and the first match when several
// columns share a name.
int QueryResult::column_index(std::string_view name) const {
  if (!handle_) return -1;
  const int columns = PQnfields(handle_->result);
  for (int i = 0; i < columns; ++i) {
    if (name == PQfname(handle_->result, i)) return i;
  }
  return -1;
}

// Both iterators hold a pointer to this QueryResult, so it must outlive them.
QueryResult::iterator QueryResult::begin() const { return iterator(this, 0); }
QueryResult::iterator QueryResult::end() const { return iterator(this, size()); }

std::expected<int, DbError> Row::locate(std::string_view column) const {
  // Column names are matched exactly (PQfnumber would fold case and unquote).
  const int columns = PQnfields(handle_->result);
  for (int i = 0; i < columns; ++i) {
    if (column == PQfname(handle_->result, i)) return i;
  }
  return std::unexpected(DbError(ClientError::of(ClientError::Kind::ColumnNotFound, std::string(column))));
}

// Callers need this test before decoding, because the decode functions do not look for null: libpq
// reports a NULL cell as an empty value of length 0, which as text would pass for an empty string.
bool Row::is_null(int position) const { return PQgetisnull(handle_->result, static_cast<int>(index_), position) != 0; }

DbError Row::null_error(std::string_view column) const {
  return decode_error(column, "unexpected null; try decoding as an `Option`");
}

namespace {

// A view of one value. The data pointer leads into the PGresult and is valid only as long as that
// result, so decoders copy out what they return.
struct Cell {
  const char* data;
  int length;
  unsigned type;
};

Cell cell(const PGresult* result, std::size_t row, int position) {
  return {PQgetvalue(result, static_cast<int>(row), position), PQgetlength(result, static_cast<int>(row), position),
          static_cast<unsigned>(PQftype(result, position))};
}

// The column's SQL type must be one of `accepted`, and binary values of fixed
// width must have that width.
std::expected<Cell, DbError> typed_cell(const PGresult* result, std::size_t row, int position, std::string_view column,
                                        std::string_view wanted, std::initializer_list<unsigned> accepted,
                                        int width = -1) {
  Cell c = cell(result, row, position);
  bool ok = false;
  // The type is settled before the length, so reading an INT8 column as 32 bits reports a type
  // mismatch rather than a wrong byte count.
  for (unsigned type : accepted) ok = ok || type == c.type;
  if (!ok) {
    return std::unexpected(decode_error(
        column, "mismatched types; expected SQL type " + std::string(wanted) + ", found " + type_name(c.type)));
  }
  // A width of -1 leaves the length open, as text, bytea and JSON need.
  if (width >= 0 && c.length != width) {
    return std::unexpected(decode_error(column, "expected " + std::to_string(width) + " bytes, got " + std::to_string(c.length)));
  }
  return c;
}

}  // namespace

template <>
std::expected<bool, DbError> Row::decode<bool>(int position, std::string_view column) const {
  auto c = typed_cell(handle_->result, index_, position, column, "BOOL", {oid::kBool}, 1);
  if (!c) return std::unexpected(c.error());
  return c->data[0] != 0;
}

template <>
std::expected<std::int16_t, DbError> Row::decode<std::int16_t>(int position, std::string_view column) const {
  auto c = typed_cell(handle_->result, index_, position, column, "INT2", {oid::kInt2}, 2);
  if (!c) return std::unexpected(c.error());
  // The cast reads the bits as two's complement: FF FE becomes 65534 and then -2.
  return static_cast<std::int16_t>(read_big_endian(c->data, 2));
}

template <>
std::expected<std::int32_t, DbError> Row::decode<std::int32_t>(int position, std::string_view column) const {
  auto c = typed_cell(handle_->result, index_, position, column, "INT4", {oid::kInt4}, 4);
  if (!c) return std::unexpected(c.error());
  return static_cast<std::int32_t>(read_big_endian(c->data, 4));
}

template <>
std::expected<std::int64_t, DbError> Row::decode<std::int64_t>(int position, std::string_view column) const {
  auto c = typed_cell(handle_->result, index_, position, column, "INT8", {oid::kInt8}, 8);
  if (!c) return std::unexpected(c.error());
  return static_cast<std::int64_t>(read_big_endian(c->data, 8));
}

template <>
std::expected<float, DbError> Row::decode<float>(int position, std::string_view column) const {
  auto c = typed_cell(handle_->result, index_, position, column, "FLOAT4", {oid::kFloat4}, 4);
  if (!c) return std::unexpected(c.error());
  // The bits are an IEEE 754 value already, so they are reinterpreted; a numeric conversion would
  // turn the bit pattern itself into a number.
  return std::bit_cast<float>(static_cast<std::uint32_t>(read_big_endian(c->data, 4)));
}

template <>
std::expected<double, DbError> Row::decode<double>(int position, std::string_view column) const {
  auto c = typed_cell(handle_->result, index_, position, column, "FLOAT8", {oid::kFloat8}, 8);
  if (!c) return std::unexpected(c.error());
  return std::bit_cast<double>(read_big_endian(c->data, 8));
}

template <>
std::expected<std::string, DbError> Row::decode<std::string>(int position, std::string_view column) const {
  // These types share one binary form, the bare characters, so one decoder serves them.
  auto c = typed_cell(handle_->result, index_, position, column, "TEXT",
                      {oid::kText, oid::kVarchar, oid::kBpchar, oid::kName, oid::kUnknown});
  if (!c) return std::unexpected(c.error());
  // The length is passed along instead of relying on a terminator, and an empty value gives an
  // empty string.
  return std::string(c->data, static_cast<std::size_t>(c->length));
}

template <>
std::expected<Uuid, DbError> Row::decode<Uuid>(int position, std::string_view column) const {
  auto c = typed_cell(handle_->result, index_, position, column, "UUID", {oid::kUuid}, 16);
  if (!c) return std::unexpected(c.error());
  std::array<std::uint8_t, 16> bytes{};
  // A UUID is sent as 16 bytes in their written order, so nothing is swapped.
  std::memcpy(bytes.data(), c->data, 16);
  return Uuid(bytes);
}

template <>
std::expected<Timestamp, DbError> Row::decode<Timestamp>(int position, std::string_view column) const {
  auto c = typed_cell(handle_->result, index_, position, column, "TIMESTAMPTZ", {oid::kTimestamptz}, 8);
  if (!c) return std::unexpected(c.error());
  const auto micros = static_cast<std::int64_t>(read_big_endian(c->data, 8));
  // Moves the origin from 2000 to 1970: a stored 0 becomes 946,684,800 s, which is
  // 2000-01-01T00:00:00Z. Earlier moments are negative before the shift.
  return Timestamp(std::chrono::microseconds(micros + kPostgresEpochMicros));
}

template <>
std::expected<Bytes, DbError> Row::decode<Bytes>(int position, std::string_view column) const {
  auto c = typed_cell(handle_->result, index_, position, column, "BYTEA", {oid::kBytea});
  if (!c) return std::unexpected(c.error());
  return Bytes(reinterpret_cast<const std::uint8_t*>(c->data), reinterpret_cast<const std::uint8_t*>(c->data) + c->length);
}

template <>
std::expected<Json, DbError> Row::decode<Json>(int position, std::string_view column) const {
  auto c = typed_cell(handle_->result, index_, position, column, "JSONB", {oid::kJson, oid::kJsonb});
  if (!c) return std::unexpected(c.error());
  std::string_view text(c->data, static_cast<std::size_t>(c->length));
  // Plain json arrives as bare text and skips this step. In either case the text is handed on
  // without being parsed here.
  if (c->type == oid::kJsonb) {
    // Binary jsonb is a version byte (1) followed by the text.
    if (text.empty() || text[0] != 1) return std::unexpected(decode_error(column, "unsupported jsonb version"));
    text.remove_prefix(1);
  }
  return Json{std::string(text)};
}

}  // namespace ambrisa::db
