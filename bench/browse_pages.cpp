// p50/p95 of timeline_page and gallery_page (every sort but the album's manual
// order, 240 per page) called through the desktop's IPC dispatcher over a catalog of
// 100,000 assets (BROWSE_BENCH_ASSETS for another size: 1000000 for the
// million-asset figures, named "_1m"), for the first page
// and page 200 (keyset cursor; an earlier page when the catalog is smaller).
// The same statement is run bare through psql (PREPARE once, EXECUTE each
// round) in the same run, and so is the reference the goal names: the same
// page read by a bare keyset SELECT of the asset and metadata rows over the
// index of the sort's key ("_bare" lines), with no visibility tests. Each
// figure is taken after kWarmup unmeasured calls of the same shape (a
// connection plans a prepared statement afresh for its first five calls,
// then keeps its plan); the mean of those first calls is printed as "_first".
// "_catalog" lines time the catalog call alone, without the dispatcher; "_reply"
// lines time the reply's text of one such page, written straight, against the
// in-memory value and its dump ("_reply_value"). BROWSE_BENCH_PLAN=1 prints the
// gallery's first-page plan. BROWSE_BENCH_KEEP=<database> seeds that database
// of the cluster once and keeps it, so later runs (on a cluster of one's own,
// through AMBRISA_TEST_DATABASE_URL) skip the seeding. BROWSE_BENCH_SQL=<folder>
// writes each psql script there (<case>_<page>.sql) for EXPLAIN by hand;
// BROWSE_BENCH_CASES=<regex> runs only the cases whose name it finds.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ambrisa/db/catalog/gallery_pages.hpp"
#include "common/asset_json.hpp"
#include "ambrisa/db/catalog/timeline_pages.hpp"
#include "ambrisa/db/db.hpp"
#include "ambrisa/desktop/ipc/commands.hpp"
#include "ambrisa/desktop/ipc/dispatcher.hpp"
#include "ambrisa/desktop/shell/app_state.hpp"
#include "ambrisa/platform/process.hpp"
#include "db_support.hpp"

namespace {

using namespace ambrisa;
using Clock = std::chrono::steady_clock;
using platform::Uuid;

const int kAssets = std::getenv("BROWSE_BENCH_ASSETS") ? std::atoi(std::getenv("BROWSE_BENCH_ASSETS")) : 100'000;
constexpr int kPageSize = 240;
constexpr int kDeepPage = 200;
constexpr int kRounds = 15;
constexpr int kWarmup = 5;
// The built-in face profile the gallery's person filter uses (unused here).
constexpr const char* kFaceProfile = "8e63731c-25b2-42cd-9fb9-c623fa540191";

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "bench browse: %s\n", what.c_str());
  std::exit(1);
}

void run(db::Connection& conn, const std::string& sql, const db::Params& params = {}) {
  if (auto done = conn.execute(sql, params); !done) fail(sql.substr(0, 60) + ": " + done.error().message());
}

