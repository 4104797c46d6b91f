// The vision-language annotation commands through the dispatcher, against a
// real catalog, a real original under a library root and a local HTTP server
// that answers as the test scripts it.
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>

#include <nlohmann/json.hpp>

#include "ambrisa/desktop/shell/app_state.hpp"
#include "ambrisa/platform/sha256.hpp"
#include "ambrisa/testsupport/migrated_database.hpp"
#include "ambrisa/testsupport/sql.hpp"
#include "desktop_test_support.hpp"
#include "ipc_test_support.hpp"
#include "scripted_http_server.hpp"
#include "support/pet_standins.hpp"
#include "support/semantic_standins.hpp"
#include "support/standin_models.hpp"

namespace ambrisa::desktop::ipc {
namespace {

namespace fs = std::filesystem;
using platform::Uuid;

// EVP_DecodeBlock writes three bytes for every four characters and counts padding as zero bytes,
// so one byte is taken off for each "=". For "YQ==" it returns 3, and 3 - 2 leaves the single byte
// "a". The text must be valid base64, since a failed decode returns -1. A buffer as long as the
// text is always large enough.
std::string from_base64(const std::string& text) {
  std::string out(text.size(), '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  out.resize(static_cast<std::size_t>(n) - (text.ends_with("==") ? 2 : text.ends_with("=") ? 1 : 0));
  return out;
}

// The server's reply carrying the model's answer text.
std::string ollama(const std::string& answer, const char* done = "true") {
  // The answer is itself JSON text, and dump() turns it into a quoted, escaped string, so the
  // reader has to parse twice. The done argument is pasted in raw so that a test can send false.
  return std::string(R"({"model":"m","done":)") + done + R"(,"response":)" + nlohmann::json(answer).dump() + "}";
}

// Meets the caption, tags and structured contract. The analysis test spells these values out again
// in its expected reply and row, so the two must change together.
const std::string kAnswer = R"({"caption":"A red kite over a field","tags":["kite","sky"],"structured":{"n":1}})";

// Commands run against a fresh database, a temporary library and a local scripted server. The VLM
// stays disabled until a test calls configure(), which replaces app->vlm; the handlers see the
// change at the next call because states holds the same app object.
class VlmCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    root = folder.path / "library";
    fs::create_directories(root);
    app->cache_root = folder.path / "cache";
    app->space_id = space;
    app->catalog = database.pool();
    app->library_context = std::make_shared<library::LibraryContext>(database.pool(), app->cache_root);
    states.manage(app);
    sql("INSERT INTO spaces (space_id) VALUES ($1), ($2)", {space, other_space});
    sql("INSERT INTO managed_libraries (library_id, space_id, root_path, provider_kind, provider_config) "
        "VALUES ($1, $2, $3, 'filesystem', '{\"type\":\"filesystem\"}'::jsonb)",
        {library, space, root.string()});
  }

  void sql(const std::string& text, const db::Params& params = {}) { testsupport::run_sql(database.pool(), text, params); }
  std::string value(const std::string& expression, const db::Params& params = {}) {
    return testsupport::sql_text(database.pool(), expression, params);
  }

