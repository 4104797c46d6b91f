#include "ambrisa/db/migrations.hpp"

#include <openssl/evp.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstring>

namespace ambrisa::db {

namespace detail {
struct EmbeddedMigrationText {
  std::int64_t version;
  const char* description;
  const char* text;
  std::size_t length;
};
extern const EmbeddedMigrationText kEmbeddedMigrations[];
}  // namespace detail

Migration Migration::make(std::int64_t version, std::string description, std::string sql) {
  Migration m{version, std::move(description), std::move(sql), {}};
  unsigned int length = 0;
  EVP_Digest(m.sql.data(), m.sql.size(), m.checksum.data(), &length, EVP_sha384(), nullptr);
  return m;
}

const MigrationSet& embedded_migrations() {
  static const MigrationSet set = [] {
    MigrationSet out;
    for (const auto* e = detail::kEmbeddedMigrations; e->description != nullptr; ++e) {
      out.push_back(Migration::make(e->version, e->description, std::string(e->text, e->length)));
    }
    std::sort(out.begin(), out.end(), [](const Migration& a, const Migration& b) { return a.version < b.version; });
    return out;
  }();
  return set;
}

std::int64_t embedded_schema_version() {
  const auto& set = embedded_migrations();
  return set.empty() ? 0 : set.back().version;
}

std::int64_t migration_lock_key(std::string_view database_name) {
  const auto crc = static_cast<std::uint32_t>(
      crc32(0L, reinterpret_cast<const Bytef*>(database_name.data()), static_cast<uInt>(database_name.size())));
  return static_cast<std::int64_t>(crc) * 1026731422LL;
}

namespace {

constexpr std::string_view kCreateHistory = R"(CREATE TABLE IF NOT EXISTS _sqlx_migrations (
    version BIGINT PRIMARY KEY,
    description TEXT NOT NULL,
    installed_on TIMESTAMPTZ NOT NULL DEFAULT now(),
    success BOOLEAN NOT NULL,
    checksum BYTEA NOT NULL,
    execution_time BIGINT NOT NULL
))";

MigrateError general(const DbError& error) {
  MigrateError e{MigrateError::Kind::ExecuteMigrations, 0, std::nullopt};
  if (error.client()) e.cause = *error.client();
  return e;
}

MigrateError refusal(MigrateError::Kind kind, std::int64_t version) { return {kind, version, std::nullopt}; }

struct Recorded {
  std::int64_t version;
  Bytes checksum;
};

// Applies one migration and its history row in one transaction; returns the
// nanoseconds from BEGIN to COMMIT.
std::expected<std::int64_t, MigrateError> apply(Connection& conn, const Migration& m) {
  const auto started = std::chrono::steady_clock::now();
  auto tx = Transaction::begin(conn);
  if (!tx) return std::unexpected(general(tx.error()));
  if (auto done = conn.execute_script(m.sql); !done) {
    MigrateError e{MigrateError::Kind::Execute, m.version, std::nullopt};
    if (done.error().client()) e.cause = *done.error().client();
    return std::unexpected(e);
  }
  const Bytes checksum(m.checksum.begin(), m.checksum.end());
  auto row = conn.execute(
      "INSERT INTO _sqlx_migrations (version, description, success, checksum, execution_time) "
      "VALUES ($1, $2, TRUE, $3, -1)",
      {m.version, m.description, checksum});
  if (!row) return std::unexpected(general(row.error()));
  if (auto committed = tx->commit(); !committed) return std::unexpected(general(committed.error()));
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - started).count();
}

std::expected<void, MigrateError> run_locked(Connection& conn, const MigrationSet& set, std::int64_t lock_key) {
  if (auto done = conn.execute(kCreateHistory); !done) return std::unexpected(general(done.error()));

  auto partial = conn.query_optional("SELECT version FROM _sqlx_migrations WHERE NOT success ORDER BY version LIMIT 1");
  if (!partial) return std::unexpected(general(partial.error()));
  if (*partial) {
    auto version = (*partial)->get<std::int64_t>("version");
    if (!version) return std::unexpected(general(version.error()));
    return std::unexpected(refusal(MigrateError::Kind::PartiallyApplied, *version));
  }

  auto rows = conn.query("SELECT version, checksum FROM _sqlx_migrations ORDER BY version");
  if (!rows) return std::unexpected(general(rows.error()));
  auto recorded = read_rows<Recorded>(*rows, [](const Row& row) -> std::expected<Recorded, DbError> {
    RowReader r(row);
    Recorded rec{r.get<std::int64_t>("version"), r.get<Bytes>("checksum")};
    if (!r.ok()) return std::unexpected(r.error());
    return rec;
  });
  if (!recorded) return std::unexpected(general(recorded.error()));

  for (const Recorded& rec : *recorded) {
    const bool carried = std::any_of(set.begin(), set.end(), [&](const Migration& m) { return m.version == rec.version; });
    if (!carried) return std::unexpected(refusal(MigrateError::Kind::VersionMissing, rec.version));
  }

  for (const Migration& m : set) {
    const auto found = std::find_if(recorded->begin(), recorded->end(), [&](const Recorded& r) { return r.version == m.version; });
    if (found != recorded->end()) {
      const bool same = found->checksum.size() == m.checksum.size() &&
                        std::equal(m.checksum.begin(), m.checksum.end(), found->checksum.begin());
      if (!same) return std::unexpected(refusal(MigrateError::Kind::VersionMismatch, m.version));
      continue;
    }
    auto elapsed = apply(conn, m);
    if (!elapsed) return std::unexpected(elapsed.error());
    auto timed = conn.execute("UPDATE _sqlx_migrations SET execution_time = $1 WHERE version = $2", {*elapsed, m.version});
    if (!timed) return std::unexpected(general(timed.error()));
  }

  if (auto unlocked = conn.query("SELECT pg_advisory_unlock($1)", {lock_key}); !unlocked) {
    return std::unexpected(general(unlocked.error()));
  }
  return {};
}

}  // namespace

std::expected<void, DbError> run_migrations(const Pool& pool, const MigrationSet& set) {
  auto conn = pool.acquire();
  if (!conn) return std::unexpected(DbError(general(conn.error())));

  auto name_row = (*conn)->query_one("SELECT current_database()::text AS name");
  std::expected<std::string, DbError> name =
      name_row ? name_row->get<std::string>("name") : std::expected<std::string, DbError>(std::unexpected(name_row.error()));
  if (!name) {
    conn->close();
    return std::unexpected(DbError(general(name.error())));
  }
  const std::int64_t key = migration_lock_key(*name);
  if (auto locked = (*conn)->query("SELECT pg_advisory_lock($1)", {key}); !locked) {
    conn->close();
    return std::unexpected(DbError(general(locked.error())));
  }
  if (auto ran = run_locked(**conn, set, key); !ran) {
    // The lock goes with the session: the connection is closed, never reused.
    conn->close();
    return std::unexpected(DbError(ran.error()));
  }
  return {};
}

}  // namespace ambrisa::db