// 100k presented assets of one source: timeline ties (5000 instants), most
// with a local capture time, ratings 0 to 5, named files of differing sizes
// and modification times, import times in bursts, camera dimensions (a few
// unknown) and a duration for every video.
Uuid seed(const db::Pool& pool) {
  auto conn = pool.acquire();
  if (!conn) fail(conn.error().message());
  const Uuid space = Uuid::random_v4(), source = Uuid::random_v4();
  run(**conn, "INSERT INTO spaces (space_id) VALUES ($1)", {space});
  run(**conn, "INSERT INTO managed_libraries (library_id, space_id, root_path) VALUES ($1, $2, '/bench')", {source, space});
  run(**conn,
      "INSERT INTO blobs (blob_hash, byte_length) SELECT encode(sha256(('b' || i)::bytea), 'hex'), 1000 + i % 977 FROM "
      "generate_series(1, $1) i",
      {std::int32_t{kAssets}});
  run(**conn,
      "INSERT INTO assets (asset_id, space_id, original_blob_hash, media_kind, timeline_at, rating, imported_at) "
      "SELECT gen_random_uuid(), $1, encode(sha256(('b' || i)::bytea), 'hex'), CASE WHEN i % 20 = 0 THEN 'video' "
      "ELSE 'image' END, timestamptz '2015-01-01 00:00:00+00' + (i % 5000) * interval '17 hours', i % 6, "
      "timestamptz '2020-01-01 00:00:00+00' + (i / 500) * interval '1 day' + (i % 500) * interval '1 second' "
      "FROM generate_series(1, $2) i",
      {space, std::int32_t{kAssets}});
  run(**conn,
      "INSERT INTO asset_metadata (asset_id, mime_type, pixel_width, pixel_height, duration_millis) SELECT asset_id, "
      "'image/jpeg', CASE WHEN h % 50 = 0 THEN NULL ELSE (ARRAY[4000, 6000, 3024, 8192])[h % 4 + 1] END, "
      "(ARRAY[3000, 4000, 4032, 5464])[h % 4 + 1], CASE WHEN media_kind = 'video' THEN 1000 + h % 600000 END FROM "
      "(SELECT asset_id, media_kind, abs(hashtext(asset_id::text)) AS h FROM assets) a");
  // Nine in ten originals record a local capture time (two hours ahead of
  // the timeline time), as camera files do; the rest sort by timeline time.
  run(**conn,
      "INSERT INTO asset_capture_time_evidence (asset_id, source_blob_hash, local_time, offset_seconds, source_tag, "
      "parser_version) SELECT asset_id, original_blob_hash, to_char((timeline_at AT TIME ZONE 'UTC') + interval "
      "'2 hours', 'YYYY-MM-DD\"T\"HH24:MI:SS'), 7200, 'EXIF:DateTimeOriginal', '1' FROM assets WHERE "
      "abs(hashtext(asset_id::text)) % 10 <> 0");
  run(**conn,
      "INSERT INTO library_files (library_id, relative_path, observed_byte_length, observed_modified_unix_nanos) "
      "SELECT $1, 'photos/IMG_' || lpad((row_number() OVER (ORDER BY asset_id))::text, 8, '0') || '.jpg', 1, "
      "1577836800000000000 + abs(hashtext(asset_id::text || 'm'))::bigint * 1000 FROM assets",
      {source});
  run(**conn,
      "INSERT INTO asset_sources (library_id, relative_path, asset_id) SELECT $1, 'photos/IMG_' || "
      "lpad((row_number() OVER (ORDER BY asset_id))::text, 8, '0') || '.jpg', asset_id FROM assets",
      {source});
  if (auto analyzed = (*conn)->execute_script("ANALYZE"); !analyzed) fail(analyzed.error().message());
  return space;
}

// One call through the dispatcher, its task run on this thread.
struct DispatcherCall {
  desktop::ipc::Dispatcher& dispatcher;
  std::string operator()(const std::string& name, const nlohmann::json& args) const {
    std::optional<desktop::ipc::Reply> reply;
    dispatcher.dispatch({name, args.dump(), desktop::ipc::Responder(name, [&](desktop::ipc::Reply r) { reply = std::move(r); })});
    if (!reply || !reply->ok) fail(name + ": " + (reply ? reply->value : "no reply"));
    return std::move(reply->value);
  }
};

// psql's type name of a bound parameter.
std::string type_name(const db::Param& param) {
  switch (param.type()) {
    case 2950: return "uuid";
    case 20: return "int8";
    case 21: return "int2";
    case 23: return "int4";
    case 16: return "bool";
    default: return "text";
  }
}

std::string literal(const db::Param& param) {
  if (!param.value()) return "NULL";
  std::string out = "'";
  for (char c : *param.value()) {
    if (c == '\'') out.push_back('\'');
    out.push_back(c);
  }
  return out + "'";
}

