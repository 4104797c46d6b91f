/*
 * Gives names to the type OIDs with which PostgreSQL identifies its built-in types on the wire.
 * The server fixes these numbers, so they must match its catalog exactly; row decoding compares
 * them with the type of a result column.
 */
#pragma once

// PostgreSQL type OIDs the access layer binds and reads.
namespace ambrisa::db::oid {
inline constexpr unsigned kBool = 16;
inline constexpr unsigned kBytea = 17;
inline constexpr unsigned kName = 19;
inline constexpr unsigned kInt8 = 20;
inline constexpr unsigned kInt2 = 21;
inline constexpr unsigned kInt4 = 23;
inline constexpr unsigned kText = 25;
inline constexpr unsigned kJson = 114;
inline constexpr unsigned kFloat4 = 700;
inline constexpr unsigned kFloat8 = 701;
inline constexpr unsigned kUnknown = 705;
inline constexpr unsigned kBpchar = 1042;
inline constexpr unsigned kVarchar = 1043;
inline constexpr unsigned kTimestamptz = 1184;
inline constexpr unsigned kUuid = 2950;
inline constexpr unsigned kJsonb = 3802;
}  // namespace ambrisa::db::oid
