// The background loop's model backfills over a real catalog: the curation
// pass's check line comes once per run and a repeated failure is printed
// once, and the semantic and OCR passes run only under their own services
// (stand-in packs), registering their profiles for the space without a line.
#include <gtest/gtest.h>

#include <filesystem>

#include "ambrisa/desktop/maintenance/local_ai_backfills.hpp"
#include "ambrisa/ml/composite_curation.hpp"
#include "ambrisa/ml/ocr_engine.hpp"
#include "ambrisa/ml/semantic_query_service.hpp"
#include "support/ocr_standins.hpp"
#include "space_catalog_test.hpp"
#include "support/semantic_standins.hpp"

namespace ambrisa::desktop::maintenance {
namespace {

namespace fs = std::filesystem;
using platform::Uuid;

// A curation member that serves no capability: the pass then has nothing to
// ask for, yet still runs its query.
class NoCapabilities final : public ml::CurationProvider {
 public:
  std::string name() const override { return "no-capabilities"; }
  std::string version() const override { return "none-v1"; }
  std::vector<ml::ModelProfileDescriptor> profiles() const override { return {}; }
  std::expected<ml::CurationSignalBundle, ml::MlError> analyze(const ml::CurationAnalysisRequest&) override {
    return std::unexpected(ml::MlError::message("not used"));
  }
  void release() override {}
};

class LocalAiBackfills : public desktop_test::SpaceCatalogTest {
 public:
  LocalAiBackfills() : SpaceCatalogTest("ai-backfills") {}
  std::vector<std::string> lines;
  CurationBackfillReport report;

  std::string profiles() {
    return text("SELECT coalesce(string_agg(capability, ',' ORDER BY capability), '') AS t FROM model_profiles WHERE "
                "space_id = $1",
                {space});
  }
  void turn(const LocalAiServices& services) {
    run_local_ai_backfills(services, database.pool(), space, report,
                           [this](const std::string& line) { lines.push_back(line); });
  }
};

TEST_F(LocalAiBackfills, CurationReportsItsCheckOnceAndEachNewFailureOnce) {
  LocalAiServices services;
  services.curation = std::make_shared<ml::CompositeCurationProvider>(
      std::vector<std::shared_ptr<ml::CurationProvider>>{std::make_shared<NoCapabilities>()}, "v1");

  turn(services);
  turn(services);
  ASSERT_EQ(lines, std::vector<std::string>{"Ambrisa curation backfill checked; candidates evaluated=0"});

  // The candidate query fails while the thumbnail table is away: one line for
  // the same failure however many passes repeat it.
  sql("ALTER TABLE thumbnail_artifacts RENAME TO thumbnail_artifacts_away");
  turn(services);
  turn(services);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[1].starts_with("Ambrisa curation backfill scan failed: ")) << lines[1];
  EXPECT_NE(lines[1].find("thumbnail_artifacts"), std::string::npos) << lines[1];

  // A success in between prints nothing (the check is printed once a run) and
  // makes the same failure print again.
  sql("ALTER TABLE thumbnail_artifacts_away RENAME TO thumbnail_artifacts");
  turn(services);
  EXPECT_EQ(lines.size(), 2u);
  sql("ALTER TABLE thumbnail_artifacts RENAME TO thumbnail_artifacts_away");
  turn(services);
  sql("ALTER TABLE thumbnail_artifacts_away RENAME TO thumbnail_artifacts");
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[2], lines[1]);
}

TEST_F(LocalAiBackfills, SemanticAndTextRecognitionRunUnderTheirOwnServicesOnly) {
  LocalAiServices services;
  turn(services);
  EXPECT_EQ(profiles(), "");

  auto encoder = ml::testing::open_semantic_standin(dir / "semantic");
  ASSERT_TRUE(encoder) << encoder.error();
  services.semantic_encoder = *encoder;
  services.semantic = commands::semantic_runtime_over(
      std::make_shared<const ml::SemanticQueryService>(*encoder, services.budget, ml::kDefaultAiRunRequest));
  turn(services);
  EXPECT_EQ(profiles(), "semantic_embedding");

  auto ocr_root = ml::testing::make_ocr_standin_root(dir / "ocr");
  ASSERT_TRUE(ocr_root) << ocr_root.error();
  auto ocr = ml::read_ocr_model_manifest(dir / "ocr");
  ASSERT_TRUE(ocr && *ocr) << (ocr ? "no pack" : ocr.error());
  services.ocr = *ocr;
  turn(services);
  EXPECT_EQ(profiles(), "ocr,semantic_embedding");
  // Neither pass writes a line, and without a curation service no check line comes.
  EXPECT_TRUE(lines.empty()) << lines.front();
}

}  // namespace
}  // namespace ambrisa::desktop::maintenance
