/*
 * Records file renames, moves, copies and recoverable trashing, and keeps the library catalog in
 * step with them. An operation is planned first, which fixes the full set of paths and expected
 * hashes, and is then switched to applying. Once running, it can report progress and is closed by
 * commit_file_operation, which rewrites the catalog rows in one transaction. An applied operation
 * can be switched to rolling_back, and the same commit then runs the moves in reverse. The code
 * here changes database rows only and does not touch files on disk. In the list of moves, the main
 * file comes first.
 */
#include "ambrisa/db/catalog/file_operations.hpp"

#include "ambrisa/db/connection.hpp"
#include "ambrisa/platform/utf8.hpp"

#include <algorithm>
#include <map>

#include <nlohmann/json.hpp>

namespace ambrisa::db::catalog {
namespace {

// Used where file_operations is the only table in the query. fetch_file_operation spells the
// columns out with a prefix, because library_id also exists in the joined table, so a new column
// must be added in both places.
constexpr std::string_view kRecordColumns =
    "operation_id, space_id, library_id, operation_kind, state, source_relative_path, target_relative_path, "
    "expected_blob_hash, sidecar_renames, error, created_at, updated_at, completed_at, progress_completed, "
    "progress_total";

// invalid() is for bad arguments or a state that does not permit the step; conflict() is for a
// catalog that does not match what the operation needs, such as a target path already taken.
DbError invalid() { return DbError(DbErrorCode::InvalidFileOperation); }
DbError conflict() { return DbError(DbErrorCode::FileOperationConflict); }

bool known_kind(std::string_view kind) {
  return kind == "rename" || kind == "move" || kind == "copy" || kind == "recoverable_trash";
}

// Decoding is strict: one element with a missing or non-string field, or an unreadable hash, fails
// the whole list. A partly decoded list would move some files and leave their companions behind.
std::expected<std::vector<FileOperationSidecarRename>, DbError> decode_renames(const Json& value) {
  // The last argument turns exceptions off, so malformed text gives a discarded value that is
  // tested below.
  auto parsed = nlohmann::json::parse(value.text, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_array()) {
    return std::unexpected(DbError(JsonError{"sidecar renames must be an array of rename records"}));
  }
  std::vector<FileOperationSidecarRename> renames;
  for (const auto& element : parsed) {
    if (!element.is_object()) return std::unexpected(DbError(JsonError{"sidecar rename must be an object"}));
    std::string fields[3];
    const char* keys[3] = {"sourceRelativePath", "targetRelativePath", "expectedBlobHash"};
    for (int i = 0; i < 3; ++i) {
      auto it = element.find(keys[i]);
      if (it == element.end()) return std::unexpected(DbError(JsonError{std::string("missing field `") + keys[i] + "`"}));
      if (!it->is_string()) {
        return std::unexpected(DbError(JsonError{std::string("field `") + keys[i] + "` must be a string"}));
      }
      fields[i] = it->get<std::string>();
    }
    auto hash = parse_blob_hash(fields[2]);
    if (!hash) return std::unexpected(DbError(JsonError{hash.error().message()}));
    renames.push_back({std::move(fields[0]), std::move(fields[1]), std::move(*hash)});
  }
  return renames;
}

// The keys must stay the same as in decode_renames. The trash summary query also reads
// targetRelativePath from this JSON directly in SQL.
Json encode_renames(const std::vector<FileOperationSidecarRename>& renames) {
  nlohmann::ordered_json array = nlohmann::ordered_json::array();
  for (const auto& rename : renames) {
    array.push_back({{"sourceRelativePath", rename.source_relative_path},
                     {"targetRelativePath", rename.target_relative_path},
                     {"expectedBlobHash", rename.expected_blob_hash.hex}});
  }
  return Json{array.dump()};
}

// Puts the main file first and the additional renames after it. commit_file_operation relies on
// this order: it takes front() as the primary and starts its sidecar pass at index 1.
std::vector<FileOperationSidecarRename> compose_moves(const FileOperationRecord& record) {
  std::vector<FileOperationSidecarRename> moves;
  moves.push_back({record.source_relative_path, record.target_relative_path, record.expected_blob_hash});
  moves.insert(moves.end(), record.sidecar_renames.begin(), record.sidecar_renames.end());
  return moves;
}

// Folder part and file name of a path whose folders are separated by "/" or "\".
std::pair<std::string_view, std::string_view> split_parent(std::string_view path) {
  const std::size_t cut = path.find_last_of("/\\");
  if (cut == std::string_view::npos) return {std::string_view{}, path};
  return {path.substr(0, cut), path.substr(cut + 1)};
}

// Stem and extension of a file name; none when it has no extension (no full
// stop, or only a leading one).
std::optional<std::pair<std::string_view, std::string_view>> stem_and_extension(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return std::pair{name.substr(0, dot), name.substr(dot + 1)};
}

// Unlike stem_and_extension, this accepts a name without an extension and returns it whole:
// "photo" and ".hidden" come back unchanged, "photo.jpg" gives "photo". Only an empty name gives
// nothing.
std::optional<std::string_view> file_stem(std::string_view name) {
  if (name.empty()) return std::nullopt;
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return name;
  return name.substr(0, dot);
}

// Folds ASCII letters only; other bytes must match exactly. The size test must come first, because
// std::equal reads as many characters from b as a has.
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

bool iends_with(std::string_view text, std::string_view suffix) {
  // The size test keeps the subtraction from wrapping round when the text is shorter than the
  // suffix.
  return text.size() >= suffix.size() && iequals(text.substr(text.size() - suffix.size()), suffix);
}

std::expected<QueryResult, DbError> run(Connection& conn, std::string_view sql, const Params& params) {
  return conn.query(sql, params);
}

// Builds the PostgreSQL array literal that the query casts with ::uuid[]. Two ids give "{id1,id2}"
// and an empty list gives "{}".
std::string uuid_array(const std::vector<Uuid>& ids) {
  std::string text = "{";
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (i) text += ',';
    text += ids[i].to_string();
  }
  return text + "}";
}

}  // namespace

