// Semantic search through a stand-in runtime over stored embeddings.
#include <gtest/gtest.h>

#include <mutex>
#include <tuple>

#include "command_fixture.hpp"
#include "startup/server_semantic_runtime.hpp"

namespace corbrin {
namespace {

using ambrisa::platform::Uuid;

// Encodes a few known texts to fixed unit vectors; records what it was asked.
class StandInRuntime : public SemanticRuntime {
 public:
  explicit StandInRuntime(Uuid profile) : profile_(profile) {}
  Uuid model_profile_id() const override { return profile_; }
  // Stores the text before matching it, so last() shows exactly what the search passed on, even
  // for texts not known here. "red car" becomes the x axis, "unnormalized" a vector of length 2
  // that breaks the unit-length rule, and any other text, such as "sky", the z axis.
  std::expected<std::vector<float>, std::string> encode_text(std::string_view text) const override {
    std::lock_guard lock(mutex_);
    last_ = std::string(text);
    if (text == "red car") return std::vector<float>{1, 0, 0};
    if (text == "unnormalized") return std::vector<float>{2, 0, 0};
    return std::vector<float>{0, 0, 1};
  }
  std::string last() const {
    std::lock_guard lock(mutex_);
    return last_;
  }

 private:
  Uuid profile_;
  // Mutable, like last_, because encode_text is const in the interface and still has to lock and
  // record.
  mutable std::mutex mutex_;
  mutable std::string last_;
};

class CommandSemantic : public testing::CommandTest {
 protected:
  // Must run before moment() and embed(), which write profile_ into their rows. The profile row
  // and the runtime carry the same id, and the server is built again only after state_ holds the
  // runtime.
  void start_with_runtime(const std::string& manifest) {
    profile_ = Uuid::random_v4();
    sql("INSERT INTO model_profiles (model_profile_id, space_id, capability, profile_version, manifest) VALUES ($1, "
        "$2, 'semantic_embedding', 'clip-test-1', $3::jsonb)",
        {profile_, space(), manifest});
    runtime_ = std::make_shared<StandInRuntime>(profile_);
    state_.semantic_runtime = runtime_;
    server_ = std::make_unique<testing::TestServer>(state_);
  }
  // One sample of a video segment: its time range and embedding.
  void moment(const Uuid& asset, int chunk, int sample, double start, double end, double representative,
              const std::string& vector) {
    // Space and blob hash are copied from the asset's own row, so the sample belongs to the
    // current original. The asset has to exist already: for an unknown id the SELECT yields no row
    // and nothing is inserted, without an error.
    sql("INSERT INTO video_moment_embeddings (asset_id, space_id, model_profile_id, source_blob_hash, chunk_ordinal, "
        "sample_ordinal, start_seconds, end_seconds, representative_seconds, embedding) SELECT asset_id, space_id, $2, "
        "original_blob_hash, $3, $4, $5, $6, $7, $8::vector FROM assets WHERE asset_id = $1",
        {asset, profile_, static_cast<std::int32_t>(chunk), static_cast<std::int16_t>(sample), start, end,
         representative, vector});
  }
  // Stores the one embedding of a whole asset, with space and blob hash again taken from the asset
  // row. The vector is given as pgvector text such as "[1,0,0]" and needs the three dimensions the
  // manifest states.
  void embed(const Uuid& asset, const std::string& vector) {
    sql("INSERT INTO asset_visual_embeddings (asset_id, space_id, model_profile_id, source_blob_hash, embedding) "
        "SELECT asset_id, space_id, $2, original_blob_hash, $3::vector FROM assets WHERE asset_id = $1",
        {asset, profile_, vector});
  }
  // Gives the status with "code: message" for an error reply, or with the raw body for any other.
  // Stderr is captured around the request so that expected refusals do not fill the test log.
  std::pair<long, std::string> answer(const std::string& operation, const nlohmann::json& input) {
    ::testing::internal::CaptureStderr();
    auto response = post(operation, input.dump());
    ::testing::internal::GetCapturedStderr();
    // With exceptions off, a body that is not JSON parses to a discarded value. That is no object,
    // so the raw body is returned and shows up in the failed comparison.
    auto body = nlohmann::json::parse(response.body, nullptr, false);
    return {response.status, body.is_object() && body.contains("error") ? body["error"]["code"].get<std::string>() + ": " +
                                                                              body["error"]["message"].get<std::string>()
                                                                        : response.body};
  }

