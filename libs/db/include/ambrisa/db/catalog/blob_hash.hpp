#pragma once

// The content hash of a stored file: a SHA-256 digest as 64 lower-case
// hexadecimal characters.

#include "ambrisa/db/error.hpp"

#include <expected>
#include <string>
#include <string_view>

namespace ambrisa::db::catalog {

struct BlobHash {
  std::string hex;
  friend bool operator==(const BlobHash&, const BlobHash&) = default;
};

// Exactly 64 hexadecimal digits of either case, folded to lower case; anything
// else is "blob hash must be a 64-character hexadecimal SHA-256 digest".
std::expected<BlobHash, DbError> parse_blob_hash(std::string_view text);

}  // namespace ambrisa::db::catalog