// Works out where the partner of a media pair goes when the main file is moved, or returns nothing
// when the two names don't pair up. The partner takes the target's folder and stem but keeps its
// own extension. For a live_zevir group, source "a/IMG_1.HEIC", partner "a/IMG_1_HEVC.MOV" and
// target "b/Beach.HEIC" give "b/Beach_HEVC.MOV".
std::optional<std::string> companion_target_path(std::string_view group_kind, std::string_view primary_source,
                                                 std::string_view partner_path, std::string_view primary_target) {
  auto [source_parent, source_name] = split_parent(primary_source);
  auto [partner_parent, partner_name] = split_parent(partner_path);
  // Partners must sit in the same folder as the source, compared without regard to ASCII case.
  if (!iequals(source_parent, partner_parent)) return std::nullopt;
  auto source_parts = stem_and_extension(source_name);
  auto partner_parts = stem_and_extension(partner_name);
  if (!source_parts || !partner_parts) return std::nullopt;
  auto [source_stem, source_ext] = *source_parts;
  auto [partner_stem, partner_ext] = *partner_parts;
  std::string_view base = source_stem;
  // Drops the five characters of "_HEVC", so a source named IMG_1_HEVC can also pair with a
  // partner named IMG_1.
  if (iends_with(base, "_HEVC")) base = base.substr(0, base.size() - 5);
  std::string suffix;
  if (group_kind == "live_zevir") {
    // A partner with the plain base name needs no suffix, so this branch is empty on purpose. The
    // next one remembers "_HEVC" so that the new name keeps it.
    if (iequals(partner_stem, base)) {
    } else if (iends_with(partner_stem, "_HEVC") && iequals(partner_stem.substr(0, partner_stem.size() - 5), base)) {
      suffix = "_HEVC";
    } else {
      return std::nullopt;
    }
    // At least one of the two files must be a mov; two stills with the same stem are not a pair of
    // this kind.
    if (!iequals(source_ext, "mov") && !iequals(partner_ext, "mov")) return std::nullopt;
  } else if (group_kind == "raw_jpeg") {
    // This kind compares the full stems, without removing "_HEVC".
    if (!iequals(partner_stem, source_stem)) return std::nullopt;
  } else {
    return std::nullopt;
  }
  auto [target_parent, target_name] = split_parent(primary_target);
  auto target_stem = file_stem(target_name);
  if (!target_stem) return std::nullopt;
  std::string name = std::string(*target_stem) + suffix + "." + std::string(partner_ext);
  // A target at the library root has no folder part, so no leading slash is added. Otherwise
  // backslashes in the folder are turned into "/" before joining.
  if (target_parent.empty()) return name;
  std::string parent(target_parent);
  std::replace(parent.begin(), parent.end(), '\\', '/');
  return parent + "/" + name;
}

// Used for rows from the insert, the listing and the single fetch, so each of those queries must
// return the columns named here.
std::expected<FileOperationRecord, DbError> decode_file_operation_row(const Row& row) {
  RowReader r(row);
  FileOperationRecord record;
  record.operation_id = r.get<Uuid>("operation_id");
  record.space_id = r.get<Uuid>("space_id");
  record.library_id = r.get<Uuid>("library_id");
  record.operation_kind = r.get<std::string>("operation_kind");
  record.state = r.get<std::string>("state");
  record.source_relative_path = r.get<std::string>("source_relative_path");
  record.target_relative_path = r.get<std::string>("target_relative_path");
  std::string hash = r.get<std::string>("expected_blob_hash");
  // The hash text is parsed next, so the reads so far are checked first; a second check covers the
  // remaining columns.
  if (!r.ok()) return std::unexpected(r.error());
  auto parsed = parse_blob_hash(hash);
  if (!parsed) return std::unexpected(parsed.error());
  record.expected_blob_hash = std::move(*parsed);
  Json renames = r.get<Json>("sidecar_renames");
  record.error = r.get<std::optional<std::string>>("error");
  record.created_at = r.get<Timestamp>("created_at");
  record.updated_at = r.get<Timestamp>("updated_at");
  record.completed_at = r.get<std::optional<Timestamp>>("completed_at");
  record.progress_completed = r.get<std::int64_t>("progress_completed");
  record.progress_total = r.get<std::optional<std::int64_t>>("progress_total");
  if (!r.ok()) return std::unexpected(r.error());
  auto decoded = decode_renames(renames);
  if (!decoded) return std::unexpected(decoded.error());
  record.sidecar_renames = std::move(*decoded);
  return record;
}

