#include "ambrisa/db/catalog/model_profiles.hpp"

#include <algorithm>
#include <cctype>

namespace ambrisa::db::catalog {
namespace {

bool has_content(const std::string& text) {
  return std::any_of(text.begin(), text.end(), [](unsigned char c) { return !std::isspace(c); });
}

}  // namespace

std::expected<Uuid, DbError> ensure_model_profile(const Pool& pool, const Uuid& model_profile_id, const Uuid& space_id,
                                                  const std::string& capability, const std::string& profile_version,
                                                  const Json& manifest) {
  if (!has_content(capability) || !has_content(profile_version)) {
    return std::unexpected(DbError(DbErrorCode::InvalidModelProfile));
  }
  auto conn = pool.acquire();
  if (!conn) return std::unexpected(conn.error());
  auto row = (*conn)->query_optional(
      "INSERT INTO model_profiles (model_profile_id, space_id, capability, profile_version, manifest) "
      "VALUES ($1, $2, $3, $4, $5) ON CONFLICT (model_profile_id, space_id) DO UPDATE SET model_profile_id = "
      "EXCLUDED.model_profile_id WHERE model_profiles.capability = EXCLUDED.capability AND "
      "model_profiles.profile_version = EXCLUDED.profile_version AND model_profiles.manifest = EXCLUDED.manifest "
      "RETURNING model_profile_id",
      {model_profile_id, space_id, capability, profile_version, manifest});
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::unexpected(DbError(DbErrorCode::ModelProfileConflict));
  return (**row).get<Uuid>("model_profile_id");
}

}  // namespace ambrisa::db::catalog
