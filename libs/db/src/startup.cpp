#include "startup.hpp"

namespace ambrisa::db::detail {

std::expected<void, DbError> repair_legacy_committed_uploads(const Pool&) { return {}; }
std::expected<void, DbError> ensure_system_libraries(const Pool&) { return {}; }
std::expected<void, DbError> sweep_stale_depth_derivations(const Pool&) { return {}; }

}  // namespace ambrisa::db::detail