// Builds the whole plan in one transaction: it locks the source file, collects partners and
// sidecars with their new paths, checks that the targets are free, and stores the record. Any
// failure returns before the commit, so no partial plan is stored.
std::expected<FileOperationRecord, DbError> plan_file_operation(const Pool& pool, const FileOperationPlan& plan) {
  // These checks need no database and run before the transaction begins. Trimming is only used to
  // detect blank paths; the paths themselves are stored as given.
  if (platform::trim_unicode_whitespace(plan.source_relative_path).empty() ||
      platform::trim_unicode_whitespace(plan.target_relative_path).empty() ||
      plan.source_relative_path == plan.target_relative_path || !known_kind(plan.operation_kind)) {
    return std::unexpected(invalid());
  }
  auto tx = pool.begin();
  if (!tx) return std::unexpected(tx.error());

  // Requires the asset to be in the given space, outside the trash and present at exactly this
  // path of this library. The lock covers only the library_files row and lasts until the
  // transaction ends, so its hash can't change while the plan is built.
  auto original = (*tx)->query_optional(
      "SELECT file.blob_hash, file.state FROM assets asset JOIN asset_sources source ON source.asset_id = "
      "asset.asset_id JOIN managed_libraries library ON library.library_id = source.library_id JOIN library_files "
      "file ON file.library_id = source.library_id AND file.relative_path = source.relative_path WHERE "
      "asset.asset_id = $1 AND asset.space_id = $2 AND asset.trashed_at IS NULL AND source.library_id = $3 AND "
      "source.relative_path = $4 FOR UPDATE OF file",
      {plan.asset_id, plan.space_id, plan.library_id, plan.source_relative_path});
  if (!original) return std::unexpected(original.error());
  if (!*original) return std::unexpected(DbError(DbErrorCode::AssetNotFound));
  auto state = (*original)->get<std::string>("state");
  if (!state) return std::unexpected(state.error());
  auto hash_text = (*original)->get<std::optional<std::string>>("blob_hash");
  if (!hash_text) return std::unexpected(hash_text.error());
  // Without a known content hash the commit would have nothing to compare against, so only hashed
  // files can be planned.
  if (*state != "hashed" || !*hash_text) return std::unexpected(invalid());
  auto source_hash = parse_blob_hash(**hash_text);
  if (!source_hash) return std::unexpected(source_hash.error());

  // Picks up sidecars in two cases: those observed for this source path with its current hash,
  // and, when this asset is the companion of a group, those belonging to the group's primary file.
  // Both need a current observation and a hashed file.
  auto sidecars = run(
      **tx,
      "SELECT observation.relative_path, observation.primary_source_relative_path, file.blob_hash FROM "
      "sidecar_observations observation JOIN library_files file ON file.library_id = observation.library_id AND "
      "file.relative_path = observation.relative_path WHERE observation.library_id = $1 AND observation.is_current "
      "AND file.state = 'hashed' AND ((observation.primary_source_relative_path = $2 AND "
      "observation.primary_blob_hash = $3) OR EXISTS (SELECT 1 FROM media_groups media_group JOIN asset_sources "
      "primary_source ON primary_source.asset_id = media_group.primary_asset_id AND primary_source.library_id = $1 "
      "AND primary_source.relative_path = observation.primary_source_relative_path WHERE media_group.space_id = $4 "
      "AND media_group.companion_asset_id = $5)) ORDER BY observation.relative_path FOR UPDATE OF file",
      {plan.library_id, plan.source_relative_path, source_hash->hex, plan.space_id, plan.asset_id});
  if (!sidecars) return std::unexpected(sidecars.error());

  // For each group the asset belongs to, the CASE picks the other member. A partner with several
  // source paths in the library gives several rows, and the ordering by group keeps them next to
  // each other for the loop below.
  auto partners = run(
      **tx,
      "SELECT media_group.group_id, media_group.group_kind, source.relative_path, file.blob_hash FROM media_groups "
      "media_group JOIN asset_sources source ON source.asset_id = CASE WHEN media_group.primary_asset_id = $3 THEN "
      "media_group.companion_asset_id ELSE media_group.primary_asset_id END AND source.library_id = $1 JOIN "
      "library_files file ON file.library_id = source.library_id AND file.relative_path = source.relative_path WHERE "
      "media_group.space_id = $2 AND $3 IN (media_group.primary_asset_id, media_group.companion_asset_id) AND "
      "file.state = 'hashed' ORDER BY media_group.group_id, source.relative_path FOR UPDATE OF file",
      {plan.library_id, plan.space_id, plan.asset_id});
  if (!partners) return std::unexpected(partners.error());

  std::vector<FileOperationSidecarRename> extra;
  std::map<std::string, std::string> partner_targets;
  {
    std::optional<Uuid> group;
    bool chosen = false;
    for (const Row& row : *partners) {
      RowReader r(row);
      const Uuid group_id = r.get<Uuid>("group_id");
      const std::string kind = r.get<std::string>("group_kind");
      const std::string path = r.get<std::string>("relative_path");
      const std::string hash = r.get<std::string>("blob_hash");
      if (!r.ok()) return std::unexpected(r.error());
      auto partner_hash = parse_blob_hash(hash);
      if (!partner_hash) return std::unexpected(partner_hash.error());
      // A new group resets the flag. This works only because the rows arrive sorted by group_id.
      if (!group || *group != group_id) {
        group = group_id;
        chosen = false;
      }
      auto target = companion_target_path(kind, plan.source_relative_path, path, plan.target_relative_path);
      // A partner whose name does not fit the pair is left where it is and does not stop the
      // operation.
      if (!target) continue;
      // Two matching paths in the same group leave no clear choice of which to move, so planning
      // stops with a conflict.
      if (chosen) return std::unexpected(conflict());
      chosen = true;
      // Remembered by old path, so that sidecars attached to the partner can follow it in the next
      // loop.
      partner_targets[path] = *target;
      extra.push_back({path, *target, std::move(*partner_hash)});
    }
  }
  for (const Row& row : *sidecars) {
    RowReader r(row);
    const std::string path = r.get<std::string>("relative_path");
    const std::string primary = r.get<std::string>("primary_source_relative_path");
    const std::string hash = r.get<std::string>("blob_hash");
    if (!r.ok()) return std::unexpected(r.error());
    // A sidecar follows the file it belongs to: the partner's new path when its primary is a
    // moving partner, otherwise the main target.
    auto found = partner_targets.find(primary);
    const std::string& primary_target = found != partner_targets.end() ? found->second : plan.target_relative_path;
    // The sidecar name must be the full primary path followed by a full stop and more text. The
    // length test comes first, so the index into path stays in range.
    if (path.size() <= primary.size() || path.compare(0, primary.size(), primary) != 0 || path[primary.size()] != '.') {
      return std::unexpected(invalid());
    }
    auto sidecar_hash = parse_blob_hash(hash);
    if (!sidecar_hash) return std::unexpected(sidecar_hash.error());
    // The part after the primary path is carried over as it is. With primary "a/IMG.CR2", sidecar
    // "a/IMG.CR2.xmp" and target "b/New.CR2", the result is "b/New.CR2.xmp".
    extra.push_back({path, primary_target + path.substr(primary.size()), std::move(*sidecar_hash)});
  }

  std::vector<std::string> targets{plan.target_relative_path};
  for (const auto& rename : extra) targets.push_back(rename.target_relative_path);
  for (const auto& target : targets) {
    // A catalog row at the target blocks the plan whatever its state, so a file recorded as
    // missing still holds its path.
    auto taken = (*tx)->query_optional("SELECT 1 AS taken FROM library_files WHERE library_id = $1 AND relative_path = $2",
                                       {plan.library_id, target});
    if (!taken) return std::unexpected(taken.error());
    if (*taken) return std::unexpected(conflict());
  }

  // No state or times are given here, so they come from the table's defaults and reach the caller
  // through RETURNING.
  auto inserted = (*tx)->query_one(
      "INSERT INTO file_operations (operation_id, space_id, library_id, operation_kind, source_relative_path, "
      "target_relative_path, expected_blob_hash, sidecar_renames) VALUES ($1, $2, $3, $4, $5, $6, $7, $8) RETURNING " +
          std::string(kRecordColumns),
      {plan.operation_id, plan.space_id, plan.library_id, plan.operation_kind, plan.source_relative_path,
       plan.target_relative_path, source_hash->hex, encode_renames(extra)});
  if (!inserted) return std::unexpected(inserted.error());
  // Decoding before the commit means a row that can't be read back is not kept.
  auto record = decode_file_operation_row(*inserted);
  if (!record) return std::unexpected(record.error());
  if (auto committed = tx->commit(); !committed) return std::unexpected(committed.error());
  return record;
}