// Milliseconds of each EXECUTE of the statement, as psql's \timing reports them.
// `generic`: planned as the pages' own calls plan it, with the generic plan.
std::vector<double> psql_times(const std::string& url, const db::catalog::Statement& statement,
                               const std::string& name, bool generic) {
  std::string types, values;
  for (std::size_t i = 0; i < statement.params.size(); ++i) {
    if (statement.params[i].binary()) fail("a binary parameter cannot be written for psql");
    types += (i ? "," : "") + type_name(statement.params[i]);
    values += (i ? "," : "") + literal(statement.params[i]);
  }
  std::string script = std::string(generic ? "SET plan_cache_mode = force_generic_plan;\n" : "") +
                       "\\set QUIET on\n\\o /dev/null\nPREPARE page(" + types + ") AS " + statement.sql + ";\n\\timing on\n";
  for (int round = 0; round < kWarmup + kRounds; ++round) script += "EXECUTE page(" + values + ");\n";
  if (const char* folder = std::getenv("BROWSE_BENCH_SQL"); folder != nullptr && *folder != 0) {
    if (std::FILE* out = std::fopen((std::string(folder) + "/" + name + ".sql").c_str(), "w")) {
      std::fputs(script.c_str(), out);
      std::fclose(out);
    }
  }
  platform::ProcessRequest request;
  request.program = "psql";
  request.args = {"-X", "-v", "ON_ERROR_STOP=1", "-f", "-", url};
  request.stdin_mode = platform::StdinMode::bytes;
  request.stdin_bytes = std::move(script);
  auto result = platform::run_process(request);
  if (!result) fail("psql: " + result.error().message);
  if (result->exit_code != 0) fail("psql: " + result->stderr_bytes);
  std::vector<double> ms;
  const std::regex time(R"(Time: ([0-9.]+) ms)");
  for (auto it = std::sregex_iterator(result->stdout_bytes.begin(), result->stdout_bytes.end(), time);
       it != std::sregex_iterator(); ++it) {
    ms.push_back(std::stod((*it)[1]));
  }
  if (ms.size() != static_cast<std::size_t>(kWarmup + kRounds)) fail("psql reported " + std::to_string(ms.size()) + " timings");
  return ms;
}

// Each list holds the kWarmup first calls, then the kRounds measured ones.
void figure(const std::string& name, const std::vector<double>& ours, const std::vector<double>& catalog_call,
            const std::vector<double>& psql, const std::vector<double>& bare) {
  const std::string size =
      kAssets % 1'000'000 == 0 ? std::to_string(kAssets / 1'000'000) + "m" : std::to_string(kAssets / 1000) + "k";
  const auto measured = [](const std::vector<double>& all) { return std::vector<double>(all.begin() + kWarmup, all.end()); };
  const auto first = [](const std::vector<double>& all) {
    double sum = 0;
    for (int i = 0; i < kWarmup; ++i) sum += all[i];
    return sum / kWarmup;
  };
  for (auto [label, p] : {std::pair{"p50", 0.5}, std::pair{"p95", 0.95}}) {
    const double mine = bench::percentile(measured(ours), p), reference = bench::percentile(measured(psql), p);
    const double keyset = bench::percentile(measured(bare), p);
    std::printf("BENCH browse.%s_%s_%s %.2f ms\n", name.c_str(), label, size.c_str(), mine);
    std::printf("BENCH browse.%s_%s_psql_%s %.2f ms\n", name.c_str(), label, size.c_str(), reference);
    std::printf("BENCH browse.%s_%s_%s_ratio %.2f x\n", name.c_str(), label, size.c_str(),
                reference > 0 ? mine / reference : 0);
    std::printf("BENCH browse.%s_%s_catalog_%s %.2f ms\n", name.c_str(), label, size.c_str(),
                bench::percentile(measured(catalog_call), p));
    std::printf("BENCH browse.%s_%s_bare_%s %.2f ms\n", name.c_str(), label, size.c_str(), keyset);
    std::printf("BENCH browse.%s_%s_%s_bare_ratio %.2f x\n", name.c_str(), label, size.c_str(),
                keyset > 0 ? mine / keyset : 0);
  }
  std::printf("BENCH browse.%s_first_%s %.2f ms\n", name.c_str(), size.c_str(), first(ours));
  std::printf("BENCH browse.%s_first_psql_%s %.2f ms\n", name.c_str(), size.c_str(), first(psql));
  std::fflush(stdout);
}

// The bare keyset SELECT of a case's page ($1 the space, $2 the cursor when
// there is one): the card columns of the asset and metadata rows, walked over
// the index of the sort's key from the cursor's (key, id) pair.
struct BareKeyset {
  std::string from;   // FROM and joins, naming the asset `a` and its metadata `m`
  std::string where;  // conditions after the space's
  std::string key;    // the sort key
  std::string id;     // the asset id column the key's index carries
};

