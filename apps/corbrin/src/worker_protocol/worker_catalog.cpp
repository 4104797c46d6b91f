/*
 * Checks a worker's registration and stores it in the catalog. register_compute_worker tests the
 * request field by field with the small helpers and reaches the database only when all checks
 * pass. Each refusal returns the same InvalidComputeWorker error, so the caller cannot tell which
 * field was at fault.
 */
#include "worker_protocol/worker_catalog.hpp"

#include "ambrisa/platform/utf8.hpp"

namespace corbrin {
namespace {

namespace db = ambrisa::db;
using db::DbError;
using db::DbErrorCode;

DbError invalid_worker() { return DbError(DbErrorCode::InvalidComputeWorker); }

// Accepts 1 to 80 characters from a-z, 0-9 and underscore; "GPU" or "face-id" would be refused.
bool is_capability_word(const std::string& word) {
  if (word.empty() || word.size() > 80) return false;
  for (const char c : word) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
  }
  return true;
}

bool one_of(const std::string& value, std::initializer_list<std::string_view> allowed) {
  for (const auto candidate : allowed) {
    if (value == candidate) return true;
  }
  return false;
}

// Both ends are included: 15 and 300 pass, 14 and 301 do not.
bool lease_in_bounds(std::int64_t seconds) { return seconds >= 15 && seconds <= 300; }

}  // namespace

std::expected<void, DbError> register_compute_worker(const db::Pool& pool, const Uuid& space,
                                                     const ambrisa::json::WorkerRegistrationRequest& request,
                                                     std::int64_t lease_seconds) {
  const std::string_view name = ambrisa::platform::trim_unicode_whitespace(request.display_name);
  // The 120-byte limit applies to the name as sent, surrounding white space included, while the
  // trimmed name must not be empty and is the one stored.
  if (request.display_name.size() > 120 || name.empty()) return std::unexpected(invalid_worker());
  if (!one_of(request.platform, {"windows", "macos", "linux"})) return std::unexpected(invalid_worker());
  if (!one_of(request.architecture, {"x86_64", "aarch64"})) return std::unexpected(invalid_worker());
  if (request.capabilities.size() > 32) return std::unexpected(invalid_worker());
  for (const auto& word : request.capabilities) {
    if (!is_capability_word(word)) return std::unexpected(invalid_worker());
  }
  if (request.model_profile_ids.size() > 64 || !lease_in_bounds(lease_seconds)) return std::unexpected(invalid_worker());

  return ambrisa::db::catalog::upsert_compute_worker(
      pool, space,
      {request.worker_id, std::string(name), request.platform, request.architecture, request.capabilities,
       request.model_profile_ids},
      lease_seconds);
}

}  // namespace corbrin
