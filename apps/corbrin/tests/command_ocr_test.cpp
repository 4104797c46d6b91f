// Word search in recognised text over stored OCR observations, with and
// without the server's OCR model, and with the runtime the start-up probe
// opens from the stand-in OCR pack.
#include <gtest/gtest.h>

#include "ambrisa/commands/context.hpp"
#include "ambrisa/tessit/analysis_enqueue.hpp"
#include "ambrisa/tessit/ocr_jobs.hpp"
#include "command_fixture.hpp"
#include "support/ocr_standins.hpp"
#include "support/standin_models.hpp"

namespace corbrin {
namespace {

using ambrisa::platform::Uuid;

// Fixture for the OCR commands. A test sets a model with start_with_model, which points profile_
// at that model's row, then stores text with observe, which files it under whatever profile_ holds
// at that moment. It asks the server through call, or through answer when a refusal is expected.
// The order matters: text observed before the profile changes stays with the earlier profile.
class CommandOcr : public testing::CommandTest {
 protected:
  // Each call draws a new random profile id, so a second call in one test adds another row and
  // leaves earlier observations under the old id. The row and the server's description carry the
  // same id, version and manifest.
  void start_with_model(const nlohmann::json& manifest, const std::string& version = "ocr-test-1") {
    profile_ = Uuid::random_v4();
    sql("INSERT INTO model_profiles (model_profile_id, space_id, capability, profile_version, manifest) VALUES ($1, "
        "$2, 'ocr', $3, $4::jsonb)",
        {profile_, space(), version, manifest.dump()});
    state_.ocr_model = std::make_shared<const ambrisa::commands::OcrModelDescription>(
        ambrisa::commands::OcrModelDescription{profile_, version, manifest});
    // The server is built only after state_ holds the model, so that it starts with it.
    server_ = std::make_unique<testing::TestServer>(state_);
  }
  // The insert selects from assets, which ties the observation to the asset's present original
  // hash. An id that matches no asset inserts nothing and raises no SQL error.
  void observe(const Uuid& asset, const std::string& language, int rotation, const std::string& text,
               const nlohmann::json& blocks = nlohmann::json::array()) {
    sql("INSERT INTO asset_ocr_observations (asset_id, space_id, model_profile_id, source_blob_hash, language, "
        "rotation_degrees, text_content, blocks) SELECT asset_id, space_id, $2, original_blob_hash, $3, $4, $5, "
        "$6::jsonb FROM assets WHERE asset_id = $1",
        {asset, profile_, language, static_cast<std::int16_t>(rotation), text, blocks.dump()});
  }
  // The status and the error code, or the body.
  std::pair<long, std::string> answer(const std::string& operation, const std::string& body) {
    ::testing::internal::CaptureStderr();
    auto response = post(operation, body);
    ::testing::internal::GetCapturedStderr();
    // Parsing without exceptions turns a body that is not JSON into a discarded value, which is no
    // object, so the raw body is returned below.
    auto value = nlohmann::json::parse(response.body, nullptr, false);
    if (value.is_object() && value.contains("error")) return {response.status, value["error"]["code"]};
    return {response.status, response.body};
  }
  // Keeps the ids in reply order, so a caller can compare ranking as well as membership.
  std::vector<std::string> found(const nlohmann::json& input) {
    const nlohmann::json reply = call("ocr_search", input);
    std::vector<std::string> ids;
    for (const auto& hit : reply["results"]) ids.push_back(hit["asset"]["identity"]["asset_id"]);
    return ids;
  }