BareKeyset bare_keyset(const std::string& field) {
  const std::string assets = "assets a JOIN asset_metadata m ON m.asset_id = a.asset_id";
  if (field == "rating") return {assets, "", "a.rating", "a.asset_id"};
  if (field == "created") return {assets, "", "a.imported_at", "a.asset_id"};
  if (field == "random") return {assets, "", "md5(a.asset_id::text || 'ambrisa-gallery'::text) COLLATE \"C\"", "a.asset_id"};
  if (field == "name") {
    return {"asset_sources s JOIN " + assets + " ON a.asset_id = s.asset_id", "",
            "COALESCE(lower(regexp_replace(s.relative_path,'^.*[/\\\\]','')),'') COLLATE \"C\"", "s.asset_id"};
  }
  if (field == "size") {
    return {"blobs b JOIN " + assets + " ON a.original_blob_hash = b.blob_hash", " AND b.byte_length IS NOT NULL",
            "b.byte_length", "a.asset_id"};
  }
  if (field == "modified") {
    return {"library_files f JOIN asset_sources s ON s.library_id = f.library_id AND s.relative_path = "
            "f.relative_path JOIN " + assets + " ON a.asset_id = s.asset_id",
            "", "f.observed_modified_unix_nanos", "a.asset_id"};
  }
  if (field == "duration") return {assets, " AND m.duration_millis IS NOT NULL", "m.duration_millis", "m.asset_id"};
  if (field == "dimensions") {
    return {assets, " AND m.pixel_width IS NOT NULL AND m.pixel_height IS NOT NULL",
            "(m.pixel_width::bigint * m.pixel_height::bigint)", "m.asset_id"};
  }
  // The timeline and the captured sort: the visible assets' timeline index.
  return {assets, " AND a.trashed_at IS NULL AND a.is_archived = false", "a.timeline_at", "a.asset_id"};
}

db::catalog::Statement bare_statement(const std::string& field, const std::string& direction, const Uuid& space,
                                      const std::optional<Uuid>& after) {
  const BareKeyset k = bare_keyset(field);
  const std::string dir = direction == "asc" ? " ASC" : " DESC";
  std::string sql = "SELECT a.asset_id, a.original_blob_hash, a.media_kind, a.is_favorite, a.is_archived, "
                    "a.trashed_at IS NOT NULL AS is_trashed, a.rating, a.pick_state, a.color_label, m.mime_type, "
                    "m.pixel_width, m.pixel_height, m.duration_millis, m.orientation, m.captured_at, m.latitude, "
                    "m.longitude, m.camera_make, m.camera_model, m.lens_make, m.lens_model, m.iso, m.f_number, "
                    "m.focal_length_mm FROM " + k.from + " WHERE a.space_id = $1" + k.where;
  db::Params params{space};
  if (after) {
    // The pair's comparison, and the key's own bound it implies (which an
    // index of the key alone starts from).
    const std::string cursor = " FROM " + k.from + " WHERE a.space_id = $1 AND a.asset_id = $2" + k.where + " LIMIT 1)";
    const std::string comparator = direction == "asc" ? ">" : "<";
    sql += " AND (" + k.key + ", " + k.id + ") " + comparator + " (SELECT " + k.key + ", " + k.id + cursor + " AND " +
           k.key + " " + comparator + "= (SELECT " + k.key + cursor;
    params.push_back(*after);
  }
  sql += " ORDER BY " + k.key + dir + ", " + k.id + dir + " LIMIT " + std::to_string(kPageSize);
  return {sql, params};
}

struct Case {
  std::string name;
  std::string operation;
  nlohmann::json sort;  // gallery only
};

// The space of a kept catalog seeded with this many assets, if there is one.
std::optional<Uuid> kept_space(const db::Pool& pool) {
  auto conn = pool.acquire();
  if (!conn) fail(conn.error().message());
  auto row = (*conn)->query_optional(
      "SELECT space_id FROM assets GROUP BY space_id HAVING count(*) = $1 LIMIT 1", {std::int64_t{kAssets}});
  if (!row) fail(row.error().message());
  if (!*row) return std::nullopt;
  return (*row)->get<Uuid>("space_id").value();
}

