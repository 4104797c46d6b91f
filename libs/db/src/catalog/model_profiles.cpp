/*
 * Registers a model profile under a caller-chosen id, so that repeating an identical registration
 * succeeds and a differing one fails. Registration inserts without overwriting, then reads the row
 * back and compares it with the request. The pool variant borrows a connection, runs that check on
 * it and hands back the id it was given.
 */
#include "ambrisa/db/catalog/model_profiles.hpp"

#include <algorithm>
#include <cctype>

namespace ambrisa::db::catalog {

std::expected<void, DbError> register_model_profile(Connection& conn, const Uuid& model_profile_id,
                                                    const Uuid& space_id, const std::string& capability,
                                                    const std::string& profile_version, const Json& manifest) {
  const auto blank = [](const std::string& s) {
    // An empty string is blank too, since all_of holds on an empty range; unsigned char keeps
    // bytes above 127 from reaching isspace as negative values.
    return std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isspace(c) != 0; });
  };
  if (blank(capability) || blank(profile_version)) return std::unexpected(DbError(DbErrorCode::InvalidModelProfile));
  if (auto done = conn.execute("INSERT INTO model_profiles (model_profile_id, space_id, capability, profile_version, "
                               "manifest) VALUES ($1, $2, $3, $4, $5) ON CONFLICT DO NOTHING",
                               {model_profile_id, space_id, capability, profile_version, manifest});
      !done) {
    return std::unexpected(done.error());
  }
  // The insert succeeds even when it skipped the row, so the stored values decide the outcome.
  // Comparing as jsonb ignores key order and spacing in the manifest.
  auto same = conn.query_optional(
      "SELECT (capability = $3 AND profile_version = $4 AND manifest = $5::jsonb) AS same FROM model_profiles "
      "WHERE model_profile_id = $1 AND space_id = $2",
      {model_profile_id, space_id, capability, profile_version, manifest});
  if (!same) return std::unexpected(same.error());
  // No row under this id and space means the insert gave way to some other row, so it counts as
  // unequal and ends as ModelProfileConflict.
  auto equal = *same ? (**same).get<bool>("same") : std::expected<bool, DbError>(false);
  if (!equal) return std::unexpected(equal.error());
  if (!*equal) return std::unexpected(DbError(DbErrorCode::ModelProfileConflict));
  return {};
}

std::expected<Uuid, DbError> ensure_model_profile(const Pool& pool, const Uuid& model_profile_id, const Uuid& space_id,
                                                  const std::string& capability, const std::string& profile_version,
                                                  const Json& manifest) {
  auto conn = pool.acquire();
  if (!conn) return std::unexpected(conn.error());
  if (auto registered = register_model_profile(**conn, model_profile_id, space_id, capability, profile_version, manifest);
      !registered) {
    return std::unexpected(registered.error());
  }
  return model_profile_id;
}

}  // namespace ambrisa::db::catalog
