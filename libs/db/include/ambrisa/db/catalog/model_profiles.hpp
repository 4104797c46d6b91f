#pragma once

// Registration of the model profiles that analysis results are stored under.

#include <expected>
#include <string>

#include "ambrisa/db/connection.hpp"
#include "ambrisa/db/error.hpp"
#include "ambrisa/db/pool.hpp"
#include "ambrisa/db/value.hpp"

namespace ambrisa::db::catalog {

// Registers (id, space) with its capability, version and manifest. An
// identical stored row is accepted; a row of the same id and space that
// differs in any of the three, or an id or a capability and version already
// taken otherwise, is refused (ModelProfileConflict) and kept as it is. A
// capability or version without a non-blank character is refused before the
// statement (InvalidModelProfile).
std::expected<Uuid, DbError> ensure_model_profile(const Pool& pool, const Uuid& model_profile_id, const Uuid& space_id,
                                                  const std::string& capability, const std::string& profile_version,
                                                  const Json& manifest);

// The same on a connection the caller holds (inside its transaction where it has one).
std::expected<void, DbError> register_model_profile(Connection& conn, const Uuid& model_profile_id,
                                                    const Uuid& space_id, const std::string& capability,
                                                    const std::string& profile_version, const Json& manifest);

}  // namespace ambrisa::db::catalog