std::expected<std::optional<FileOperationDetails>, DbError> fetch_file_operation(const Pool& pool,
                                                                                 const Uuid& operation_id) {
  auto conn = pool.acquire();
  if (!conn) return std::unexpected(conn.error());
  auto row = (*conn)->query_optional(
      "SELECT library.root_path, operation.operation_id, operation.space_id, operation.library_id, "
      "operation.operation_kind, operation.state, operation.source_relative_path, operation.target_relative_path, "
      "operation.expected_blob_hash, operation.sidecar_renames, operation.error, operation.created_at, "
      "operation.updated_at, operation.completed_at, operation.progress_completed, operation.progress_total FROM "
      "file_operations operation JOIN managed_libraries library ON library.library_id = operation.library_id WHERE "
      "operation.operation_id = $1",
      {operation_id});
  if (!row) return std::unexpected(row.error());
  // An unknown id is a normal result, an empty optional inside a success, not an error.
  if (!*row) return std::optional<FileOperationDetails>{};
  auto root = (*row)->get<std::string>("root_path");
  if (!root) return std::unexpected(root.error());
  auto record = decode_file_operation_row(**row);
  if (!record) return std::unexpected(record.error());
  FileOperationDetails details{.operation = std::move(*record), .root_path = std::move(*root), .moves = {}};
  // Built after the record has been moved into details, so it must read details.operation and not
  // record.
  details.moves = compose_moves(details.operation);
  return std::optional<FileOperationDetails>{std::move(details)};
}

