// Search by words with the server's runtime over the model layer: stand-in
// SigLIP2 towers under a runtime root, a real catalog, the shared search.
#include <gtest/gtest.h>

#include <array>

#include "ambrisa/db/catalog/semantic_embeddings.hpp"
#include "ambrisa/ml/semantic_contract.hpp"
#include "ambrisa/tessit/analysis_enqueue.hpp"
#include "command_fixture.hpp"
#include "startup/server_semantic_runtime.hpp"
#include "search/semantic_search.hpp"
#include "support/semantic_standins.hpp"
#include "support/standin_models.hpp"

namespace corbrin {
namespace {

using namespace ambrisa::commands;

using ambrisa::platform::Uuid;
namespace ml = ambrisa::ml;
namespace tessit = ambrisa::tessit;

class CommandSemanticModel : public testing::CommandTest {
 protected:
  ml::testing::TempFolder dir_{"corbrin-semantic"};
};

TEST_F(CommandSemanticModel, ServerRuntimeEmbedsTheQueryAndRanksTheCatalog) {
  ASSERT_TRUE(ml::testing::load_test_onnx_runtime());
  auto root = ml::testing::make_semantic_standin_root(dir_.path() / "runtime");
  ASSERT_TRUE(root) << root.error();
  std::vector<std::string> lines;
  auto runtime = start_server_semantic_runtime(root->root, [&](const std::string& l) { lines.push_back(l); },
                                               root->pins);
  // A failed start returns no reason itself; the first logged line is shown instead.
  ASSERT_TRUE(runtime) << (lines.empty() ? "" : lines.front());
  EXPECT_EQ(runtime->model_profile_id(), ml::builtin_visual_embedding_profile_id());

  // The profile as the server's runtime registers it, and one red and one blue picture's vectors.
  auto embedder = ml::start_semantic_embedder(root->root, ml::builtin_visual_embedding_profile_id(), root->pins);
  // Two checks: that starting did not fail, and that the result holds an embedder.
  ASSERT_TRUE(embedder && *embedder);
  // The profile is registered before the embedding rows that refer to it are inserted.
  ASSERT_TRUE(tessit::ensure_semantic_model_profile(pool(), space(), **embedder));
  EXPECT_TRUE((*embedder)->profile().descriptor.profile_version.ends_with("-r2"));
  const Uuid source = make_source(dir_.path());
  const Uuid red = make_asset(source);
  const Uuid blue = make_asset(source);
  for (const auto& [asset, rgb] : {std::pair{red, std::array<std::uint8_t, 3>{255, 0, 0}},
                                   std::pair{blue, std::array<std::uint8_t, 3>{0, 0, 255}}}) {
    ml::RgbImage image{2, 2, {}};
    // Four pixels of three bytes fill the 2 by 2 picture with one colour.
    for (int i = 0; i < 4; ++i) image.pixels.insert(image.pixels.end(), rgb.begin(), rgb.end());
    auto vector = (*embedder)->embed_decoded_image(image);
    ASSERT_TRUE(vector) << vector.error().message();
    // Stores the vector under the id that the runtime was shown to report above, so the search
    // compares vectors of one model.
    sql("INSERT INTO asset_visual_embeddings (asset_id, space_id, model_profile_id, source_blob_hash, embedding) "
        "SELECT asset_id, space_id, $2, original_blob_hash, $3::vector FROM assets WHERE asset_id = $1",
        {asset, ml::builtin_visual_embedding_profile_id(), ambrisa::db::catalog::vector_literal(vector->vector)});
  }

  // The query has uneven spacing on purpose of the check: it must still find the red picture
  // first. Only the top hit is compared, so blue may or may not follow.
  auto found = semantic_search(pool(), *runtime, space(), SemanticTarget::assets, "  a   photo of a red car ", 0.08F,
                               10, std::nullopt);
  ASSERT_TRUE(found);
  ASSERT_FALSE(found->hits.empty());
  EXPECT_EQ(found->hits.front().asset.asset_id, red);
  EXPECT_EQ(found->profile_version, (*embedder)->profile().descriptor.profile_version);
}

TEST_F(CommandSemanticModel, MissingOrPartialFilesLeaveTheServerWithoutARuntime) {
  std::vector<std::string> lines;
  auto log = [&](const std::string& l) { lines.push_back(l); };
  // A root without files is a normal way to run: no runtime, and nothing logged.
  EXPECT_FALSE(start_server_semantic_runtime(dir_.path() / "empty", log));
  EXPECT_TRUE(lines.empty()) << "no files is no runtime and no line";
  auto root = ml::testing::make_semantic_standin_root(dir_.path() / "partial");
  ASSERT_TRUE(root) << root.error();
  // Taking away one file turns a complete root into a partial one, which is reported, unlike the
  // empty root.
  std::filesystem::remove(root->paths.tokenizer);
  EXPECT_FALSE(start_server_semantic_runtime(root->root, log));
  // Exactly one line is expected, and since the first start logged nothing, it comes from the
  // partial root.
  ASSERT_EQ(lines.size(), 1U);
  EXPECT_EQ(lines[0], "corbrin semantic runtime is unavailable: PC semantic runtime is incomplete");
}

}  // namespace
}  // namespace corbrin