  // The bytes written under the root and catalogued as an image of the space.
  Uuid add_asset(const std::string& relative, const std::string& bytes, const Uuid& in_space) {
    const fs::path file = root / relative;
    // The file is written first because the size and modification time catalogued below are read
    // back from disk. Empty bytes are allowed and make a file of length 0.
    desktop_test::write_file(file, bytes);
    struct stat st {};
    EXPECT_EQ(::stat(file.c_str(), &st), 0);
    const std::int64_t mtime = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
    const Uuid asset = Uuid::random_v4();
    // Adding the asset id keeps blob hashes distinct even for equal bytes. It also makes the
    // catalogued hash differ from the SHA-256 of the file, so a reply with the right inputHash
    // must have hashed the original and not copied the column.
    const std::string hash = platform::sha256_hex(bytes + asset.to_string());
    sql("INSERT INTO blobs (blob_hash) VALUES ($1)", {hash});
    sql("INSERT INTO assets (asset_id, space_id, original_blob_hash, media_kind) VALUES ($1, $2, $3, 'image')",
        {asset, in_space, hash});
    sql("INSERT INTO asset_metadata (asset_id, mime_type) VALUES ($1, 'image/jpeg')", {asset});
    sql("INSERT INTO library_files (library_id, relative_path, observed_byte_length, observed_modified_unix_nanos, "
        "state) VALUES ($1, $2, $3, $4, 'discovered')",
        {library, relative, static_cast<std::int64_t>(st.st_size), mtime});
    sql("INSERT INTO asset_sources (library_id, relative_path, asset_id) VALUES ($1, $2, $3)", {library, relative, asset});
    return asset;
  }

  // The map takes the place of the environment and goes through the real settings reader, so a
  // test can only set up what that reader accepts. A name missing from the map reads as unset.
  void configure(std::map<std::string, std::string> variables) {
    auto settings = read_vlm_settings([&](std::string_view name) -> std::optional<std::string> {
      auto it = variables.find(std::string(name));
      return it == variables.end() ? std::nullopt : std::optional<std::string>(it->second);
    });
    ASSERT_TRUE(settings) << settings.error();
    app->vlm = *settings;
  }
  // The profile id is fixed for the life of the fixture, so switching the endpoint in the middle
  // of a test keeps the same profile.
  void configure_server(const std::string& endpoint) {
    configure({{"AMBRISA_VLM_ENDPOINT", endpoint},
               {"AMBRISA_VLM_PROFILE_ID", profile.to_string()},
               {"AMBRISA_VLM_MODEL", "llava:7b"},
               {"AMBRISA_VLM_PROFILE_VERSION", "llava-1"},
               {"AMBRISA_VLM_BEARER_TOKEN", "s3cret-token"}});
  }

  Reply call(std::string name, std::string args = "{}") {
    return testing::call(dispatcher, tasks, std::move(name), std::move(args));
  }
  // The queued task is run before this returns, so the HTTP exchange is over and its rows can be
  // queried straight away.
  Reply analyze(const Uuid& asset) { return call("analyze_asset_with_vlm", R"({"assetId":")" + asset.to_string() + R"("})"); }
  Reply revoke(const Uuid& asset) {
    return call("revoke_asset_vlm_annotation", R"({"assetId":")" + asset.to_string() + R"("})");
  }