std::expected<std::vector<FileOperationRecord>, DbError> list_file_operations(const Pool& pool, const Uuid& space_id,
                                                                              std::uint16_t limit) {
  // Out-of-range limits are clamped instead of refused: 0 becomes 1 and 500 becomes 240.
  const std::int64_t clamped = std::clamp<std::int64_t>(limit, 1, 240);
  auto conn = pool.acquire();
  if (!conn) return std::unexpected(conn.error());
  auto rows = (*conn)->query("SELECT " + std::string(kRecordColumns) +
                                 " FROM file_operations WHERE space_id = $1 ORDER BY created_at DESC LIMIT $2",
                             {space_id, clamped});
  if (!rows) return std::unexpected(rows.error());
  return read_rows<FileOperationRecord>(*rows, decode_file_operation_row);
}

// Moves an operation between states and returns false when its present state does not permit the
// step or the id is unknown. Setting applied or rolled_back here changes the operation row alone;
// the catalog paths are rewritten only by commit_file_operation.
std::expected<bool, DbError> set_file_operation_state(const Pool& pool, const Uuid& operation_id,
                                                      std::string_view state,
                                                      const std::optional<std::string>& error) {
  std::string_view completed;
  // The guard goes into the WHERE clause, so testing the old state and writing the new one are a
  // single statement. Two callers trying to start the same planned operation can't both get true.
  std::string_view guard;
  if (state == "applying") {
    completed = "NULL";
    guard = "state = 'planned'";
  } else if (state == "rolling_back") {
    completed = "NULL";
    guard = "state = 'applied'";
  } else if (state == "applied" || state == "failed" || state == "rolled_back") {
    completed = "now()";
    // Both running states are accepted, so a failure can be recorded during either an apply or a
    // rollback.
    guard = "state IN ('applying', 'rolling_back')";
  } else {
    return std::unexpected(invalid());
  }
  auto conn = pool.acquire();
  if (!conn) return std::unexpected(conn.error());
  // Only the fixed fragments chosen above are joined into the SQL text; the state, error and id
  // are passed as parameters. A missing error writes NULL and clears an earlier message.
  const std::string sql = "UPDATE file_operations SET state = $1 , error = $2 , completed_at = " +
                          std::string(completed) + " , updated_at = now() WHERE operation_id = $3 AND " +
                          std::string(guard);
  auto changed = (*conn)->execute(sql, {std::string(state), error, operation_id});
  if (!changed) return std::unexpected(changed.error());
  return *changed == 1;
}

std::expected<bool, DbError> update_file_operation_progress(const Pool& pool, const Uuid& operation_id,
                                                            std::int64_t completed,
                                                            std::optional<std::int64_t> total) {
  // The total may be absent, which stores NULL, but when given it must not be below the completed
  // count. Equal values are fine, as with 5 of 5.
  if (completed < 0 || (total && *total < completed)) return std::unexpected(invalid());
  auto conn = pool.acquire();
  if (!conn) return std::unexpected(conn.error());
  // Only a running operation takes progress, so a late report after it has closed changes nothing
  // and returns false.
  auto changed = (*conn)->execute(
      "UPDATE file_operations SET progress_completed = $2, progress_total = $3, updated_at = now() WHERE "
      "operation_id = $1 AND state IN ('applying', 'rolling_back')",
      {operation_id, completed, total});
  if (!changed) return std::unexpected(changed.error());
  return *changed == 1;
}

