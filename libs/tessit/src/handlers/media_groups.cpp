#include "ambrisa/tessit/handlers/media_groups.hpp"

#include "ambrisa/json/json.hpp"

#include "path_names.hpp"

#include <array>
#include <cctype>
#include <optional>

namespace ambrisa::tessit::handlers {

namespace {

using namespace path_names;

constexpr std::string_view kListSql =
    "SELECT observation.library_id, observation.primary_relative_path, observation.companion_relative_path, "
    "observation.pair_kind, observation.primary_blob_hash, observation.companion_blob_hash, "
    "observation.parser_version, observation.evidence_digest, observation.evidence, "
    "CASE WHEN EXISTS (SELECT 1 FROM media_groups confirmed_group WHERE confirmed_group.space_id = "
    "(SELECT library.space_id FROM managed_libraries library WHERE library.library_id = observation.library_id) "
    "AND confirmed_group.pair_observation_digest = observation.evidence_digest) THEN 'confirmed' "
    "ELSE observation.observation_state END AS observation_state, observation.is_current, observation.observed_at, "
    "observation.last_seen_at, primary_file.state <> 'missing' AND companion_file.state <> 'missing' AS "
    "sources_available FROM media_pair_observations observation JOIN library_files primary_file ON "
    "primary_file.library_id = observation.library_id AND primary_file.relative_path = "
    "observation.primary_relative_path AND primary_file.blob_hash = observation.primary_blob_hash "
    "JOIN library_files companion_file ON companion_file.library_id = observation.library_id AND "
    "companion_file.relative_path = observation.companion_relative_path AND companion_file.blob_hash = "
    "observation.companion_blob_hash WHERE observation.library_id = $1 AND observation.is_current "
    "ORDER BY lower(observation.primary_relative_path), observation.primary_relative_path, "
    "observation.companion_relative_path";

constexpr std::string_view kSourceAssetSql =
    "SELECT assets.asset_id, assets.media_kind FROM asset_sources JOIN assets ON assets.asset_id = "
    "asset_sources.asset_id JOIN library_files ON library_files.library_id = asset_sources.library_id AND "
    "library_files.relative_path = asset_sources.relative_path WHERE asset_sources.library_id = $1 AND "
    "asset_sources.relative_path = $2 AND assets.space_id = $3 AND assets.original_blob_hash = $4 AND "
    "library_files.state <> 'missing'";

const nlohmann::json* member(const nlohmann::json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

bool string_equals(const nlohmann::json& object, const char* key, std::string_view expected) {
  const auto* value = member(object, key);
  return value && value->is_string() && value->get_ref<const std::string&>() == expected;
}

bool has_non_blank(std::string_view text) {
  for (char c : text) {
    if (!std::isspace(static_cast<unsigned char>(c))) return true;
  }
  return false;
}


bool live_rules(const ListedPairObservation& row, const PathParts& primary, const PathParts& companion) {
  const auto& evidence = row.evidence;
  const auto* identifier = member(evidence, "identifier");
  if (!string_equals(evidence, "method", "content_identifier") || !identifier || !identifier->is_string() ||
      !has_non_blank(identifier->get_ref<const std::string&>()) ||
      !string_equals(evidence, "primaryBlobSha256", row.primary_blob_hash) ||
      !string_equals(evidence, "companionBlobSha256", row.companion_blob_hash)) {
    return false;
  }
  if (!iequal(primary.parent, companion.parent)) return false;
  if (!extension_in(primary, {"jpeg", "heic", "heif", "jpg", "jpe"}) || !extension_in(companion, {"mov"})) {
    return false;
  }
  return iequal(primary.stem, companion.stem) || iequal(std::string(primary.stem) + "_hevc", companion.stem);
}

bool raw_jpeg_rules(const ListedPairObservation& row, const PathParts& primary, const PathParts& companion) {
  if (!iequal(primary.parent, companion.parent) || !extension_in(primary, {"jpeg", "heic", "jpg"})) return false;
  const auto& evidence = row.evidence;
  if (string_equals(evidence, "method", "raw_file_name")) {
    const auto* raw = member(evidence, "rawFileName");
    if (!raw || !raw->is_string()) return false;
    const auto& name = raw->get_ref<const std::string&>();
    return is_bare_file_name(name) && iequal(name, companion.name);
  }
  if (string_equals(evidence, "method", "same_stem_fallback")) {
    return is_raw_extension(companion) && iequal(primary.stem, companion.stem);
  }
  return false;
}

bool kinds_fit(std::string_view pair_kind, std::string_view primary, std::string_view companion) {
  if (pair_kind == "raw_jpeg") return primary == "image" && companion == "raw_image";
  return primary == "image" && companion == "video";  // live_zevir, motion_zevir
}

template <class T>
std::expected<T, db::DbError> column(const db::Row& row, std::string_view name) {
  return row.get<T>(name);
}

}  // namespace

std::expected<std::vector<ListedPairObservation>, db::DbError> list_media_pair_observations(
    const db::Pool& pool, const platform::Uuid& library_id) {
  auto conn = pool.acquire();
  if (!conn) return std::unexpected(conn.error());
  auto rows = (*conn)->query(kListSql, {library_id});
  if (!rows) return std::unexpected(rows.error());
  std::vector<ListedPairObservation> out;
  for (const auto& row : *rows) {
    db::RowReader r(row);
    ListedPairObservation item{
        .library_id = r.get<platform::Uuid>("library_id"),
        .primary_relative_path = r.get<std::string>("primary_relative_path"),
        .companion_relative_path = r.get<std::string>("companion_relative_path"),
        .pair_kind = r.get<std::string>("pair_kind"),
        .primary_blob_hash = r.get<std::string>("primary_blob_hash"),
        .companion_blob_hash = r.get<std::string>("companion_blob_hash"),
        .parser_version = r.get<std::string>("parser_version"),
        .evidence_digest = r.get<std::string>("evidence_digest"),
        .evidence = {},
        .observation_state = r.get<std::string>("observation_state"),
        .is_current = r.get<bool>("is_current"),
        .observed_at = r.get<db::Timestamp>("observed_at"),
        .last_seen_at = r.get<db::Timestamp>("last_seen_at"),
        .sources_available = r.get<bool>("sources_available"),
    };
    const auto evidence = r.get<db::Json>("evidence");
    if (!r.ok()) return std::unexpected(r.error());
    auto parsed = json::parse(evidence.text);
    if (parsed) item.evidence = std::move(*parsed);
    out.push_back(std::move(item));
  }
  return out;
}

bool pair_qualifies_for_auto_grouping(const ListedPairObservation& row, std::string_view relative_path) {
  if (row.observation_state != "candidate" || !row.is_current || !row.sources_available) return false;
  if (!iequal(relative_path, row.primary_relative_path) && !iequal(relative_path, row.companion_relative_path)) {
    return false;
  }
  const auto primary = split(row.primary_relative_path);
  const auto companion = split(row.companion_relative_path);
  if (row.pair_kind == "live_zevir") return live_rules(row, primary, companion);
  if (row.pair_kind == "raw_jpeg") return raw_jpeg_rules(row, primary, companion);
  return false;
}

std::expected<MediaGroup, db::DbError> create_media_group_from_observation(
    const db::Pool& pool, const platform::Uuid& space_id, const platform::Uuid& library_id,
    std::string_view primary_relative_path, std::string_view companion_relative_path, std::string_view pair_kind,
    std::string_view evidence_digest) {
  if (pair_kind != "raw_jpeg" && pair_kind != "live_zevir" && pair_kind != "motion_zevir") {
    return std::unexpected(db::DbError(db::DbErrorCode::InvalidMediaPairObservation, "pair kind is invalid"));
  }
  const auto not_confirmable = [] { return std::unexpected(db::DbError(db::DbErrorCode::MediaPairNotConfirmable)); };
  auto tx = pool.begin();
  if (!tx) return std::unexpected(tx.error());
  auto observation = (*tx)->query_optional(
      "SELECT primary_blob_hash, companion_blob_hash, observation_state FROM media_pair_observations "
      "WHERE library_id = $1 AND primary_relative_path = $2 AND companion_relative_path = $3 AND pair_kind = $4 "
      "AND evidence_digest = $5 AND is_current FOR UPDATE",
      {library_id, primary_relative_path, companion_relative_path, pair_kind, evidence_digest});
  if (!observation) return std::unexpected(observation.error());
  if (!*observation) return not_confirmable();
  auto state = column<std::string>(**observation, "observation_state");
  auto primary_hash = column<std::string>(**observation, "primary_blob_hash");
  auto companion_hash = column<std::string>(**observation, "companion_blob_hash");
  if (!state) return std::unexpected(state.error());
  if (!primary_hash) return std::unexpected(primary_hash.error());
  if (!companion_hash) return std::unexpected(companion_hash.error());
  if (*state != "candidate") return not_confirmable();

  struct SourceAsset {
    platform::Uuid asset_id;
    std::string media_kind;
  };
  const auto source_asset = [&](std::string_view path,
                                const std::string& hash) -> std::expected<std::optional<SourceAsset>, db::DbError> {
    auto row = (*tx)->query_optional(kSourceAssetSql, {library_id, path, space_id, hash});
    if (!row) return std::unexpected(row.error());
    if (!*row) return std::optional<SourceAsset>{};
    auto id = column<platform::Uuid>(**row, "asset_id");
    auto kind = column<std::string>(**row, "media_kind");
    if (!id) return std::unexpected(id.error());
    if (!kind) return std::unexpected(kind.error());
    return std::optional<SourceAsset>{SourceAsset{*id, *kind}};
  };
  auto primary = source_asset(primary_relative_path, *primary_hash);
  if (!primary) return std::unexpected(primary.error());
  if (!*primary) return not_confirmable();
  auto companion = source_asset(companion_relative_path, *companion_hash);
  if (!companion) return std::unexpected(companion.error());
  if (!*companion) return not_confirmable();
  if (!kinds_fit(pair_kind, (*primary)->media_kind, (*companion)->media_kind)) return not_confirmable();

  auto inserted = (*tx)->query_one(
      "INSERT INTO media_groups (group_id, space_id, group_kind, primary_asset_id, companion_asset_id, "
      "pair_observation_digest) VALUES ($1, $2, $3, $4, $5, $6) ON CONFLICT (space_id, primary_asset_id, "
      "group_kind) DO UPDATE SET companion_asset_id = EXCLUDED.companion_asset_id, pair_observation_digest = "
      "EXCLUDED.pair_observation_digest RETURNING group_id, space_id, group_kind, primary_asset_id, "
      "companion_asset_id, pair_observation_digest",
      {platform::Uuid::random_v4(), space_id, pair_kind, (*primary)->asset_id, (*companion)->asset_id,
       evidence_digest});
  if (!inserted) {
    const auto* client = inserted.error().client();
    if (client && client->sqlstate == "23505" && client->constraint == "media_groups_space_id_companion_asset_id_key") {
      return std::unexpected(db::DbError(db::DbErrorCode::MediaGroupConflict));
    }
    return std::unexpected(inserted.error());
  }
  db::RowReader r(*inserted);
  MediaGroup group{.group_id = r.get<platform::Uuid>("group_id"),
                   .space_id = r.get<platform::Uuid>("space_id"),
                   .group_kind = r.get<std::string>("group_kind"),
                   .primary_asset_id = r.get<platform::Uuid>("primary_asset_id"),
                   .companion_asset_id = r.get<platform::Uuid>("companion_asset_id"),
                   .pair_observation_digest = r.get<std::string>("pair_observation_digest")};
  if (!r.ok()) return std::unexpected(r.error());
  if (auto c = tx->commit(); !c) return std::unexpected(c.error());
  return group;
}

std::expected<void, db::DbError> auto_group_media_pairs(const db::Pool& pool, std::string_view relative_path,
                                                        const platform::Uuid& space_id,
                                                        const platform::Uuid& library_id) {
  auto rows = list_media_pair_observations(pool, library_id);
  if (!rows) return std::unexpected(rows.error());
  for (const auto& row : *rows) {
    if (!pair_qualifies_for_auto_grouping(row, relative_path)) continue;
    auto group = create_media_group_from_observation(pool, space_id, library_id, row.primary_relative_path,
                                                     row.companion_relative_path, row.pair_kind,
                                                     row.evidence_digest);
    if (!group && group.error().code() != db::DbErrorCode::MediaPairNotConfirmable) {
      return std::unexpected(group.error());
    }
  }
  return {};
}

}  // namespace ambrisa::tessit::handlers