  Uuid profile_;
};

// No model is set here. Status still answers normally and gives a reason, while search is refused
// with 409.
TEST_F(CommandOcr, WithoutAModelStatusSaysSoAndSearchIsAConflict) {
  EXPECT_EQ(call("ocr_status", nullptr),
            (nlohmann::json{{"available", false},
                            {"reason", "OCR model pack is not installed or its receipt is invalid"}}));
  EXPECT_EQ(answer("ocr_search", "{}"), (std::pair<long, std::string>{409, "conflict"}));
}

TEST_F(CommandOcr, StatusReportsTheModelAndItsLanguages) {
  start_with_model({{"languages", {"en", "de"}}});
  // The inputs differ on purpose: null, an empty array and the number 7 show that status does not
  // depend on its input.
  EXPECT_EQ(call("ocr_status", nlohmann::json::array()),
            (nlohmann::json{{"available", true}, {"modelProfileId", profile_.to_string()},
                            {"profileVersion", "ocr-test-1"}, {"languages", {"en", "de"}}}));
  // A manifest without a languages key gives an empty list, not an error or a missing field.
  start_with_model(nlohmann::json::object(), "ocr-test-2");
  EXPECT_EQ(call("ocr_status", 7)["languages"], nlohmann::json::array());
}

TEST_F(CommandOcr, SearchFindsPresentedAssetsBestFirst) {
  start_with_model({{"languages", {"en"}}});
  const Uuid source = make_source(scratch_);
  // One of the three ties is archived and is still expected in the results, unlike the trashed
  // asset and the one whose file is missing.
  std::vector<Uuid> ties = {make_asset(source), make_asset(source), make_asset(source, {.archived = true})};
  const Uuid best = make_asset(source);
  const Uuid trashed = make_asset(source);
  const Uuid gone = make_asset(source, {.file_state = "missing"});
  for (const Uuid& asset : ties) observe(asset, "en", 0, "harbour");
  // Three occurrences of the word put this asset ahead of the ties, which have one each.
  observe(best, "en", 90, "harbour harbour harbour", nlohmann::json::array({{{"confidence", 0.5}}, {{"confidence", 0.9}}}));
  observe(best, "de", 0, "Hafen harbour");
  observe(trashed, "en", 0, "harbour");
  observe(gone, "en", 0, "harbour");
  sql("UPDATE assets SET trashed_at = now() WHERE asset_id = $1", {trashed});
  // Equal matches are expected in order of asset id, and the ids are random, so the expected order
  // has to be worked out here.
  std::sort(ties.begin(), ties.end(), [](const Uuid& a, const Uuid& b) { return a.to_string() < b.to_string(); });

  // The spaces around the word must be trimmed for this to match.
  const nlohmann::json reply = call("ocr_search", {{"query", "  harbour  "}});
  EXPECT_EQ(reply["modelProfileId"], profile_.to_string());
  const std::vector<std::string> expected = {best.to_string(), ties[0].to_string(), ties[1].to_string(),
                                             ties[2].to_string()};
  std::vector<std::string> ids;
  for (const auto& hit : reply["results"]) ids.push_back(hit["asset"]["identity"]["asset_id"]);
  EXPECT_EQ(ids, expected);
  const nlohmann::json& top = reply["results"][0];
  EXPECT_EQ(top["language"], "de");  // the smallest language, rotation and text of the asset
  EXPECT_EQ(top["rotationDegrees"], 0);
  EXPECT_EQ(top["textExcerpt"], "Hafen harbour");
  // The mean of the two block confidences, (0.5 + 0.9) / 2 = 0.7. The German observation has no
  // blocks and does not pull it down.
  EXPECT_NEAR(top["confidence"].get<double>(), 0.7, 1e-6);
  // A tie was stored without blocks, so its confidence is 0.0 and not null.
  EXPECT_EQ(reply["results"][1]["confidence"], 0.0);

  // Only the best asset has a German observation, so the language filter drops the ties.
  EXPECT_EQ(found({{"query", "harbour"}, {"language", "de"}}), std::vector<std::string>{best.to_string()});
  EXPECT_EQ(found({{"query", "harbour"}, {"limit", 2}}).size(), 2U);
  EXPECT_EQ(found({{"query", "lighthouse"}}), std::vector<std::string>{});
}

// Separates two kinds of refusal: input of the right type that breaks a search rule gives 500 with
// catalog_error, and input of the wrong type gives 400 with invalid_request.
TEST_F(CommandOcr, SearchRefusesBadQueriesLimitsAndLanguages) {
  start_with_model(nlohmann::json::object());
  struct Case {
    std::string body;
    long status;
    std::string code;
  };
  // A tag of 36 letters is refused for its length, as letters alone are otherwise allowed.
  const std::string long_language(36, 'a');
  // The limit shows both kinds: 0 and 501 are numbers outside 1 to 500 and give 500, while -1 is
  // already refused as a malformed request with 400.
  const Case cases[] = {
      {R"({"query":"   "})", 500, "catalog_error"},
      {R"({"query":"x","limit":0})", 500, "catalog_error"},
      {R"({"query":"x","limit":501})", 500, "catalog_error"},
      {R"({"query":"x","language":"en_US"})", 500, "catalog_error"},
      {R"({"query":"x","language":"-en"})", 500, "catalog_error"},
      {R"({"query":"x","language":")" + long_language + "\"}", 500, "catalog_error"},
      {R"({"query":7})", 400, "invalid_request"},
      {R"({"query":"x","limit":-1})", 400, "invalid_request"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(answer("ocr_search", c.body), (std::pair<long, std::string>{c.status, c.code})) << c.body;
  }
  // The accepted side of the same rules: 500 is still within the limit, and a tag may have several
  // parts joined by hyphens. Nothing is stored, so 200 also covers an empty result.
  for (const char* body : {R"({"query":"x","limit":500})", R"({"query":"x","language":"zh-Hant"})",
                           R"({"query":"x","language":"sr-Latn-RS"})"}) {
    EXPECT_EQ(answer("ocr_search", body).first, 200) << body;
  }
}

TEST_F(CommandOcr, SearchUsesTheModelOfTheProbedRuntime) {
  namespace ml = ambrisa::ml;
  ASSERT_TRUE(ml::testing::load_test_onnx_runtime());
  ml::testing::TempFolder dir{"corbrin-ocr-runtime"};
  auto pack = ml::testing::make_ocr_standin_root(dir / "runtime", "paddle-v4");
  ASSERT_TRUE(pack) << pack.error();
  std::vector<std::string> lines;
  // Failures to start are reported through the callback. The lines are kept so that the assertion
  // below can print the first one, and a good start must report none.
  auto runtime = ambrisa::tessit::start_ocr_runtime_or_report(pool(), dir / "runtime", "corbrin",
                                                              [&](const std::string& l) { lines.push_back(l); });
  ASSERT_TRUE(runtime) << (lines.empty() ? "" : lines.front());
  EXPECT_TRUE(lines.empty());

  // Observations of an older model are not searched with the runtime's.
  start_with_model(nlohmann::json::object(), "older-model");
  const Uuid source = make_source(scratch_);
  // This asset holds the same search word, so only the model profile can keep it out of the
  // result.
  const Uuid old_model_asset = make_asset(source);
  observe(old_model_asset, "en", 0, "harbour");
  // The runtime's profile as the worker's OCR backfill registers it.
  ASSERT_TRUE(ambrisa::tessit::ensure_analysis_model_profiles(pool(), space(), runtime->provider().profile()));
  // From here observe files text under the runtime's profile, whose row was registered just above.
  profile_ = *Uuid::parse(ml::kOcrProfileId);
  const Uuid asset = make_asset(source);
  observe(asset, "en", 0, "harbour lights");
  // The runtime and the description made from its profile are set together, before the server is
  // rebuilt from state_.
  state_.ocr_runtime = runtime;
  state_.ocr_model = ambrisa::commands::describe_ocr_model(runtime->provider().profile());
  server_ = std::make_unique<testing::TestServer>(state_);

  const nlohmann::json reply = call("ocr_search", {{"query", "harbour"}});
  EXPECT_EQ(reply["modelProfileId"], std::string(ml::kOcrProfileId));
  EXPECT_EQ(reply["profileVersion"], "paddle-v4");
  // One hit, not two: the older model's asset also contains the word but must not appear.
  ASSERT_EQ(reply["results"].size(), 1U) << reply.dump();
  EXPECT_EQ(reply["results"][0]["asset"]["identity"]["asset_id"], asset.to_string());
  EXPECT_EQ(reply["results"][0]["modelProfileId"], std::string(ml::kOcrProfileId));
  EXPECT_EQ(reply["results"][0]["profileVersion"], "paddle-v4");
  EXPECT_EQ(reply["results"][0]["textExcerpt"], "harbour lights");
  EXPECT_EQ(call("ocr_status", nullptr)["languages"], nlohmann::json::array());  // the stand-in names none
}

}  // namespace
}  // namespace corbrin
