/*
 * Keeps slash-separated tag paths per space and the links between tags and assets. Paths are
 * normalised before they are stored, so differently spaced spellings of one path meet in a single
 * row through the shared upsert. The hierarchy exists only in the path text: counts, covers and
 * asset pages find a tag's subtree by comparing path prefixes. Links are added inside transactions
 * that first lock the asset or the tag, while removal is a single statement. Lists and pages leave
 * out trashed assets and those without a source file that is still present.
 */
#include "ambrisa/db/catalog/tags.hpp"

#include <algorithm>
#include <limits>
#include <set>

#include "ambrisa/db/spaces.hpp"
#include "ambrisa/db/catalog/albums.hpp"
#include "ambrisa/db/catalog/asset_state_batches.hpp"

namespace ambrisa::db::catalog {
namespace {

using ambrisa::db::DbError;
using ambrisa::db::DbErrorCode;
using ambrisa::db::Transaction;
using ambrisa::platform::Uuid;

// Upper bound for the distinct ids in one add or remove call and for the size of an asset page.
constexpr std::size_t kMaxBatch = 500;
constexpr std::size_t kMaxKeywords = 1000;
// Counted in Unicode scalar values, not bytes, and before trimming, so outer white space uses up
// part of the limit.
constexpr std::size_t kMaxKeywordChars = 2048;

// Splits at slashes and trims each part: " a / b " gives "a" and "b". One empty part refuses the
// whole path, so "a//b", "/a", "a/" and blank text all return nullopt. On success there is at
// least one segment and none is empty.
std::optional<std::vector<std::string>> trimmed_segments(std::string_view path) {
  const std::string trimmed = trim_white_space(path);
  const std::string_view whole = trimmed;
  std::vector<std::string> segments;
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = whole.find('/', start);
    std::string segment =
        trim_white_space(whole.substr(start, slash == std::string::npos ? slash : slash - start));
    if (segment.empty()) return std::nullopt;
    segments.push_back(std::move(segment));
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return segments;
}

// An empty result means "first segment" here, which holds because trimmed_segments lets no empty
// segment through.
std::string joined(const std::vector<std::string>& segments) {
  std::string out;
  for (const auto& segment : segments) {
    if (!out.empty()) out.push_back('/');
    out += segment;
  }
  return out;
}

// The Unicode scalar values of UTF-8 text (continuation bytes not counted).
std::size_t scalar_count(std::string_view text) {
  // Continuation bytes have the form 10xxxxxx. Two-byte "é" (C3 A9) counts as one, because A9 & C0
  // is 80.
  return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) {
    return (static_cast<unsigned char>(c) & 0xC0U) != 0x80U;
  }));
}

// C0 and DEL, C1 (U+0080 to U+009F, written C2 80 to C2 9F), and "<", ">", "|".
bool has_refused_character(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    // The unsigned cast above matters: with a signed char, the bytes of multi-byte text would be
    // negative and count as less than 0x20.
    if (c < 0x20U || c == 0x7FU || c == '<' || c == '>' || c == '|') return true;
    // C2 also begins ordinary characters, so the next byte decides: C2 85 is refused, while C2 A9
    // is accepted.
    if (c == 0xC2U && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80U && next <= 0x9FU) return true;
    }
  }
  return false;
}


// Narrows a row count to the return type and reports an error above 65535 instead of wrapping
// around.
std::expected<std::uint16_t, DbError> batch_count(std::uint64_t rows) {
  if (rows > std::numeric_limits<std::uint16_t>::max()) return std::unexpected(DbError(DbErrorCode::InvalidBatchCount));
  return static_cast<std::uint16_t>(rows);
}

// The links of the tag's subtree whose asset the tag views show.
#define AMBRISA_TAG_VISIBLE_MEMBER                                                                                  \
  "FROM tags child JOIN asset_tags member ON member.tag_id = child.tag_id JOIN library_presentation_assets asset ON " \
  "asset.asset_id = member.asset_id WHERE child.space_id = tag.space_id AND (child.path = tag.path OR "              \
  "left(child.path, length(tag.path) + 1) = tag.path || '/') AND asset.trashed_at IS NULL AND EXISTS (SELECT 1 "    \
  "FROM asset_sources source JOIN library_files file ON file.library_id = source.library_id AND "                   \
  "file.relative_path = source.relative_path WHERE source.asset_id = asset.asset_id AND file.state <> 'missing')"

