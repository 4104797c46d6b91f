// The server program's OCR probe at start-up: a real `corbrin` over a real
// catalog, with the stand-in OCR pack (and the ONNX Runtime library) under
// its runtime root, answers OCR status and OCR search with the pack's model.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "ambrisa/ml/ocr_runtime.hpp"
#include "ambrisa/testsupport/migrated_database.hpp"
#include "support/ocr_standins.hpp"
#include "support/standin_models.hpp"
#include "test_client.hpp"

namespace corbrin {
namespace {

namespace fs = std::filesystem;
namespace ml = ambrisa::ml;
using nlohmann::json;
using namespace std::chrono_literals;

// Shared prefix of the start-up lines that report a missing OCR runtime. Counting it alone catches
// such a line whatever reason follows.
const std::string kUnavailable = "corbrin OCR runtime is unavailable: ";

// The blank_version pack is written like the installed one, but its profile version is a single
// space, so files are present while the receipt is unusable.
enum class Pack { none, installed, blank_version };

// What one run leaves behind for the tests to check. If the server never becomes healthy,
// search_status stays 0 and both JSON values stay null, so the comparisons in the tests fail too.
struct Started {
  json status;
  long search_status = 0;
  json search;
  std::string err;
};

// Starts the program with the pack as given, asks for the OCR status and
// runs one search, then ends it.
Started run_server_with(Pack pack, const std::map<std::string, std::string>& extra) {
  Started out;
  // The database and the temporary folder are declared before the server process, so they are
  // destroyed after it and outlive its use of them.
  ambrisa::testsupport::MigratedDatabase database;
  ml::testing::TempFolder temp{"corbrin-ocr-startup"};
  const fs::path runtime = temp / "cache" / "runtime";
  fs::create_directories(runtime);
  if (pack != Pack::none) {
    auto made = ml::testing::make_ocr_standin_root(runtime, pack == Pack::installed ? "paddle-v4" : " ");
    EXPECT_TRUE(made) << made.error();
    // EXPECT_TRUE does not leave the function, so this return keeps the code below from
    // dereferencing a failed result.
    if (!made) return out;
    // The receipt is not among the pinned files: its languages are the pack's own word.
    made->receipt["languages"] = {"zh-Hans", "en"};
    // The stream is a temporary: it is flushed and closed at the end of this statement, so the
    // whole receipt is on disk before the server starts.
    std::ofstream(made->paths.receipt, std::ios::binary | std::ios::trunc) << made->receipt.dump();
    auto library = ml::testing::install_runtime_library(runtime);
    EXPECT_TRUE(library) << library.error();
  }
  auto env = testing::server_environment(database.url(), (temp / "cache").string());
  // Ties the server's life to its standard input, which is how this function ends it later by
  // closing the pipe.
  env["AMBRISA_HOST_LIFETIME_STDIN"] = "1";
  // Applied last, so a test's own settings replace the defaults of the same name.
  for (const auto& [key, value] : extra) env[key] = value;
  const std::string api = "http://" + env["AMBRISA_API_BIND"];
  testing::Child server({CORBRIN_BINARY}, env, true);
  const bool up = testing::wait_until_healthy(api);
  EXPECT_TRUE(up) << server.err();
  const auto command = [&](const std::string& operation, const std::string& body) {
    return testing::send({.method = "POST",
                          .url = api + "/ambrisa-api/v1/commands/" + operation,
                          .headers = {"Authorization: Bearer " + testing::kApiToken, "Content-Type: application/json"},
                          .body = body});
  };
  if (up) {
    // Parsing without exceptions turns a malformed body into a discarded value, which fails the
    // test's comparison instead of throwing here.
    out.status = json::parse(command("ocr_status", "null").body, nullptr, false);
    // The query is padded with spaces on both sides; with a pack installed it must still be
    // answered with 200.
    const auto search = command("ocr_search", R"({"query":"  harbour "})");
    out.search_status = search.status;
    out.search = json::parse(search.body, nullptr, false);
  }
  // Closing the input asks for an orderly end, and the exit code must be 0 within ten seconds.
  // Standard error is copied only after that, so lines written during shutdown are included.
  server.close_stdin();
  EXPECT_EQ(server.wait(10s), std::optional<int>(0)) << server.err();
  out.err = server.err();
  return out;
}

// Counts overlapping matches, because each search resumes one character after the last hit: "aa"
// occurs twice in "aaa".
std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

TEST(OcrStartupProcess, AnInstalledPackIsTheServersOcrModel) {
  ASSERT_TRUE(ml::testing::load_test_onnx_runtime());
  // Any placement: the OCR runtime does not depend on it.
  for (const char* placement : {"server", "workstation"}) {
    const Started started = run_server_with(Pack::installed, {{"AMBRISA_COMPUTE_PLACEMENT", placement}});
    EXPECT_EQ(started.status, (json{{"available", true},
                                    {"modelProfileId", std::string(ml::kOcrProfileId)},
                                    {"profileVersion", "paddle-v4"},
                                    {"languages", {"zh-Hans", "en"}}}))
        << placement << ": " << started.err;
    EXPECT_EQ(started.search_status, 200) << started.search.dump();
    // The empty result list is spelled json::array() because plain braces would make a null.
    EXPECT_EQ(started.search, (json{{"modelProfileId", std::string(ml::kOcrProfileId)},
                                    {"profileVersion", "paddle-v4"},
                                    {"results", json::array()}}));
    EXPECT_EQ(count_of(started.err, kUnavailable), 0U) << started.err;
  }
}

TEST(OcrStartupProcess, WithoutAUsablePackOrInApiOnlyModeThereIsNoRuntime) {
  ASSERT_TRUE(ml::testing::load_test_onnx_runtime());
  // Status and search answers are the same in all three cases, so the standard error line is what
  // tells them apart.
  struct Case {
    Pack pack;
    std::map<std::string, std::string> env;
    std::string line;  // the one OCR line on standard error; none when empty
  };
  const Case cases[] = {
      {Pack::none, {}, kUnavailable + "the OCR model pack is not installed"},
      {Pack::blank_version, {}, kUnavailable + "OCR receipt.profileVersion is required"},
      {Pack::installed, {{"AMBRISA_API_ONLY", "1"}}, ""},
  };
  for (const Case& c : cases) {
    const Started started = run_server_with(c.pack, c.env);
    EXPECT_EQ(started.status, (json{{"available", false},
                                    {"reason", "OCR model pack is not installed or its receipt is invalid"}}))
        << c.line << started.err;
    EXPECT_EQ(started.search_status, 409) << started.search.dump();
    EXPECT_EQ(started.search["error"]["message"], "server OCR runtime is not configured") << started.search.dump();
    // Exactly one line is required for an unusable pack, so a repeated report fails as well.
    // API-only mode must stay silent even though its pack is good.
    EXPECT_EQ(count_of(started.err, kUnavailable), c.line.empty() ? 0U : 1U) << started.err;
    if (!c.line.empty()) {
      // The added newline pins the end of the message, so extra text after the reason would fail.
      EXPECT_NE(started.err.find(c.line + "\n"), std::string::npos) << started.err;
    }
  }
}

}  // namespace
}  // namespace corbrin