  Uuid profile_;
  // Shared with state_, so a test can ask last() after the server has used the runtime.
  std::shared_ptr<StandInRuntime> runtime_;
};

// Three dimensions, to match both the vectors StandInRuntime returns and those the tests store.
constexpr const char* kManifest =
    R"({"dimensions":3,"elementType":"float32","normalization":"l2","distance":"cosine","textImageAligned":true})";

TEST_F(CommandSemantic, WithoutARuntimeTheSearchIsAConflict) {
  // The two inputs show the order of checks. A missing query is a malformed request and gives 400
  // even without a runtime. A blank query passes that step and then meets the missing runtime, so
  // the 409 names the runtime and not the blank text.
  for (const char* operation : {"semantic_search_assets", "semantic_search_video_moments"}) {
    EXPECT_EQ(answer(operation, {{"query", "   "}}),
              (std::pair<long, std::string>{409, "conflict: server semantic runtime is not configured"}));
    EXPECT_EQ(answer(operation, nlohmann::json::object()),
              (std::pair<long, std::string>{400, "invalid_request: query is required"}));
  }
}

TEST_F(CommandSemantic, HitsAreRankedByCosineDistance) {
  start_with_runtime(kManifest);
  const Uuid source = make_source(scratch_);
  const Uuid exact = make_asset(source);
  const Uuid near = make_asset(source);
  const Uuid far = make_asset(source);
  const Uuid archived = make_asset(source, {.archived = true});
  // Against the query vector [1,0,0] the similarities are 1.0 for exact, 0.8 for near and 0 for
  // far. The archived asset would tie with exact, so its absence from the results is due to its
  // state and not to its score.
  embed(exact, "[1,0,0]");
  embed(near, "[0.8,0.6,0]");
  embed(far, "[0,1,0]");
  embed(archived, "[1,0,0]");

  const nlohmann::json reply =
      call("semantic_search_assets", {{"query", " red  \tcar "}, {"minimumSimilarity", 0.5}, {"limit", 10}});
  // The runtime gets the query with its ends trimmed and the inner run of blanks and tab reduced
  // to one space.
  EXPECT_EQ(runtime_->last(), "red car");
  EXPECT_EQ(reply["modelProfileId"], profile_.to_string());
  EXPECT_EQ(reply["profileVersion"], "clip-test-1");
  // Of the four embedded assets, far falls below 0.5 and archived is not searched, which leaves
  // two. This has to be an ASSERT because the lines below index into the array.
  ASSERT_EQ(reply["results"].size(), 2u);
  EXPECT_EQ(reply["results"][0]["asset"]["identity"]["asset_id"], exact.to_string());
  EXPECT_NEAR(reply["results"][0]["similarity"].get<double>(), 1.0, 1e-6);
  EXPECT_EQ(reply["results"][1]["asset"]["identity"]["asset_id"], near.to_string());
  // Compared with a tolerance, since 0.8 has no exact float32 form.
  EXPECT_NEAR(reply["results"][1]["similarity"].get<double>(), 0.8, 1e-6);
  EXPECT_EQ(reply["results"][1]["profileVersion"], "clip-test-1");

  // Equal distances come back in ascending asset order; limit cuts.
  embed(make_asset(source), "[0,0,1]");
  embed(make_asset(source), "[0,0,1]");
  // "sky" encodes to [0,0,1], so the two assets just added score 1.0 and the earlier ones 0. With
  // limit 2 the reply holds exactly the tied pair.
  const nlohmann::json ties = call("semantic_search_assets", {{"query", "sky"}, {"limit", 2}});
  ASSERT_EQ(ties["results"].size(), 2u);
  // Strictly less, so this also shows that the two hits are different assets.
  EXPECT_LT(ties["results"][0]["asset"]["identity"]["asset_id"].get<std::string>(),
            ties["results"][1]["asset"]["identity"]["asset_id"].get<std::string>());
  // No asset belongs to a library with a fresh random id. The answer is an empty list and not an
  // error.
  EXPECT_EQ(call("semantic_search_assets", {{"query", "red car"}, {"libraryId", Uuid::random_v4().to_string()}})["results"],
            nlohmann::json::array());
  // The assets above have whole-asset embeddings but no moments, so the moment search finds
  // nothing.
  EXPECT_EQ(call("semantic_search_video_moments", {{"query", "red car"}})["results"], nlohmann::json::array());

  const std::string invalid =
      "conflict: semantic search requires a normalized query vector, valid similarity, and result size from 1 "
      "through 100";
  // With a runtime in place, a blank query gets as far as the check of its text. It has its own
  // message, apart from the shared one above.
  EXPECT_EQ(answer("semantic_search_assets", {{"query", " \t "}}),
            (std::pair<long, std::string>{409, "conflict: semantic query is invalid: query must contain non-whitespace text"}));
  // 0 and 101 lie just outside the range 1 to 100. A cosine can be -0.1, yet a negative threshold
  // is refused like one above 1. The last input is well formed, and only the vector of length 2 it
  // encodes to makes it fail.
  for (const nlohmann::json& bad : {nlohmann::json{{"query", "red car"}, {"limit", 0}},
                                    nlohmann::json{{"query", "red car"}, {"limit", 101}},
                                    nlohmann::json{{"query", "red car"}, {"minimumSimilarity", 1.5}},
                                    nlohmann::json{{"query", "red car"}, {"minimumSimilarity", -0.1}},
                                    nlohmann::json{{"query", "unnormalized"}}}) {
    EXPECT_EQ(answer("semantic_search_assets", bad), (std::pair<long, std::string>{409, invalid})) << bad.dump();
  }
  // 70000 does not fit in 16 bits (65535 at most), so reading the input already fails with 400.
  // The 101 above does fit and is refused later, as a conflict.
  EXPECT_EQ(answer("semantic_search_assets", {{"query", "red car"}, {"limit", 70000}}),
            (std::pair<long, std::string>{400, "invalid_request: limit must be an unsigned 16-bit integer"}));
}

TEST_F(CommandSemantic, VideoMomentsRankTheNearestSampleOfEachSegment) {
  start_with_runtime(kManifest);
  const Uuid source = make_source(scratch_);
  const Uuid clip = make_asset(source, {.media_kind = "video"});
  const Uuid other_clip = make_asset(source, {.media_kind = "video"});
  // Segment 0 of the clip: the second sample is the nearer one and speaks for the segment.
  moment(clip, 0, 0, 0.0, 4.0, 1.0, "[0.8,0.6,0]");
  moment(clip, 0, 1, 0.0, 4.0, 3.0, "[1,0,0]");
  // Similarity 0.6 for this segment, and 0 for the next one, whose vector is at right angles to
  // the query.
  moment(clip, 1, 0, 10.0, 20.0, 15.0, "[0.6,0.8,0]");
  moment(clip, 2, 0, 20.0, 30.0, 25.0, "[0,1,0]");
  moment(other_clip, 0, 0, 2.0, 6.0, 5.0, "[0.8,0.6,0]");
  // Not searched: a still image, a trashed and an archived video.
  moment(make_asset(source), 0, 0, 0.0, 1.0, 0.5, "[1,0,0]");
  const Uuid trashed = make_asset(source, {.media_kind = "video"});
  // The row stays in assets with trashed_at set, so the insert in moment() still finds it and
  // stores a perfect match that the search has to leave out.
  sql("UPDATE assets SET trashed_at = now() WHERE asset_id = $1", {trashed});
  moment(trashed, 0, 0, 0.0, 1.0, 0.5, "[1,0,0]");
  moment(make_asset(source, {.media_kind = "video", .archived = true}), 0, 0, 0.0, 1.0, 0.5, "[1,0,0]");

  const nlohmann::json reply =
      call("semantic_search_video_moments", {{"query", "red car"}, {"minimumSimilarity", 0.5}});
  EXPECT_EQ(reply["modelProfileId"], profile_.to_string());
  const auto& results = reply["results"];
  // Three hits from five searchable samples: segment 0 of clip counts once although both its
  // samples pass 0.5, and segment 2 falls below the threshold.
  ASSERT_EQ(results.size(), 3U) << reply.dump();
  // Each row holds asset, similarity, start, end and representative second. Segment 0 of clip
  // reports 1.0 and second 3.0, both from its second sample. Its first sample would score 0.8 at
  // second 1.0 and must not appear beside other_clip.
  const std::tuple<Uuid, double, double, double, double> expected[] = {
      {clip, 1.0, 0.0, 4.0, 3.0}, {other_clip, 0.8, 2.0, 6.0, 5.0}, {clip, 0.6, 10.0, 20.0, 15.0}};
  for (std::size_t i = 0; i < results.size(); ++i) {
    // The index stays inside expected because the size was asserted to be 3 above.
    const auto& [asset, similarity, start, end, representative] = expected[i];
    EXPECT_EQ(results[i]["asset"]["identity"]["asset_id"], asset.to_string()) << i;
    EXPECT_NEAR(results[i]["similarity"].get<double>(), similarity, 1e-6) << i;
    // The times are whole numbers, which a double holds exactly, so they can be compared without a
    // tolerance, unlike the similarity.
    EXPECT_EQ(results[i]["startSeconds"], start) << i;
    EXPECT_EQ(results[i]["endSeconds"], end) << i;
    EXPECT_EQ(results[i]["representativeSeconds"], representative) << i;
    EXPECT_EQ(results[i]["profileVersion"], "clip-test-1");
  }
  // The default threshold keeps the orthogonal segment out; limit cuts the ranking.
  EXPECT_EQ(call("semantic_search_video_moments", {{"query", "red car"}})["results"].size(), 3U);
  // The single hit must be the best sample of the best segment, so the cut comes after the
  // ranking. Second 3.0 identifies that sample.
  const nlohmann::json first = call("semantic_search_video_moments", {{"query", "red car"}, {"limit", 1}});
  ASSERT_EQ(first["results"].size(), 1U);
  EXPECT_EQ(first["results"][0]["representativeSeconds"], 3.0);
  // Moments are not asset embeddings: the asset search finds none of them.
  EXPECT_EQ(call("semantic_search_assets", {{"query", "red car"}})["results"], nlohmann::json::array());
}

TEST_F(CommandSemantic, AManifestThatDoesNotFitIsRefused) {
  // Differs from kManifest only in the distance, "dot" instead of "cosine". The query is one that
  // works in the other tests, so the 409 comes from the manifest.
  start_with_runtime(R"({"dimensions":3,"elementType":"float32","normalization":"l2","distance":"dot","textImageAligned":true})");
  EXPECT_EQ(answer("semantic_search_assets", {{"query", "red car"}}).first, 409);
}

}  // namespace
}  // namespace corbrin