// The macro above expects an outer row named tag. It compares a prefix including the slash: for
// "a/b" the first 4 characters of "a/b/c" are "a/b/", a match, while "a/bc" fails. Using left()
// rather than LIKE keeps "%" and "_" in a path literal. DISTINCT is needed because an asset may be
// linked to several tags of the subtree. The text ends inside the WHERE clause, so callers can
// append conditions or an ORDER BY, with their own parameters starting at $2.
constexpr std::string_view kTagList =
    "SELECT tag.tag_id, tag.path, (SELECT count(DISTINCT member.asset_id) " AMBRISA_TAG_VISIBLE_MEMBER
    ") AS item_count, (SELECT member.asset_id " AMBRISA_TAG_VISIBLE_MEMBER
    " ORDER BY asset.timeline_at DESC, member.asset_id DESC LIMIT 1) AS cover_asset_id FROM tags tag WHERE "
    "tag.space_id = $1";
#undef AMBRISA_TAG_VISIBLE_MEMBER

std::expected<TagSummary, DbError> read_tag_row(const ambrisa::db::Row& row) {
  ambrisa::db::RowReader r(row);
  // cover_asset_id is optional because its subquery gives null when the subtree has no visible
  // asset; item_count is 0 then.
  TagSummary tag{.tag_id = r.get<Uuid>("tag_id"),
                 .path = r.get<std::string>("path"),
                 .item_count = r.get<std::int64_t>("item_count"),
                 .cover_asset_id = r.get<std::optional<Uuid>>("cover_asset_id")};
  if (!r.ok()) return std::unexpected(r.error());
  return tag;
}

std::expected<std::vector<TagSummary>, DbError> query_tags(const ambrisa::db::Pool& pool, const std::string& sql,
                                                           const ambrisa::db::Params& params) {
  auto conn = pool.acquire();
  if (!conn) return std::unexpected(conn.error());
  auto rows = (*conn)->query(sql, params);
  if (!rows) return std::unexpected(rows.error());
  return ambrisa::db::read_rows<TagSummary>(*rows, read_tag_row);
}

// The update writes the path it already has. It is there for RETURNING, which yields no row after
// DO NOTHING; callers read row 0 and rely on getting one. On a conflict the new random id in $1 is
// dropped and the stored tag_id comes back.
constexpr std::string_view kUpsertTag =
    "INSERT INTO tags (tag_id, space_id, path) VALUES ($1, $2, $3) ON CONFLICT (space_id, path) DO UPDATE SET path = "
    "EXCLUDED.path RETURNING tag_id";

}  // namespace

// Checks structure only; the length and character rules belong to normalize_keyword_path.
// create_tag uses this looser form, add_asset_tag_paths the stricter one.
std::optional<std::string> normalize_tag_path(std::string_view path) {
  auto segments = trimmed_segments(path);
  if (!segments) return std::nullopt;
  return joined(*segments);
}

std::optional<std::string> normalize_keyword_path(std::string_view path) {
  if (scalar_count(path) > kMaxKeywordChars) return std::nullopt;
  auto segments = trimmed_segments(path);
  if (!segments) return std::nullopt;
  // Checked per segment after trimming, so a tab or line break at the edge of a segment is removed
  // as white space, while one inside it refuses the path.
  for (const auto& segment : *segments) {
    if (has_refused_character(segment)) return std::nullopt;
  }
  return joined(*segments);
}

std::expected<Uuid, DbError> create_tag(const ambrisa::db::Pool& pool, const Uuid& space_id, std::string_view path) {
  auto normalized = normalize_tag_path(path);
  if (!normalized) return std::unexpected(DbError(DbErrorCode::InvalidTagPath));
  // Done before a connection is taken below, so this call does not hold one while ensure_space
  // uses the pool.
  if (auto space = ambrisa::db::ensure_space(pool, space_id); !space) return std::unexpected(space.error());
  auto conn = pool.acquire();
  if (!conn) return std::unexpected(conn.error());
  auto rows = (*conn)->query(std::string(kUpsertTag), {Uuid::random_v4(), space_id, *normalized});
  if (!rows) return std::unexpected(rows.error());
  // An existing tag is not an error: its id is returned just like that of a new one.
  return (*rows)[0].get<Uuid>("tag_id");
}