// Rewrites the catalog for a running operation and closes it in the same transaction, so the paths
// and the state change together or not at all. The stored state picks the direction: applying goes
// from source to target, rolling_back from target to source. Returns true when it did the work and
// false when the operation was already closed with success.
std::expected<bool, DbError> commit_file_operation(const Pool& pool, const Uuid& operation_id) {
  auto tx = pool.begin();
  if (!tx) return std::unexpected(tx.error());
  // The row lock makes concurrent commits of one operation wait for each other. The second then
  // sees the final state and returns false below.
  auto locked = (*tx)->query_optional(
      "SELECT operation_kind, state, library_id, space_id, source_relative_path, target_relative_path, "
      "expected_blob_hash, sidecar_renames FROM file_operations WHERE operation_id = $1 FOR UPDATE",
      {operation_id});
  if (!locked) return std::unexpected(locked.error());
  if (!*locked) return std::unexpected(invalid());
  RowReader r(**locked);
  const std::string kind = r.get<std::string>("operation_kind");
  const std::string state = r.get<std::string>("state");
  const Uuid library_id = r.get<Uuid>("library_id");
  const Uuid space_id = r.get<Uuid>("space_id");
  FileOperationRecord record;
  record.source_relative_path = r.get<std::string>("source_relative_path");
  record.target_relative_path = r.get<std::string>("target_relative_path");
  const std::string hash_text = r.get<std::string>("expected_blob_hash");
  const Json renames_json = r.get<Json>("sidecar_renames");
  if (!r.ok()) return std::unexpected(r.error());
  if (!known_kind(kind)) return std::unexpected(invalid());
  // A repeated call after success is harmless and leaves the catalog as it is.
  if (state == "applied" || state == "rolled_back") {
    (void)tx->rollback();
    return false;
  }
  // Planned and failed operations can't be committed; the operation must be in one of the running
  // states.
  if (state != "applying" && state != "rolling_back") return std::unexpected(invalid());
  const bool forward = state == "applying";
  const bool copy = kind == "copy";
  auto hash = parse_blob_hash(hash_text);
  if (!hash) return std::unexpected(hash.error());
  record.expected_blob_hash = *hash;
  auto renames = decode_renames(renames_json);
  if (!renames) return std::unexpected(renames.error());
  record.sidecar_renames = std::move(*renames);
  const auto moves = compose_moves(record);
  // These two lambdas hide the direction from the rest of the function. They return references
  // into moves, which outlives their use.
  auto from_of = [&](const FileOperationSidecarRename& m) -> const std::string& {
    return forward ? m.source_relative_path : m.target_relative_path;
  };
  auto to_of = [&](const FileOperationSidecarRename& m) -> const std::string& {
    return forward ? m.target_relative_path : m.source_relative_path;
  };

  // Finds the asset linked to a path. An empty optional means that no asset is linked, as can
  // happen with sidecar files, and is separate from a database error.
  auto asset_at = [&](const std::string& path) -> std::expected<std::optional<Uuid>, DbError> {
    auto row = (*tx)->query_optional("SELECT asset_id FROM asset_sources WHERE library_id = $1 AND relative_path = $2",
                                     {library_id, path});
    if (!row) return std::unexpected(row.error());
    if (!*row) return std::optional<Uuid>{};
    auto id = (*row)->get<Uuid>("asset_id");
    if (!id) return std::unexpected(id.error());
    return std::optional<Uuid>{*id};
  };

  // Must be looked up before the loop, which removes the link between the old path and its asset.
  // Trashing needs an asset to mark, so its absence is a conflict.
  auto primary_asset = asset_at(from_of(moves.front()));
  if (!primary_asset) return std::unexpected(primary_asset.error());
  if (kind == "recoverable_trash" && !*primary_asset) return std::unexpected(conflict());

  std::vector<Uuid> assets;
  // First pass: moves the file rows and asset links, one path at a time, with the main file first.
  for (const auto& move : moves) {
    const std::string& from = from_of(move);
    const std::string& to = to_of(move);
    // Reads and locks the row being moved. Its size, times and scan id are carried over to the new
    // path below.
    auto file = (*tx)->query_optional(
        "SELECT observed_byte_length, observed_modified_unix_nanos, blob_hash, state, first_seen_at, last_seen_at, "
        "last_seen_scan_id FROM library_files WHERE library_id = $1 AND relative_path = $2 FOR UPDATE",
        {library_id, from});
    if (!file) return std::unexpected(file.error());
    if (!*file) return std::unexpected(conflict());
    RowReader f(**file);
    const auto file_hash = f.get<std::optional<std::string>>("blob_hash");
    const auto file_state = f.get<std::string>("state");
    const auto byte_length = f.get<std::int64_t>("observed_byte_length");
    const auto modified = f.get<std::int64_t>("observed_modified_unix_nanos");
    const auto first_seen = f.get<Timestamp>("first_seen_at");
    const auto last_seen = f.get<Timestamp>("last_seen_at");
    const auto last_scan = f.get<std::optional<Uuid>>("last_seen_scan_id");
    if (!f.ok()) return std::unexpected(f.error());
    if (!file_hash) return std::unexpected(conflict());
    auto stored = parse_blob_hash(*file_hash);
    if (!stored) return std::unexpected(stored.error());
    // The catalog must still hold the content that was planned. If a scan has since recorded
    // another hash or state, the whole commit stops and no rows change.
    if (*stored != move.expected_blob_hash || file_state != "hashed") return std::unexpected(conflict());

    // Undoing a copy only removes the copied path's rows. The original's rows were left in place
    // by the copy, so nothing is inserted and the rest of the loop body is skipped.
    if (copy && !forward) {
      auto copied = asset_at(from);
      if (!copied) return std::unexpected(copied.error());
      if (*copied) {
        auto removed = (*tx)->execute("DELETE FROM asset_sources WHERE library_id = $1 AND relative_path = $2",
                                      {library_id, from});
        if (!removed) return std::unexpected(removed.error());
      }
      auto removed = (*tx)->execute("DELETE FROM library_files WHERE library_id = $1 AND relative_path = $2",
                                    {library_id, from});
      if (!removed) return std::unexpected(removed.error());
      continue;
    }
    // Checked again even though planning did so, because another file may have been recorded at
    // the path since then. On a rollback this is the first check that the old path is still free.
    auto taken = (*tx)->query_optional("SELECT 1 AS taken FROM library_files WHERE library_id = $1 AND relative_path = $2",
                                       {library_id, to});
    if (!taken) return std::unexpected(taken.error());
    if (*taken) return std::unexpected(conflict());
    // Read before the deletes below, since the link is created again at the new path and the asset
    // may have to be marked as trashed.
    auto asset = asset_at(from);
    if (!asset) return std::unexpected(asset.error());
    if (*asset) assets.push_back(**asset);
    // A copy keeps the rows of its source; the other kinds remove them before the new ones are
    // inserted.
    if (!copy) {
      if (*asset) {
        auto removed = (*tx)->execute("DELETE FROM asset_sources WHERE library_id = $1 AND relative_path = $2",
                                      {library_id, from});
        if (!removed) return std::unexpected(removed.error());
      }
      auto removed = (*tx)->execute("DELETE FROM library_files WHERE library_id = $1 AND relative_path = $2",
                                    {library_id, from});
      if (!removed) return std::unexpected(removed.error());
    }
    // The first-seen and last-seen times come from the old row, so a moved file keeps its history
    // and does not look newly found.
    auto inserted = (*tx)->execute(
        "INSERT INTO library_files (library_id, relative_path, observed_byte_length, observed_modified_unix_nanos, "
        "blob_hash, state, first_seen_at, last_seen_at, last_seen_scan_id) VALUES ($1, $2, $3, $4, $5, 'hashed', $6, "
        "$7, $8)",
        {library_id, to, byte_length, modified, move.expected_blob_hash.hex, first_seen, last_seen, last_scan});
    if (!inserted) return std::unexpected(inserted.error());
    // The path may already have held this content, for instance when a rollback puts a file back,
    // so an existing version row is accepted.
    auto version = (*tx)->execute(
        "INSERT INTO library_file_versions (library_id, relative_path, blob_hash) VALUES ($1, $2, $3) ON CONFLICT DO "
        "NOTHING",
        {library_id, to, move.expected_blob_hash.hex});
    if (!version) return std::unexpected(version.error());
    // A copy links the new path to the same asset, which then has two sources with equal content.
    if (*asset) {
      auto source = (*tx)->execute("INSERT INTO asset_sources (library_id, relative_path, asset_id) VALUES ($1, $2, $3)",
                                   {library_id, to, **asset});
      if (!source) return std::unexpected(source.error());
    }
  }

  const std::string& primary_from = from_of(moves.front());
  const std::string& primary_to = to_of(moves.front());
  // Second pass: carries sidecar observations to the new paths. The main file at index 0 is
  // skipped, and so is an entry without a current observation that names the main file's old path
  // as its primary.
  for (std::size_t i = 1; i < moves.size(); ++i) {
    const std::string& from = from_of(moves[i]);
    const std::string& to = to_of(moves[i]);
    auto observation = (*tx)->query_optional(
        "SELECT blob_hash, parser_version, sidecar_kind, observed_byte_length, observed_modified_unix_nanos, "
        "result_payload_sha256, metadata, observation_state FROM sidecar_observations WHERE library_id = $1 AND "
        "relative_path = $2 AND is_current AND primary_source_relative_path = $3 FOR UPDATE",
        {library_id, from, primary_from});
    if (!observation) return std::unexpected(observation.error());
    if (!*observation) continue;
    RowReader o(**observation);
    const auto blob = o.get<std::string>("blob_hash");
    const auto parser = o.get<std::string>("parser_version");
    const auto sidecar_kind = o.get<std::string>("sidecar_kind");
    const auto length = o.get<std::int64_t>("observed_byte_length");
    const auto modified = o.get<std::int64_t>("observed_modified_unix_nanos");
    const auto payload = o.get<std::string>("result_payload_sha256");
    const auto metadata = o.get<Json>("metadata");
    const auto observation_state = o.get<std::string>("observation_state");
    if (!o.ok()) return std::unexpected(o.error());
    // After a move or an undo, the old path no longer has a current observation. A forward copy
    // leaves the source's observation current, because that sidecar is still there.
    if (!(copy && forward)) {
      auto cleared = (*tx)->execute(
          "UPDATE sidecar_observations SET is_current = false WHERE library_id = $1 AND relative_path = $2 AND "
          "is_current",
          {library_id, from});
      if (!cleared) return std::unexpected(cleared.error());
    }
    // Parameter 5 fills both primary path columns. A row with the same path, hash and parser
    // version can already exist, for example on a rollback to the old path; it is then made
    // current again and pointed at the restored primary instead of being duplicated.
    auto upserted = (*tx)->execute(
        "INSERT INTO sidecar_observations (library_id, relative_path, blob_hash, parser_version, "
        "primary_relative_path, sidecar_kind, observed_byte_length, observed_modified_unix_nanos, "
        "result_payload_sha256, metadata, observation_state, is_current, primary_source_relative_path, "
        "primary_blob_hash) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, true, $5, $12) ON CONFLICT "
        "(library_id, relative_path, blob_hash, parser_version) DO UPDATE SET primary_relative_path = "
        "EXCLUDED.primary_relative_path, primary_source_relative_path = EXCLUDED.primary_source_relative_path, "
        "primary_blob_hash = EXCLUDED.primary_blob_hash, is_current = true, last_seen_at = now()",
        {library_id, to, blob, parser, primary_to, sidecar_kind, length, modified, payload, metadata,
         observation_state, moves.front().expected_blob_hash.hex});
    if (!upserted) return std::unexpected(upserted.error());
  }

  if (kind == "recoverable_trash") {
    // The first pass has already collected the main asset, so it is now in the list twice.
    // std::unique drops only neighbouring equals, so the list is sorted first.
    assets.push_back(**primary_asset);
    std::sort(assets.begin(), assets.end());
    assets.erase(std::unique(assets.begin(), assets.end()), assets.end());
    // Marks the main asset and the linked assets of the files that moved with it, such as the
    // other half of a pair. The trashed_at condition raises the version only for assets whose mark
    // really changes.
    auto marked = (*tx)->execute(
        forward ? "UPDATE assets SET trashed_at = now(), organization_version = organization_version + 1 WHERE "
                  "space_id = $1 AND asset_id = ANY($2::uuid[]) AND trashed_at IS NULL"
                : "UPDATE assets SET trashed_at = NULL, organization_version = organization_version + 1 WHERE "
                  "space_id = $1 AND asset_id = ANY($2::uuid[]) AND trashed_at IS NOT NULL",
        {space_id, uuid_array(assets)});
    if (!marked) return std::unexpected(marked.error());
  }

  // No state guard is needed here, as the row has been locked since its state was read. A message
  // left by an earlier step is cleared.
  auto closed = (*tx)->execute(
      "UPDATE file_operations SET state = $2, error = NULL, completed_at = now(), updated_at = now() WHERE "
      "operation_id = $1",
      {operation_id, std::string(forward ? "applied" : "rolled_back")});
  if (!closed) return std::unexpected(closed.error());
  if (auto committed = tx->commit(); !committed) return std::unexpected(committed.error());
  return true;
}

