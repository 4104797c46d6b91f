#include "ambrisa/db/catalog/albums.hpp"

#include "ambrisa/platform/utf8.hpp"

#include <algorithm>
#include <limits>
#include <set>

#include "ambrisa/db/spaces.hpp"
#include "ambrisa/db/catalog/asset_state_batches.hpp"

namespace ambrisa::db::catalog {
namespace {

using ambrisa::db::DbError;
using ambrisa::db::DbErrorCode;
using ambrisa::db::Transaction;
using ambrisa::platform::Uuid;

constexpr std::size_t kMaxBatch = 500;

// The code point that starts at `at` and its length; length 0 for invalid UTF-8.
std::pair<char32_t, std::size_t> decode_at(std::string_view text, std::size_t at) {
  const auto lead = static_cast<unsigned char>(text[at]);
  std::size_t length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 0;
  if (length == 0 || at + length > text.size()) return {0, 0};
  char32_t c = length == 1 ? lead : lead & (0x7F >> length);
  for (std::size_t i = 1; i < length; ++i) {
    const auto next = static_cast<unsigned char>(text[at + i]);
    if ((next & 0xC0) != 0x80) return {0, 0};
    c = (c << 6) | (next & 0x3F);
  }
  return {c, length};
}

std::expected<std::uint16_t, DbError> count_of(std::uint64_t rows) {
  if (rows > std::numeric_limits<std::uint16_t>::max()) return std::unexpected(DbError(DbErrorCode::InvalidBatchCount));
  return static_cast<std::uint16_t>(rows);
}

}  // namespace

std::string trim_white_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    auto [c, length] = decode_at(text, begin);
    if (length == 0 || !ambrisa::platform::is_unicode_whitespace(c)) break;
    begin += length;
  }
  // Walk forward over the rest, remembering where the last non-space ends.
  std::size_t end = begin;
  std::size_t at = begin;
  while (at < text.size()) {
    auto [c, length] = decode_at(text, at);
    if (length == 0) {
      end = ++at;
      continue;
    }
    at += length;
    if (!ambrisa::platform::is_unicode_whitespace(c)) end = at;
  }
  return std::string(text.substr(begin, end - begin));
}

std::expected<Uuid, DbError> create_album(const ambrisa::db::Pool& pool, const Uuid& space_id, const std::string& title) {
  const std::string trimmed = trim_white_space(title);
  if (trimmed.empty()) return std::unexpected(DbError(DbErrorCode::BlankAlbumTitle));
  if (auto ensured = ambrisa::db::ensure_space(pool, space_id); !ensured) return std::unexpected(ensured.error());
  const Uuid album_id = Uuid::random_v4();
  auto conn = pool.acquire();
  if (!conn) return std::unexpected(conn.error());
  auto inserted = (*conn)->execute("INSERT INTO albums (album_id, space_id, title) VALUES ($1, $2, $3)",
                                   {album_id, space_id, trimmed});
  if (!inserted) return std::unexpected(inserted.error());
  return album_id;
}

std::expected<bool, DbError> rename_album(const ambrisa::db::Pool& pool, const Uuid& space_id, const Uuid& album_id,
                                          const std::string& title) {
  const std::string trimmed = trim_white_space(title);
  if (trimmed.empty()) return std::unexpected(DbError(DbErrorCode::BlankAlbumTitle));
  auto conn = pool.acquire();
  if (!conn) return std::unexpected(conn.error());
  auto changed = (*conn)->execute(
      "UPDATE albums SET title = $3, updated_at = now() WHERE space_id = $1 AND album_id = $2 AND title <> $3",
      {space_id, album_id, trimmed});
  if (!changed) return std::unexpected(changed.error());
  return *changed == 1;
}

std::expected<bool, DbError> delete_album(const ambrisa::db::Pool& pool, const Uuid& space_id, const Uuid& album_id) {
  auto conn = pool.acquire();
  if (!conn) return std::unexpected(conn.error());
  auto deleted = (*conn)->execute("DELETE FROM albums WHERE space_id = $1 AND album_id = $2", {space_id, album_id});
  if (!deleted) return std::unexpected(deleted.error());
  return *deleted == 1;
}