std::expected<std::uint16_t, DbError> add_asset_tag_paths(const ambrisa::db::Pool& pool, const Uuid& space_id,
                                                          const Uuid& asset_id, const std::vector<std::string>& paths) {
  if (paths.size() > kMaxKeywords) return std::unexpected(DbError(DbErrorCode::TooManyAssetKeywords));
  // The set merges paths that become equal once normalised, such as "a/b" and " a / b". Its sorted
  // order also makes concurrent calls touch shared tag rows in the same sequence, which avoids
  // deadlocks between their upserts.
  std::set<std::string> normalized;
  for (const auto& path : paths) {
    auto one = normalize_keyword_path(path);
    // One bad path refuses the whole call, before a connection is taken.
    if (!one) return std::unexpected(DbError(DbErrorCode::InvalidTagPath));
    normalized.insert(std::move(*one));
  }
  auto conn = pool.acquire();
  if (!conn) return std::unexpected(conn.error());
  auto tx = Transaction::begin(**conn);
  if (!tx) return std::unexpected(tx.error());
  // The lock keeps the asset from being deleted while its links are added. An asset from another
  // space is reported as not found.
  auto asset = (*tx)->query("SELECT 1 FROM assets WHERE space_id = $1 AND asset_id = $2 FOR UPDATE", {space_id, asset_id});
  if (!asset) return std::unexpected(asset.error());
  if (asset->empty()) return std::unexpected(DbError(DbErrorCode::AssetNotFound));
  std::uint64_t total = 0;
  for (const auto& path : normalized) {
    auto tag = (*tx)->query(std::string(kUpsertTag), {Uuid::random_v4(), space_id, path});
    if (!tag) return std::unexpected(tag.error());
    auto tag_id = (*tag)[0].get<Uuid>("tag_id");
    if (!tag_id) return std::unexpected(tag_id.error());
    auto linked = (*tx)->execute("INSERT INTO asset_tags (asset_id, tag_id) VALUES ($1, $2) ON CONFLICT DO NOTHING",
                                 {asset_id, *tag_id});
    if (!linked) return std::unexpected(linked.error());
    // Adds 1 for a new link and 0 for one that existed, so the result counts new links, not paths.
    // Three paths with one already linked give 2.
    total += static_cast<std::uint64_t>(*linked);
    // Tested before the commit, so a refused total leaves no links behind and the cast below
    // cannot lose digits.
    if (total > std::numeric_limits<std::uint16_t>::max()) return std::unexpected(DbError(DbErrorCode::InvalidBatchCount));
  }
  if (auto committed = tx->commit(); !committed) return std::unexpected(committed.error());
  return static_cast<std::uint16_t>(total);
}

std::expected<std::uint16_t, DbError> add_assets_to_tag(const ambrisa::db::Pool& pool, const Uuid& space_id,
                                                        const Uuid& tag_id, const std::vector<Uuid>& asset_ids) {
  // Duplicates go before the size check: 600 ids with 500 distinct ones are accepted.
  const std::vector<Uuid> ids = distinct_ids(asset_ids);
  if (ids.empty() || ids.size() > kMaxBatch) return std::unexpected(DbError(DbErrorCode::InvalidBatchSize));
  auto conn = pool.acquire();
  if (!conn) return std::unexpected(conn.error());
  auto tx = Transaction::begin(**conn);
  if (!tx) return std::unexpected(tx.error());
  // The row lock holds the tag in place until the commit, so it cannot be deleted between this
  // check and the insert.
  auto tag = (*tx)->query("SELECT true AS found FROM tags WHERE space_id = $1 AND tag_id = $2 FOR UPDATE",
                          {space_id, tag_id});
  if (!tag) return std::unexpected(tag.error());
  if (tag->empty()) return std::unexpected(DbError(DbErrorCode::TagNotFound));
  const std::string id_array = uuid_array_literal(ids);
  // Runs in the same transaction and before the insert, because the insert itself does not look at
  // the space of the assets.
  if (auto owned = require_assets_in_space(**tx, space_id, ids); !owned) return std::unexpected(owned.error());
  auto inserted = (*tx)->execute(
      "INSERT INTO asset_tags (asset_id, tag_id) SELECT member.asset_id, $1 FROM unnest($2::uuid[]) AS "
      "member(asset_id) ON CONFLICT DO NOTHING",
      {tag_id, id_array});
  if (!inserted) return std::unexpected(inserted.error());
  if (auto committed = tx->commit(); !committed) return std::unexpected(committed.error());
  // Assets that already had the tag are not counted. At most kMaxBatch rows can be inserted, which
  // fits the return type.
  return batch_count(static_cast<std::uint64_t>(*inserted));
}