  testsupport::MigratedDatabase database;
  desktop_test::TempFolder folder;
  fs::path root;
  Uuid space = Uuid::random_v4();
  Uuid other_space = Uuid::random_v4();
  Uuid library = Uuid::random_v4();
  Uuid profile = Uuid::random_v4();
  desktop_test::ScriptedHttpServer server;
  std::shared_ptr<shell::AppState> app = std::make_shared<shell::AppState>();
  StateRegistry states;
  testing::QueuedTasks tasks;
  // Built last and destroyed first: it points at states, and its task runner captures the address
  // of tasks.
  Dispatcher dispatcher{build_handlers(), tasks.runner(), CommandEnvironment{&states, nullptr, {}}};
};

// Settings are read through a lookup function, so no process environment is touched. The result
// has three outcomes: an error, a success holding settings, and a success holding nothing when no
// endpoint is set.
TEST(VlmSettingsReader, RequiredCompanionsAndThePolicy) {
  const std::string id = "2f0e8a9c-4b1d-4c3e-9f6a-7d8e9f0a1b2c";
  struct Case {
    std::map<std::string, std::string> variables;
    std::string message;  // empty: accepted
  };
  const std::map<std::string, std::string> full = {{"AMBRISA_VLM_ENDPOINT", "http://127.0.0.1:11434/api/generate"},
                                                   {"AMBRISA_VLM_PROFILE_ID", id},
                                                   {"AMBRISA_VLM_MODEL", "llava"},
                                                   {"AMBRISA_VLM_PROFILE_VERSION", "1"}};
  // Both helpers change a copy of the complete set, so each case differs from an accepted
  // configuration in one variable.
  auto without = [&](const std::string& key) {
    auto v = full;
    v.erase(key);
    return v;
  };
  auto with = [&](const std::string& key, const std::string& value) {
    auto v = full;
    v[key] = value;
    return v;
  };
  // A model of two spaces counts as present, so it passes the "is required" check and fails the
  // later one with another message. For the remote switch "1" is refused by the policy, while
  // "yes" does not turn it on and is accepted.
  const std::vector<Case> cases = {
      {without("AMBRISA_VLM_PROFILE_ID"), "AMBRISA_VLM_PROFILE_ID is required when AMBRISA_VLM_ENDPOINT is set"},
      {without("AMBRISA_VLM_MODEL"), "AMBRISA_VLM_MODEL is required when AMBRISA_VLM_ENDPOINT is set"},
      {without("AMBRISA_VLM_PROFILE_VERSION"), "AMBRISA_VLM_PROFILE_VERSION is required when AMBRISA_VLM_ENDPOINT is set"},
      {with("AMBRISA_VLM_REMOTE", "1"), "remote VLM endpoints are disabled by the local-only AI policy"},
      {with("AMBRISA_VLM_MODEL", "  "), "VLM model, profile version and object manifest are required"},
      {with("AMBRISA_VLM_REMOTE", "yes"), ""},
      {full, ""},
  };
  for (const Case& c : cases) {
    auto settings = read_vlm_settings([&](std::string_view name) -> std::optional<std::string> {
      auto it = c.variables.find(std::string(name));
      return it == c.variables.end() ? std::nullopt : std::optional<std::string>(it->second);
    });
    if (c.message.empty()) {
      // The outer test is for an error and the inner one for an empty optional, which would mean
      // that the endpoint was ignored.
      ASSERT_TRUE(settings && *settings) << (settings ? "none" : settings.error());
      EXPECT_FALSE((*settings)->bearer_token);
      // The defaults when no limit is configured: 32 * 1024 * 1024 bytes for the image and 256 *
      // 1024 for the response. The oversized answers in the contract test depend on the second
      // figure.
      EXPECT_EQ((*settings)->limits.max_image_bytes, 33'554'432U);
      EXPECT_EQ((*settings)->limits.max_response_bytes, 262'144U);
    } else {
      ASSERT_FALSE(settings) << c.message;
      EXPECT_EQ(settings.error(), c.message);
    }
  }
  // Having no variables at all is not an error: the reader succeeds with an empty optional, which
  // is the disabled state.
  auto none = read_vlm_settings([](std::string_view) { return std::optional<std::string>(); });
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}

TEST_F(VlmCommands, DisabledWithoutAnEndpoint) {
  // This id is not in the catalog, yet both commands answer that the VLM is disabled, so that
  // check comes before the asset lookup.
  const Uuid asset = Uuid::random_v4();
  Reply analysed = analyze(asset);
  EXPECT_FALSE(analysed.ok);
  EXPECT_EQ(analysed.value, "VLM is disabled; configure an explicit local or HTTPS endpoint");
  Reply revoked = revoke(asset);
  EXPECT_FALSE(revoked.ok);
  EXPECT_EQ(revoked.value, "VLM is disabled; there is no configured profile to revoke");
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(VlmCommands, AnalyzeStoresTheAnswerAndRevokeWithdrawsIt) {
  configure_server(server.url());
  // The space after \xd8 ends the hex escape. The two leading bytes are not valid UTF-8, so the
  // original only survives the JSON request if it is sent as base64.
  const std::string bytes = "\xff\xd8 not really a jpeg, but bytes the server must see";
  const Uuid asset = add_asset("kite.jpg", bytes, space);
  server.answer_json(ollama(kAnswer));

  Reply first = analyze(asset);
  ASSERT_TRUE(first.ok) << first.value;
  const std::string hash = platform::sha256_hex(bytes);
  // The reply is compared as one string, so the order of its keys is fixed too, and an added field
  // would fail the test. The bearer token is not part of it.
  EXPECT_EQ(first.value,
            R"({"inputHash":")" + hash + R"(","profile":{"modelProfileId":")" + profile.to_string() +
                R"(","capability":"vlm_annotation","profileVersion":"llava-1","manifest":{"endpointClass":"local-loopback",)"
                R"("input":"original-bytes-sha256","output":"caption-tags-structured-json","provider":"explicit-vlm-endpoint",)"
                R"("transport":"ollama-generate-json-v1"}},"model":"llava:7b","caption":"A red kite over a field",)"
                R"("tags":["kite","sky"],"structured":{"n":1},"state":"active"})");

  const auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1U);
  // The space after the path ends the request target, so a longer path or a query string would not
  // match.
  EXPECT_TRUE(seen[0].head.starts_with("POST /api/generate ")) << seen[0].head;
  EXPECT_EQ(seen[0].header("Authorization"), "Bearer s3cret-token");
  EXPECT_EQ(seen[0].header("Content-Type"), "application/json");
  const auto body = nlohmann::json::parse(seen[0].body);
  EXPECT_EQ(body["model"], "llava:7b");
  EXPECT_EQ(body["prompt"],
            "Describe the image and return concise tags. Return JSON with caption (string), tags (array of strings), "
            "structured (object).");
  EXPECT_EQ(body["stream"], false);
  ASSERT_EQ(body["images"].size(), 1U);
  EXPECT_EQ(from_base64(body["images"][0]), bytes);
  // The request carries a schema that asks the model for the same three keys the answer is checked
  // for.
  EXPECT_EQ(body["format"]["required"], nlohmann::json::array({"caption", "tags", "structured"}));
  EXPECT_EQ(body["format"]["properties"]["tags"]["items"]["type"], "string");
  // The database prints a space after the comma in the tags while the reply has none, so the two
  // texts cannot share one expected string.
  EXPECT_EQ(value("SELECT state || ' ' || input_sha256 || ' ' || tags::text FROM asset_vlm_annotations"),
            "active " + hash + R"( ["kite", "sky"])");

  // A second analysis replaces the row's content; revocation keeps it; a
  // later analysis makes it active again.
  server.answer_json(ollama(R"({"caption":"Two kites","tags":[],"structured":{}})"));
  ASSERT_TRUE(analyze(asset).ok);
  // count(*) turns the query into an aggregate, so the caption needs one as well. With a single
  // row, min() is simply that row's caption.
  EXPECT_EQ(value("SELECT count(*) || ' ' || min(caption) FROM asset_vlm_annotations"), "1 Two kites");
  Reply revoked = revoke(asset);
  ASSERT_TRUE(revoked.ok) << revoked.value;
  EXPECT_EQ(revoked.value, "true");
  // Revoking again still succeeds, but answers false because no active annotation was left to
  // withdraw.
  EXPECT_EQ(revoke(asset).value, "false");
  EXPECT_EQ(value("SELECT state || ' ' || caption FROM asset_vlm_annotations"), "revoked Two kites");
  // No new answer is scripted: the server goes on giving the last one it was set to.
  ASSERT_TRUE(analyze(asset).ok);
  EXPECT_EQ(value("SELECT state FROM asset_vlm_annotations"), "active");
  // Three analyses under the same profile id share one profile row.
  EXPECT_EQ(value("SELECT count(*) FROM model_profiles WHERE capability = 'vlm_annotation'"), "1");
}

TEST_F(VlmCommands, AnswersThatBreakTheContractStoreNothing) {
  configure_server(server.url());
  const Uuid asset = add_asset("a.jpg", "picture bytes", space);
  const std::string provider = "curation provider failed: ";
  const std::string contract = provider + "VLM response violates the caption/tag/structured-output contract";
  std::string many_tags = "[";
  // The separator is empty only for i = 0, giving ["t","t",...] with 129 entries. Each tag is
  // valid by itself, so the refusal is about their number.
  for (int i = 0; i < 129; ++i) many_tags += std::string(i ? "," : "") + "\"t\"";
  many_tags += "]";
  // Only the caption is escaped. Tags and structured are pasted as raw JSON, so a case can send
  // the wrong type, such as an array where an object is needed.
  auto answer = [](const std::string& caption, const std::string& tags, const std::string& structured) {
    return R"({"caption":)" + nlohmann::json(caption).dump() + R"(,"tags":)" + tags + R"(,"structured":)" + structured +
           "}";
  };
  struct Case {
    std::string raw;      // the whole HTTP answer
    std::string message;  // empty: accepted
  };
  // The length is computed from the body, so these answers are sound HTTP and a refusal comes from
  // the status or the content.
  auto reply = [](const std::string& body, int status = 200) {
    return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n\r\n" + body;
  };
  const std::string filler(70'000, 'x');
  std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
  // 11170 in hex is 70,000, the length of filler. Three chunks make 210,000 bytes and the fourth
  // brings 280,000, past the limit of 262,144. No total length is announced, so the bound has to
  // be enforced on the bytes as they are counted.
  for (int i = 0; i < 4; ++i) chunked += "11170\r\n" + filler + "\r\n";
  chunked += "0\r\n\r\n";
  // A missing "done" is treated like false, and a response that is an object instead of a string
  // counts as missing. A newline after the answer is accepted. The 262145 case announces one byte
  // more than the limit but sends only two, so the announced length alone is enough for a refusal.
  const std::vector<Case> cases = {
      {reply(ollama(kAnswer, "false")), provider + "VLM response is incomplete"},
      {reply(R"({"response":)" + nlohmann::json(kAnswer).dump() + "}"), provider + "VLM response is incomplete"},
      {reply(R"({"done":true,"response":{"caption":"x"}})"), provider + "missing Ollama response"},
      {reply(ollama(kAnswer + "\n")), ""},
      {reply(ollama(answer("   ", "[]", "{}"))), contract},
      {reply(ollama(answer("ok", R"(["  "])", "{}"))), contract},
      {reply(ollama(answer("ok", many_tags, "{}"))), contract},
      {reply(ollama(answer(std::string(4097, 'c'), "[]", "{}"))), contract},
      {reply(ollama(answer("ok", "[]", "[1]"))), contract},
      {reply("", 500), provider + "VLM endpoint returned HTTP 500"},
      {"HTTP/1.1 200 OK\r\nContent-Length: 262145\r\nConnection: close\r\n\r\n{}",
       provider + "VLM response exceeds the output bound"},
      {chunked, provider + "VLM response exceeds the output bound"},
  };
  for (const Case& c : cases) {
    // The accepted case leaves a row behind; without this, the zero count of the next case would
    // fail.
    sql("DELETE FROM asset_vlm_annotations");
    server.answer(c.raw);
    Reply got = analyze(asset);
    if (c.message.empty()) {
      EXPECT_TRUE(got.ok) << got.value;
      continue;
    }
    // The chunked answer is about 280,000 bytes long, so only its beginning goes into a failure
    // message.
    EXPECT_FALSE(got.ok) << c.raw.substr(0, 120);
    EXPECT_EQ(got.value, c.message) << c.raw.substr(0, 120);
    EXPECT_EQ(value("SELECT count(*) FROM asset_vlm_annotations"), "0");
  }
  // The answer text must hold one JSON value and nothing but white space after it.
  server.answer(reply(ollama(kAnswer + "x")));
  Reply trailing = analyze(asset);
  EXPECT_FALSE(trailing.ok);
  // Unlike the refusals above, this error lacks the provider prefix. Its wording is left open and
  // shown only on failure.
  EXPECT_FALSE(trailing.value.starts_with(provider)) << trailing.value;
}

TEST_F(VlmCommands, AssetEndpointAndInputChecks) {
  configure_server(server.url());
  server.answer_json(ollama(kAnswer));
  const Uuid foreign = add_asset("f.jpg", "foreign", other_space);
  // A file of zero bytes falls outside the input limit, so the limit has a lower end as well as an
  // upper one.
  const Uuid empty = add_asset("empty.jpg", "", space);
  EXPECT_EQ(analyze(Uuid::random_v4()).value, "asset was not found");
  EXPECT_EQ(analyze(foreign).value, "asset is outside the active space");
  EXPECT_EQ(analyze(empty).value, "original is outside the configured VLM input limit");
  Reply bad_id = call("analyze_asset_with_vlm", R"({"assetId":"not-a-uuid"})");
  EXPECT_FALSE(bad_id.ok);

  const Uuid asset = add_asset("b.jpg", "bytes", space);
  // In turn: an address outside loopback, a loopback address with a user name and password, a
  // scheme other than HTTP(S), and an IPv6 address next to the loopback ::1. Declaring the
  // variable as std::string converts each literal for the call below.
  for (const std::string endpoint : {"http://10.0.0.1:11434/api/generate", "http://user:pw@127.0.0.1/x",
                                     "ftp://127.0.0.1/x", "http://[::2]/x"}) {
    // Configuring succeeds for each of these endpoints; the address is judged when an analysis is
    // requested.
    configure_server(endpoint);
    Reply refused = analyze(asset);
    EXPECT_EQ(refused.value, "curation provider failed: VLM endpoint must be a local loopback HTTP(S) URL") << endpoint;
  }
  // Covers every call so far in this test: the asset, size and endpoint refusals all happen before
  // anything is sent.
  EXPECT_TRUE(server.requests().empty());
  // Another loopback address is accepted (nothing listens there: the transport fails).
  configure_server("http://127.0.0.2:1/x");
  // Only the start is compared, because the rest depends on how the connection fails. The second
  // analyze() runs only if the check fails.
  EXPECT_TRUE(analyze(asset).value.starts_with("curation provider failed: VLM request failed: ")) << analyze(asset).value;
}

// Re-analysis queues the installed analyses over the Preview thumbnail of the
// current original; the semantic pack here is the model tests' stand-in.
TEST_F(VlmCommands, ReanalysisQueuesTheInstalledAnalysesOverThePreview) {
  app->runtime_root = folder.path / "runtime";
  fs::create_directories(app->runtime_root);
  app->settings_file = folder.path / "settings.json";
  // Turns on the "ai" capability for the analyses requested below.
  desktop_test::write_file(app->settings_file, R"({"analysisCapabilities":["ai"]})");
  const Uuid asset = add_asset("p.jpg", "picture", space);
  auto reanalyze = [&](const Uuid& id) {
    return call("reanalyze_asset_ai", R"({"assetId":")" + id.to_string() + R"("})");
  };
  EXPECT_EQ(reanalyze(Uuid::random_v4()).value, "Asset no longer exists");
  EXPECT_EQ(reanalyze(asset).value, "Generate the Preview thumbnail before reanalyzing");
  const fs::path preview = folder.path / "thumbs" / "preview.webp";
  const std::string blob = value("SELECT original_blob_hash FROM assets WHERE asset_id = $1", {asset});
  // The artifact row names the current original's hash and a length of 4, which matches the "webp"
  // bytes written later. The row comes before the file so that the next check meets a thumbnail
  // that is recorded but absent.
  sql("INSERT INTO thumbnail_artifacts (asset_id, tier, cache_path, byte_length, source_blob_hash) "
      "VALUES ($1, 'preview', $2, 4, $3)",
      {asset, preview.string(), blob});
  EXPECT_EQ(reanalyze(asset).value, "Generate the Preview thumbnail before reanalyzing");  // no file yet
  desktop_test::write_file(preview, "webp");
  EXPECT_EQ(reanalyze(asset).value, "No local AI Profile is installed");
  // None of the refusals above may leave a job behind.
  EXPECT_EQ(value("SELECT count(*) FROM jobs"), "0");

  ASSERT_TRUE(ml::testing::load_test_onnx_runtime());
  auto pack = ml::testing::make_semantic_standin_root(app->runtime_root);
  ASSERT_TRUE(pack) << pack.error();
  LocalAiPins pins;
  pins.siglip2 = pack->pins;
  app->local_ai = std::make_shared<LocalAiContext>();  // the services came up without the pack before
  app->local_ai->set_pins(pins);
  // The curation set over the same pack runs the vips program from the runtime root.
  fs::create_directories(app->runtime_root / "libvips" / "bin");
  // The runtime root gets a link to the system's vips, which must be installed at this path.
  fs::create_symlink("/usr/bin/vips", app->runtime_root / "libvips" / "bin" / "vips");
  Reply queued = reanalyze(asset);
  ASSERT_TRUE(queued.ok) << queued.value;
  EXPECT_EQ(queued.value, "2");
  // Ordering by kind makes the joined text independent of the order of insertion. Both jobs must
  // carry the Preview path and the live class.
  EXPECT_EQ(value("SELECT string_agg(kind || ' ' || (payload->>'queueClass') || ' ' || (payload->>'previewPath'), ', ' "
                  "ORDER BY kind) FROM jobs"),
            "analyze_curation_asset live " + preview.string() + ", analyze_semantic_asset live " + preview.string());
  // Only the part built from the asset and its blob hash is fixed here; what follows "provider:"
  // is left open.
  EXPECT_TRUE(value("SELECT deduplication_key FROM jobs WHERE kind = 'analyze_semantic_asset'")
                  .starts_with("asset:" + asset.to_string() + ":blob:" + blob + ":provider:"));
  ASSERT_TRUE(reanalyze(asset).ok);
  EXPECT_EQ(value("SELECT count(*) FROM jobs"), "2");  // the queued jobs stand for the repeat

  // Part of the pet pack: refused after the semantic job was queued.
  desktop_test::write_file(app->runtime_root / "models" / "pet-recognition-v1.json", "{}");
  // With no pet file at all the same call queued two analyses, so an absent pack is simply left
  // out, while one that is only partly there is an error.
  EXPECT_EQ(reanalyze(asset).value, "pet runtime is incomplete");

  // The whole pet pack (the model tests' stand-in, opened with its own pins):
  // the three analyses are queued, each over the Preview at the live class.
  auto pets = ml::testing::make_pet_standin_root(app->runtime_root, {{}});
  ASSERT_TRUE(pets) << pets.error();
  // The same pins object is extended, so the semantic pack stays pinned when the set is handed
  // over again.
  pins.pets = pets->pins;
  app->local_ai->set_pins(pins);
  Reply all = reanalyze(asset);
  ASSERT_TRUE(all.ok) << all.value;
  // The reply counts the analyses asked for, not the rows added: two of the three jobs were
  // already queued, and the table ends with three in all.
  EXPECT_EQ(all.value, "3");
  EXPECT_EQ(value("SELECT string_agg(kind || ' ' || (payload->>'queueClass') || ' ' || (payload->>'previewPath'), ', ' "
                  "ORDER BY kind) FROM jobs"),
            "analyze_curation_asset live " + preview.string() + ", analyze_pet_asset live " + preview.string() +
                ", analyze_semantic_asset live " + preview.string());
  EXPECT_EQ(value("SELECT deduplication_key FROM jobs WHERE kind = 'analyze_pet_asset'"),
            "asset:" + asset.to_string() + ":blob:" + blob + ":pet-profile:standin-1");
}

}  // namespace
}  // namespace ambrisa::desktop::ipc