std::expected<std::uint16_t, DbError> add_assets_to_album(const ambrisa::db::Pool& pool, const Uuid& space_id,
                                                          const Uuid& album_id, const std::vector<Uuid>& asset_ids) {
  const std::vector<Uuid> ids = distinct_ids(asset_ids);
  if (ids.empty() || ids.size() > kMaxBatch) return std::unexpected(DbError(DbErrorCode::InvalidBatchSize));
  auto conn = pool.acquire();
  if (!conn) return std::unexpected(conn.error());
  auto tx = Transaction::begin(**conn);
  if (!tx) return std::unexpected(tx.error());
  auto album = (*tx)->query("SELECT true AS found FROM albums WHERE space_id = $1 AND album_id = $2 FOR UPDATE",
                            {space_id, album_id});
  if (!album) return std::unexpected(album.error());
  if (album->empty()) return std::unexpected(DbError(DbErrorCode::AlbumNotFound));
  const std::string id_array = uuid_array_literal(ids);
  if (auto owned = require_assets_in_space(**tx, space_id, ids); !owned) return std::unexpected(owned.error());
  auto next = (*tx)->query("SELECT COALESCE(max(position) + 1, 0) AS next FROM album_assets WHERE album_id = $1",
                           {album_id});
  if (!next) return std::unexpected(next.error());
  auto first = (*next)[0].get<std::int64_t>("next");
  if (!first) return std::unexpected(first.error());
  std::string positions = "{";
  for (std::size_t i = 0; i < ids.size(); ++i) {
    const auto offset = static_cast<std::int64_t>(i);
    if (*first > std::numeric_limits<std::int64_t>::max() - offset) {
      return std::unexpected(DbError(DbErrorCode::AlbumPositionOverflow));
    }
    if (i > 0) positions.push_back(',');
    positions += std::to_string(*first + offset);
  }
  positions.push_back('}');
  auto inserted = (*tx)->execute(
      "INSERT INTO album_assets (album_id, asset_id, position) SELECT $1, member.asset_id, member.position FROM "
      "unnest($2::uuid[], $3::bigint[]) AS member(asset_id, position) ON CONFLICT (album_id, asset_id) DO NOTHING",
      {album_id, id_array, positions});
  if (!inserted) return std::unexpected(inserted.error());
  if (*inserted > 0) {
    auto touched = (*tx)->execute("UPDATE albums SET updated_at = now() WHERE album_id = $1", {album_id});
    if (!touched) return std::unexpected(touched.error());
  }
  if (auto committed = tx->commit(); !committed) return std::unexpected(committed.error());
  return count_of(*inserted);
}

std::expected<std::uint16_t, DbError> remove_assets_from_album(const ambrisa::db::Pool& pool, const Uuid& space_id,
                                                               const Uuid& album_id,
                                                               const std::vector<Uuid>& asset_ids) {
  std::vector<Uuid> ids = asset_ids;
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  if (ids.empty() || ids.size() > kMaxBatch) return std::unexpected(DbError(DbErrorCode::InvalidBatchSize));
  auto conn = pool.acquire();
  if (!conn) return std::unexpected(conn.error());
  auto tx = Transaction::begin(**conn);
  if (!tx) return std::unexpected(tx.error());
  auto deleted = (*tx)->execute(
      "DELETE FROM album_assets member USING albums album WHERE member.album_id = album.album_id AND album.space_id "
      "= $1 AND album.album_id = $2 AND member.asset_id = ANY($3::uuid[])",
      {space_id, album_id, uuid_array_literal(ids)});
  if (!deleted) return std::unexpected(deleted.error());
  if (*deleted > 0) {
    auto renumbered = (*tx)->execute(
        "WITH ordered AS ( SELECT asset_id, row_number() OVER (ORDER BY position, asset_id) - 1 AS next_position "
        "FROM album_assets WHERE album_id = $1 ) UPDATE album_assets member SET position = ordered.next_position "
        "FROM ordered WHERE member.album_id = $1 AND member.asset_id = ordered.asset_id",
        {album_id});
    if (!renumbered) return std::unexpected(renumbered.error());
    auto touched = (*tx)->execute("UPDATE albums SET updated_at = now() WHERE album_id = $1", {album_id});
    if (!touched) return std::unexpected(touched.error());
  }
  if (auto committed = tx->commit(); !committed) return std::unexpected(committed.error());
  return count_of(*deleted);
}

}  // namespace ambrisa::db::catalog
