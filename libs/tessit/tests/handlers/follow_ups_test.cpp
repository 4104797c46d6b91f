/*
 * Checks which jobs a scan queues after it has recorded the files it found. Two tests write real
 * files, scan twice and count the job rows, which shows when deduplication holds a job back and
 * when a change lets a new one in. The sidecar matching is tested on its own with made-up file
 * lists, so those paths never exist on disk.
 */
#include "handler_fixture.hpp"

#include "ambrisa/tessit/handlers/follow_ups.hpp"

namespace ambrisa::tessit::handlers::testing {
namespace {

using namespace std::chrono_literals;

class FollowUpsTest : public HandlerTest {};

TEST_F(FollowUpsTest, ChunksOfManyFilesQueueEachFileOnceAcrossRescans) {
  // 300 files: snapshot chunks of 256 + 44, follow-up chunks of 128 + 128 + 44.
  for (int i = 0; i < 300; ++i) write_file("many/f" + std::to_string(i) + ".jpg", "bytes " + std::to_string(i),
                                           std::chrono::seconds(i));
  auto first = scan(Uuid::random_v4());
  ASSERT_TRUE(first.has_value()) << first.error().message();
  EXPECT_EQ(*first, 300u);
  EXPECT_EQ(count("SELECT count(DISTINCT deduplication_key) AS n FROM jobs WHERE kind = 'hash_asset'"), 300);
  EXPECT_EQ(count("SELECT count(*) AS n FROM library_files"), 300);
  // Still queued: a second scan plans the same work again and inserts none of it.
  ASSERT_TRUE(scan(Uuid::random_v4()).has_value());
  EXPECT_EQ(count("SELECT count(*) AS n FROM jobs WHERE kind = 'hash_asset'"), 300);
  // Both scans use one deduplication key. The second still gets a row of its own because the first
  // had finished by then.
  EXPECT_EQ(text_of("SELECT string_agg(progress_completed || '/' || progress_total, ',') AS v FROM jobs "
                    "WHERE kind = 'import_scan' AND state = 'succeeded'"),
            "300/300,300/300");
}

TEST_F(FollowUpsTest, SidecarsFindTheirPrimaries) {
  struct Case {
    std::string sidecar;
    std::vector<std::string> others;
    std::string primary_relative_path;
    std::optional<std::string> primary_source;
  };
  // Only the last extension is removed, so IMG_1.CR2.XMP looks for IMG_1.CR2, and case is ignored
  // in the match. Two candidates give no primary rather than a guess, a file in another folder
  // does not count, and neither does another sidecar.
  const std::vector<Case> cases = {
      {"2024/IMG_1.xmp", {"2024/IMG_1.CR2", "2024/IMG_1.JPG"}, "2024/IMG_1", std::nullopt},
      {"2024/IMG_1.CR2.XMP", {"2024/img_1.cr2"}, "2024/IMG_1.CR2", "2024/img_1.cr2"},
      {"top.xmp", {"sub/top.jpg"}, "top", std::nullopt},
      {"top.xmp", {"top.heic"}, "top", "top.heic"},
      {"IMG_2.AAE", {"IMG_2.HEIC", "IMG_2.xmp"}, "IMG_2", "IMG_2.HEIC"},
  };
  for (const auto& c : cases) {
    std::vector<DiscoveredFile> files;
    for (const auto& other : c.others) files.push_back({root_ / other, 1, {}});
    files.push_back({root_ / c.sidecar, 1, {}});
    EXPECT_EQ(sidecar_source_path(c.sidecar), c.primary_relative_path) << c.sidecar;
    auto found = find_sidecar_primary(c.sidecar, files, root_);
    // The outer value says the lookup worked, the inner optional whether a primary exists. Finding
    // none is a normal answer and not an error.
    ASSERT_TRUE(found.has_value()) << c.sidecar;
    EXPECT_EQ(*found, c.primary_source) << c.sidecar;
  }
  EXPECT_EQ(sidecar_kind("x/IMG.AAE"), SidecarKind::Aae);
  EXPECT_EQ(sidecar_kind("x/IMG.xmp"), SidecarKind::Xmp);
  EXPECT_EQ(sidecar_kind("x/IMG.jpg"), std::nullopt);
  EXPECT_EQ(sidecar_kind("x/xmp"), std::nullopt);
}

TEST_F(FollowUpsTest, EditedSidecarGetsANewJobWhileTheOldOneWaits) {
  write_file("IMG_3.JPG", "jpeg", 100s);
  write_file("IMG_3.xmp", "<xmp/>", 50s);
  ASSERT_TRUE(scan(Uuid::random_v4()).has_value());
  // Both length and write time change. Nothing has run the first sidecar job, so two stay queued,
  // while the untouched JPG keeps its single hash job.
  write_file("IMG_3.xmp", "<xmp edited='1'/>", 10s);
  ASSERT_TRUE(scan(Uuid::random_v4()).has_value());
  EXPECT_EQ(count("SELECT count(*) AS n FROM jobs WHERE kind = 'observe_sidecar' AND state = 'queued' "
                  "AND payload->>'sidecarKind' = 'xmp' AND payload->>'primarySourceRelativePath' = 'IMG_3.JPG'"),
            2);
  EXPECT_EQ(count("SELECT count(*) AS n FROM jobs WHERE kind = 'hash_asset'"), 1);
}

}  // namespace
}  // namespace ambrisa::tessit::handlers::testing
