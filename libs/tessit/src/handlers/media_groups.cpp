/*
 * Decides which recorded media pairs may be grouped without a user's confirmation, and creates
 * those groups. auto_group_media_pairs reads the observations of one path, passes each through
 * pair_qualifies_for_auto_grouping, and turns the ones that pass into groups. The qualification
 * first checks the row's state and paths, then hands it to the rules of its pair kind, which test
 * the file names against the stored JSON evidence. An unknown kind or evidence method does not
 * qualify.
 */
#include "ambrisa/tessit/handlers/media_groups.hpp"

#include "ambrisa/json/json.hpp"

#include "path_names.hpp"

#include <array>
#include <cctype>
#include <optional>

namespace ambrisa::tessit::handlers {

namespace {

using namespace path_names;

// Returns null for a missing key and for a value that is not an object, so callers need no check
// of their own. A key holding JSON null still yields a pointer, which is why callers also test the
// type. The pointer refers into the object passed in.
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
    // The cast matters: isspace is undefined for negative values, which a plain char can hold for
    // bytes above 127.
    if (!std::isspace(static_cast<unsigned char>(c))) return true;
  }
  return false;
}


// Requires evidence of a shared content identifier plus matching file names. Both hashes in the
// evidence must equal the row's own, so evidence gathered for other file content does not qualify.
bool live_rules(const ListedPairObservation& row, const PathParts& primary, const PathParts& companion) {
  const auto& evidence = row.evidence;
  const auto* identifier = member(evidence, "identifier");
  // The order of these tests counts: the pointer and its type are checked before get_ref, which
  // throws on a value that is not a string.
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
  // The companion may repeat the stem or add a suffix: for the primary IMG_1.heic both IMG_1.mov
  // and IMG_1_hevc.mov fit.
  return iequal(primary.stem, companion.stem) || iequal(std::string(primary.stem) + "_hevc", companion.stem);
}

// Accepts two kinds of evidence. A recorded raw file name must match the companion's whole name,
// extension included; the stem fallback compares less, so it also demands a raw extension on the
// companion.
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

}  // namespace

std::expected<std::vector<ListedPairObservation>, db::DbError> list_media_pair_observations(
    const db::Pool& pool, const platform::Uuid& library_id) {
  return db::catalog::list_library_media_pair_observations(pool, library_id);
}

bool pair_qualifies_for_auto_grouping(const ListedPairObservation& row, std::string_view relative_path) {
  if (row.observation_state != "candidate" || !row.is_current || !row.sources_available) return false;
  // The path may be either half of the pair, so grouping can start from the primary or from the
  // companion.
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
  return db::catalog::insert_media_pair_group(
      pool, space_id,
      db::catalog::MediaPairConfirmation{library_id, std::string(primary_relative_path),
                                         std::string(companion_relative_path), std::string(pair_kind),
                                         std::string(evidence_digest)});
}

// Tries each qualifying row of the path, not just one pair, so a file with several companions can
// lead to several attempts.
std::expected<void, db::DbError> auto_group_media_pairs(const db::Pool& pool, std::string_view relative_path,
                                                        const platform::Uuid& space_id,
                                                        const platform::Uuid& library_id) {
  // Only this file's pairs can qualify: the listing is read for its path alone.
  auto rows = db::catalog::list_library_media_pair_observations_of_path(pool, library_id, relative_path);
  if (!rows) return std::unexpected(rows.error());
  for (const auto& row : *rows) {
    if (!pair_qualifies_for_auto_grouping(row, relative_path)) continue;
    auto group = create_media_group_from_observation(pool, space_id, library_id, row.primary_relative_path,
                                                     row.companion_relative_path, row.pair_kind,
                                                     row.evidence_digest);
    // A pair that cannot be confirmed is passed over and the remaining rows are still tried; any
    // other error ends the loop at once.
    if (!group && group.error().code() != db::DbErrorCode::MediaPairNotConfirmable) {
      return std::unexpected(group.error());
    }
  }
  return {};
}

}  // namespace ambrisa::tessit::handlers