std::expected<std::uint16_t, DbError> remove_assets_from_tag(const ambrisa::db::Pool& pool, const Uuid& space_id,
                                                             const Uuid& tag_id, const std::vector<Uuid>& asset_ids) {
  const std::vector<Uuid> ids = distinct_ids(asset_ids);
  if (ids.empty() || ids.size() > kMaxBatch) return std::unexpected(DbError(DbErrorCode::InvalidBatchSize));
  auto conn = pool.acquire();
  if (!conn) return std::unexpected(conn.error());
  // The space is checked through the joined tag row. An unknown tag, or one of another space,
  // therefore deletes nothing and returns 0, whereas add_assets_to_tag reports TagNotFound.
  auto deleted = (*conn)->execute(
      "DELETE FROM asset_tags member USING tags tag WHERE member.tag_id = tag.tag_id AND tag.space_id = $1 AND "
      "tag.tag_id = $2 AND member.asset_id = ANY($3::uuid[])",
      {space_id, tag_id, uuid_array_literal(ids)});
  if (!deleted) return std::unexpected(deleted.error());
  return batch_count(static_cast<std::uint64_t>(*deleted));
}

std::expected<std::vector<TagSummary>, DbError> list_tags(const ambrisa::db::Pool& pool, const Uuid& space_id) {
  return query_tags(pool, std::string(kTagList) + " ORDER BY tag.path", {space_id});
}

std::expected<std::vector<TagSummary>, DbError> search_tags(const ambrisa::db::Pool& pool, const Uuid& space_id,
                                                           std::string_view query, std::int64_t limit) {
  // Matches anywhere in the full path and ignores case, so "trav" finds "Places/Travel" and also
  // the tags below it.
  return query_tags(pool,
                    std::string(kTagList) + " AND ($2 = '' OR tag.path ILIKE '%' || $2 || '%') ORDER BY tag.path LIMIT $3",
                    {space_id, std::string(query), limit});
}

std::expected<std::vector<AssetSummary>, DbError> tag_asset_page(const ambrisa::db::Pool& pool, const Uuid& space_id,
                                                                 const Uuid& tag_id, const std::optional<Uuid>& after,
                                                                 std::uint16_t limit) {
  if (limit == 0 || limit > kMaxBatch) return std::unexpected(DbError(DbErrorCode::InvalidPageSize));
  QueryBuilder query;
  // The selected step finds the tag's path and the tagged step collects the assets of its subtree.
  // DISTINCT there keeps an asset with two tags of the subtree from taking two places on the page.
  // An unknown tag leaves selected empty and gives an empty page, not an error.
  query.push("WITH selected AS (SELECT space_id, path FROM tags WHERE space_id = ")
      .bind(space_id)
      .push(" AND tag_id = ")
      .bind(tag_id)
      .push(
          "), tagged AS (SELECT DISTINCT member.asset_id FROM selected JOIN tags child ON child.space_id = "
          "selected.space_id AND (child.path = selected.path OR left(child.path, length(selected.path) + 1) = "
          "selected.path || '/') JOIN asset_tags member ON member.tag_id = child.tag_id) ")
      .push(asset_summary_select())
      .push(
          "FROM tagged JOIN library_presentation_assets a ON a.asset_id = tagged.asset_id JOIN asset_metadata m ON "
          "m.asset_id = a.asset_id WHERE a.trashed_at IS NULL AND EXISTS (SELECT 1 FROM asset_sources source JOIN "
          "library_files file ON file.library_id = source.library_id AND file.relative_path = source.relative_path "
          "WHERE source.asset_id = a.asset_id AND file.state <> 'missing')");
  // The row comparison follows the sort order below. After an asset with time 10 and id 7, the
  // next page holds times under 10, or time 10 with an id under 7. If the cursor asset is not in
  // this space, the subquery gives null and the page is empty.
  if (after) {
    query.push(" AND (a.timeline_at, a.asset_id) < (SELECT cursor.timeline_at, cursor.asset_id FROM assets cursor "
               "WHERE cursor.space_id = ")
        .bind(space_id)
        .push(" AND cursor.asset_id = ")
        .bind(*after)
        .push(")");
  }
  // asset_id makes the order total; without it, assets with equal times could be repeated or
  // skipped between pages.
  query.push(" ORDER BY a.timeline_at DESC, a.asset_id DESC LIMIT ").bind(static_cast<std::int64_t>(limit));
  return run_asset_summaries(pool, query);
}

}  // namespace ambrisa::db::catalog