// Finds the operation to roll back in order to bring an asset out of the trash. After an applied
// trashing the asset's source row sits at the target path, so the match is made on that path. The
// newest match wins, and an asset that is not in the trash gives an empty result.
std::expected<std::optional<Uuid>, DbError> find_restorable_trash_operation(const Pool& pool, const Uuid& space_id,
                                                                            const Uuid& asset_id) {
  auto conn = pool.acquire();
  if (!conn) return std::unexpected(conn.error());
  auto row = (*conn)->query_optional(
      "SELECT operation.operation_id FROM file_operations operation JOIN asset_sources source ON source.library_id = "
      "operation.library_id AND source.relative_path = operation.target_relative_path JOIN assets asset ON "
      "asset.asset_id = source.asset_id WHERE operation.space_id = $1 AND source.asset_id = $2 AND "
      "operation.operation_kind = 'recoverable_trash' AND operation.state = 'applied' AND asset.trashed_at IS NOT "
      "NULL ORDER BY operation.created_at DESC LIMIT 1",
      {space_id, asset_id});
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::optional<Uuid>{};
  auto id = (*row)->get<Uuid>("operation_id");
  if (!id) return std::unexpected(id.error());
  return std::optional<Uuid>{*id};
}

}  // namespace ambrisa::db::catalog
