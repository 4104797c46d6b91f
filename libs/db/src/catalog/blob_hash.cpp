/*
 * Accepts a blob hash only as exactly 64 hex digits and folds it to lowercase, so two spellings of
 * one hash compare equal; any other length or character yields InvalidBlobHash.
 */
#include "ambrisa/db/catalog/blob_hash.hpp"

namespace ambrisa::db::catalog {

std::expected<BlobHash, DbError> parse_blob_hash(std::string_view text) {
  if (text.size() != 64) return std::unexpected(DbError(RecordValidationError::InvalidBlobHash));
  BlobHash hash;
  hash.hex.reserve(64);
  for (char c : text) {
    if (c >= '0' && c <= '9') hash.hex.push_back(c);
    else if (c >= 'a' && c <= 'f') hash.hex.push_back(c);
    else if (c >= 'A' && c <= 'F') hash.hex.push_back(static_cast<char>(c - 'A' + 'a'));
    else return std::unexpected(DbError(RecordValidationError::InvalidBlobHash));
  }
  return hash;
}

}  // namespace ambrisa::db::catalog