// The kept catalog's URL (made on first use), or none for a scratch catalog.
std::optional<std::string> kept_catalog_url() {
  const char* kept = std::getenv("BROWSE_BENCH_KEEP");
  if (kept == nullptr || *kept == 0) return std::nullopt;
  const std::string name = kept;
  if (!std::regex_match(name, std::regex("[a-z_][a-z0-9_]{0,62}"))) fail("BROWSE_BENCH_KEEP must be a plain database name");
  try {
    bench::admin_sql("CREATE DATABASE " + name);
  } catch (const std::exception&) {
    // It is there already: it is reused.
  }
  return bench::database_url(name);
}

}  // namespace

int main() {
  const std::optional<std::string> kept_url = kept_catalog_url();
  std::optional<bench::ScratchCatalog> scratch;
  if (!kept_url) scratch.emplace("browse");
  const std::string url = kept_url ? *kept_url : scratch->url();
  auto pool = db::open_database(url);
  if (!pool) fail(pool.error().message());
  std::optional<Uuid> kept = kept_url ? kept_space(*pool) : std::nullopt;
  if (kept) {
    std::printf("reusing the kept catalog of %d assets\n", kAssets);
  } else {
    const auto seeding = Clock::now();
    kept = seed(*pool);
    std::printf("seeded %d assets in %.1f s\n", kAssets, bench::millis_since(seeding) / 1000);
  }
  const Uuid space = *kept;

  auto app = std::make_shared<desktop::shell::AppState>();
  app->space_id = space;
  app->catalog = *pool;
  desktop::ipc::StateRegistry states;
  states.manage(app);
  desktop::ipc::Dispatcher dispatcher(desktop::ipc::build_handlers(), [](std::function<void()> task) { task(); },
                                      desktop::ipc::CommandEnvironment{&states, nullptr, {}});
  const DispatcherCall call{dispatcher};
  const Uuid face_profile = *Uuid::parse(kFaceProfile);

  const std::vector<Case> cases = {
      {"timeline_page", "timeline_page", nullptr},
      {"gallery_captured", "gallery_page", {{"field", "captured"}, {"direction", "desc"}}},
      {"gallery_rating", "gallery_page", {{"field", "rating"}, {"direction", "desc"}}},
      {"gallery_name", "gallery_page", {{"field", "name"}, {"direction", "asc"}}},
      {"gallery_size", "gallery_page", {{"field", "size"}, {"direction", "desc"}}},
      {"gallery_created", "gallery_page", {{"field", "created"}, {"direction", "desc"}}},
      {"gallery_modified", "gallery_page", {{"field", "modified"}, {"direction", "desc"}}},
      {"gallery_duration", "gallery_page", {{"field", "duration"}, {"direction", "desc"}}},
      {"gallery_dimensions", "gallery_page", {{"field", "dimensions"}, {"direction", "desc"}}},
      {"gallery_random", "gallery_page", {{"field", "random"}, {"direction", "asc"}}},
  };
  const char* only = std::getenv("BROWSE_BENCH_CASES");
  for (const Case& c : cases) {
    if (only != nullptr && !std::regex_search(c.name, std::regex(only))) continue;
    auto args = [&](const std::optional<std::string>& after) {
      if (c.operation == "timeline_page") {
        nlohmann::json a{{"limit", kPageSize}};
        if (after) a["after"] = *after;
        return a;
      }
      nlohmann::json request{{"sort", c.sort}, {"limit", kPageSize}};
      if (after) request["after"] = *after;
      return nlohmann::json{{"request", request}};
    };
    if (c.operation == "gallery_page" && std::getenv("BROWSE_BENCH_PLAN") != nullptr) {
      db::catalog::GalleryPageRequest request;
      request.sort.field = c.sort["field"];
      request.sort.direction = c.sort["direction"];
      request.limit = kPageSize;
      auto statement = db::catalog::gallery_page_statement(space, face_profile, request);
      auto conn = pool->acquire();
      auto rows = (*conn)->query("EXPLAIN (ANALYZE, BUFFERS) " + statement->sql, statement->params);
      if (!rows) fail(rows.error().message());
      for (const db::Row& row : *rows) std::printf("    %s\n", row.get<std::string>("QUERY PLAN").value_or("?").c_str());
      std::fflush(stdout);
    }
    // Walk to page 200 once for its cursor.
    std::optional<std::string> cursor;
    for (int page = 1; page < std::min(kDeepPage, kAssets / kPageSize - 1); ++page) {
      const auto reply = nlohmann::json::parse(call(c.operation, args(cursor)));
      if (reply.empty()) fail(c.name + " ran out of pages");
      cursor = reply.back()["identity"]["asset_id"].get<std::string>();
    }
    for (auto [label, after] : {std::pair{"page1", std::optional<std::string>{}}, std::pair{"page200", cursor}}) {
      std::vector<double> ours;
      for (int round = 0; round < kWarmup + kRounds; ++round) {
        const auto start = Clock::now();
        const std::string reply = call(c.operation, args(after));
        ours.push_back(bench::millis_since(start));
        if (reply.size() < 10) fail(c.name + " returned an empty page");
      }
      std::optional<Uuid> after_id;
      if (after) after_id = *Uuid::parse(*after);
      std::expected<db::catalog::Statement, db::DbError> statement = std::unexpected(db::DbError(db::DbErrorCode::InvalidPageSize));
      db::catalog::GalleryPageRequest request;
      if (c.operation == "timeline_page") {
        statement = db::catalog::asset_page_statement(space, db::catalog::TimelineScope{}, after_id, kPageSize);
      } else {
        request.sort.field = c.sort["field"];
        request.sort.direction = c.sort["direction"];
        request.after = after_id;
        request.limit = kPageSize;
        statement = db::catalog::gallery_page_statement(space, face_profile, request);
      }
      if (!statement) fail(statement.error().message());
      // The catalog call alone, without the dispatcher and the reply's JSON.
      std::vector<double> catalog_call;
      for (int round = 0; round < kWarmup + kRounds; ++round) {
        const auto start = Clock::now();
        const auto page = c.operation == "timeline_page"
                              ? db::catalog::fetch_asset_page(*pool, space, db::catalog::TimelineScope{}, after_id, kPageSize)
                              : db::catalog::gallery_page_query(*pool, space, face_profile, request);
        catalog_call.push_back(bench::millis_since(start));
        if (!page || page->empty()) fail(c.name + ": the catalog call returned no page");
      }
      // The reply's text from the same page: written straight, and through the
      // in-memory value and its dump (the reference, the former path).
      {
        const auto page = c.operation == "timeline_page"
                              ? db::catalog::fetch_asset_page(*pool, space, db::catalog::TimelineScope{}, after_id, kPageSize)
                              : db::catalog::gallery_page_query(*pool, space, face_profile, request);
        if (!page) fail(c.name + ": the catalog call failed");
        std::vector<double> text, value;
        for (int round = 0; round < kWarmup + kRounds; ++round) {
          auto start = Clock::now();
          const std::string written = commands::asset_summaries_value_text(*page, space);
          text.push_back(bench::millis_since(start));
          start = Clock::now();
          const std::string dumped = commands::asset_summaries_value(*page, space).dump();
          value.push_back(bench::millis_since(start));
          if (written != dumped) fail(c.name + ": the reply's text differs from its value's dump");
        }
        text.erase(text.begin(), text.begin() + kWarmup);
        value.erase(value.begin(), value.begin() + kWarmup);
        const std::string size =
            kAssets % 1'000'000 == 0 ? std::to_string(kAssets / 1'000'000) + "m" : std::to_string(kAssets / 1000) + "k";
        const double ours_p50 = bench::percentile(text, 0.5), value_p50 = bench::percentile(value, 0.5);
        std::printf("BENCH browse.%s_%s_reply_p50_%s %.3f ms\n", c.name.c_str(), label, size.c_str(), ours_p50);
        std::printf("BENCH browse.%s_%s_reply_value_p50_%s %.3f ms\n", c.name.c_str(), label, size.c_str(), value_p50);
        std::printf("BENCH browse.%s_%s_reply_p50_%s_ratio %.2f x\n", c.name.c_str(), label, size.c_str(),
                    value_p50 > 0 ? ours_p50 / value_p50 : 0);
      }
      const std::string field = c.operation == "timeline_page" ? "timeline" : c.sort["field"].get<std::string>();
      const std::string direction = c.operation == "timeline_page" ? "desc" : c.sort["direction"].get<std::string>();
      figure(c.name + "_" + label, ours, catalog_call, psql_times(url, *statement, c.name + "_" + label, true),
             psql_times(url, bare_statement(field, direction, space, after_id), c.name + "_" + label + "_bare", false));
    }
  }
  pool->close();
  return 0;
}
