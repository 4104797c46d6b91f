/*
 * Checks how an observed pair of files becomes a media group. The qualifying rule is tested first
 * on rows built in memory, without a database. The database tests index files as assets, insert
 * pair observations directly, and then group them, either through auto_group_media_pairs for a
 * path or through create_media_group_from_observation for one named pair. Grouping needs both
 * assets and a candidate observation to be there beforehand, which the tests use to provoke
 * refusals. The last test compares two listings of the observations and groups nothing.
 */
#include "handler_fixture.hpp"

#include "ambrisa/tessit/handlers/catalog_writes.hpp"
#include "ambrisa/tessit/handlers/media_groups.hpp"

#include "ambrisa/db/catalog/media_pairs.hpp"

#include <map>
#include <set>

namespace ambrisa::tessit::handlers::testing {
namespace {

// Primary and companion have different hashes, so evidence that mixes up the two sides does not
// match.
const std::string kPrimary(64, '1');
const std::string kCompanion(64, '2');
const std::string kDigest(64, 'd');

// Builds a row whose state stands in the way of nothing: a current candidate with its sources
// available. A case then departs from it in the one point it is about.
ListedPairObservation listed(std::string kind, std::string primary, std::string companion, nlohmann::json evidence) {
  ListedPairObservation row;
  row.pair_kind = std::move(kind);
  row.primary_relative_path = std::move(primary);
  row.companion_relative_path = std::move(companion);
  row.primary_blob_hash = kPrimary;
  row.companion_blob_hash = kCompanion;
  row.evidence = std::move(evidence);
  row.observation_state = "candidate";
  row.is_current = true;
  row.sources_available = true;
  return row;
}

// With the default argument the evidence names the same two hashes as the rows from listed.
// Another primary hash makes evidence that speaks of different bytes.
nlohmann::json live_evidence(std::string primary_hash = kPrimary) {
  return {{"method", "content_identifier"},
          {"identifier", "ABC-1"},
          {"primaryBlobSha256", primary_hash},
          {"companionBlobSha256", kCompanion}};
}

// Each refused case sits close to an accepted one, so that a rule which becomes too loose or too
// strict shows under the name of its case.
TEST(PairQualifies, RulesOfEachKind) {
  struct Case {
    const char* name;
    ListedPairObservation row;
    std::string path;
    bool expected;
  };
  // The confirmed and the unavailable row would qualify but for the one field changed here.
  auto confirmed = listed("live_zevir", "IMG_1.HEIC", "IMG_1.MOV", live_evidence());
  confirmed.observation_state = "confirmed";
  auto unavailable = listed("live_zevir", "IMG_1.HEIC", "IMG_1.MOV", live_evidence());
  unavailable.sources_available = false;
  // The name in the evidence is in lower case while the file is DSC_2.NEF, and the pair still
  // qualifies. The second evidence puts a folder before the name, and that is refused.
  const nlohmann::json raw_name = {{"method", "raw_file_name"}, {"rawFileName", "dsc_2.nef"}};
  const nlohmann::json raw_folder = {{"method", "raw_file_name"}, {"rawFileName", "RAW/DSC_2.NEF"}};
  const nlohmann::json stem = {{"method", "same_stem_fallback"}};
  // For live pairs the movie's stem may carry an added _HEVC, so IMG_1.JPG goes with
  // IMG_1_HEVC.MOV but not with IMG_2.MOV, and both files must share a folder. The stem fallback
  // for raw files accepts .HEIC beside .CR3 but not .HEIF, and refuses a .PNG in the place of the
  // raw file. A motion pair is refused even with matching hashes.
  const std::vector<Case> cases = {
      {"live by either path in any case", listed("live_zevir", "a/IMG_1.HEIC", "a/IMG_1.MOV", live_evidence()),
       "A/img_1.mov", true},
      {"live hevc movie", listed("live_zevir", "IMG_1.JPG", "IMG_1_HEVC.MOV", live_evidence()), "IMG_1.JPG", true},
      {"live other stem", listed("live_zevir", "IMG_1.JPG", "IMG_2.MOV", live_evidence()), "IMG_1.JPG", false},
      {"live other hashes", listed("live_zevir", "IMG_1.JPG", "IMG_1.MOV", live_evidence(std::string(64, '9'))),
       "IMG_1.JPG", false},
      {"live other folders", listed("live_zevir", "a/IMG_1.JPG", "b/IMG_1.MOV", live_evidence()), "a/IMG_1.JPG",
       false},
      {"unrelated path", listed("live_zevir", "IMG_1.JPG", "IMG_1.MOV", live_evidence()), "IMG_9.JPG", false},
      {"already confirmed", confirmed, "IMG_1.HEIC", false},
      {"file missing", unavailable, "IMG_1.HEIC", false},
      {"raw by name", listed("raw_jpeg", "DSC_2.JPG", "DSC_2.NEF", raw_name), "DSC_2.JPG", true},
      {"raw name with folder", listed("raw_jpeg", "DSC_2.JPG", "DSC_2.NEF", raw_folder), "DSC_2.JPG", false},
      {"raw stem heic", listed("raw_jpeg", "IMG_3.HEIC", "IMG_3.CR3", stem), "IMG_3.CR3", true},
      {"raw stem heif", listed("raw_jpeg", "IMG_3.HEIF", "IMG_3.CR3", stem), "IMG_3.CR3", false},
      {"raw stem not raw", listed("raw_jpeg", "IMG_3.JPG", "IMG_3.PNG", stem), "IMG_3.JPG", false},
      {"motion never", listed("motion_zevir", "MV.JPG", "MV.MP4", live_evidence()), "MV.JPG", false},
  };
  for (const auto& c : cases) EXPECT_EQ(pair_qualifies_for_auto_grouping(c.row, c.path), c.expected) << c.name;
}

// indexed must come before observe in a test that expects a group, since grouping looks for the
// assets behind both paths.
class MediaGroupsTest : public HandlerTest {
 protected:
  // A hashed library file with an asset of the kind.
  Uuid indexed(const std::string& relative, const std::string& hash, media::MediaKind kind) {
    sql("INSERT INTO library_files (library_id, relative_path, observed_byte_length, observed_modified_unix_nanos) "
        "VALUES ($1, $2, 1, 1) RETURNING relative_path",
        {library_, relative});
    // The length and time repeat the 1 and 1 of the insert above, without which the mark would not
    // match. value_or(false) lets an error and a missing match fail the check alike.
    EXPECT_TRUE(mark_library_file_hashed(pool(), library_, relative, 1, 1, hash).value_or(false));
    media::MediaProbe probe;
    probe.kind = kind;
    probe.mime_type = kind == media::MediaKind::Video ? "video/quicktime" : "image/heic";
    auto asset = upsert_hashed_asset(pool(), AssetRecordInput{space_, library_, relative, hash, probe});
    EXPECT_TRUE(asset.has_value());
    return asset->asset_id;
  }
  // Writes the observation straight into its table as a candidate, so no real media files are
  // needed. The digest is chosen by the caller and identifies the observation when a group is
  // created from it.
  void observe(const std::string& primary, const std::string& companion, const std::string& primary_hash,
               const std::string& companion_hash, const std::string& digest) {
    // The evidence repeats the hashes stored in the row's own columns, as a live pair needs them
    // to agree.
    const nlohmann::json evidence = {{"method", "content_identifier"},
                                     {"identifier", "ID"},
                                     {"primaryBlobSha256", primary_hash},
                                     {"companionBlobSha256", companion_hash}};
    sql("INSERT INTO media_pair_observations (library_id, primary_relative_path, companion_relative_path, "
        "pair_kind, primary_blob_hash, companion_blob_hash, parser_version, evidence_digest, evidence, "
        "observation_state) VALUES ($1, $2, $3, 'live_zevir', $4, $5, 'ambrisa-exiftool-pair-evidence-v1', $6, $7, "
        "'candidate') RETURNING library_id",
        {library_, primary, companion, primary_hash, companion_hash, digest, db::Json{evidence.dump()}});
  }
};

// Grouping is tried before the movie has an asset and again afterwards. The first attempt must
// succeed without making a group, so that the pair can still be taken up once the movie is
// indexed.
TEST_F(MediaGroupsTest, LivePairIsGroupedOnceAndItsCompanionHidden) {
  const auto still = indexed("IMG_1.HEIC", kPrimary, media::MediaKind::Image);
  // The movie is hashed but not indexed yet: skipped without error.
  sql("INSERT INTO library_files (library_id, relative_path, observed_byte_length, observed_modified_unix_nanos) "
      "VALUES ($1, 'IMG_1.MOV', 1, 1) ON CONFLICT DO NOTHING RETURNING relative_path",
      {library_});
  EXPECT_TRUE(mark_library_file_hashed(pool(), library_, "IMG_1.MOV", 1, 1, kCompanion).value_or(false));
  observe("IMG_1.HEIC", "IMG_1.MOV", kPrimary, kCompanion, kDigest);
  // The path is given in lower case, although the file is IMG_1.HEIC.
  ASSERT_TRUE(auto_group_media_pairs(pool(), "img_1.heic", space_, library_).has_value());
  EXPECT_EQ(count("SELECT count(*) AS n FROM media_groups"), 0);

  media::MediaProbe movie;
  movie.kind = media::MediaKind::Video;
  movie.mime_type = "video/quicktime";
  auto clip = upsert_hashed_asset(pool(), AssetRecordInput{space_, library_, "IMG_1.MOV", kCompanion, movie});
  ASSERT_TRUE(clip.has_value());
  // The second round meets a pair that is already confirmed, which no longer qualifies, and so
  // must pass without an error or a second group. The path given is now the movie's, since either
  // file can start the grouping.
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(auto_group_media_pairs(pool(), "IMG_1.mov", space_, library_).has_value());
  // The still is the primary and the movie the companion, although the call named the movie.
  EXPECT_EQ(text_of("SELECT group_kind || ' ' || primary_asset_id || ' ' || companion_asset_id AS v FROM media_groups"),
            "live_zevir " + still.to_string() + " " + clip->asset_id.to_string());
  auto listing = list_media_pair_observations(pool(), library_);
  ASSERT_TRUE(listing.has_value());
  ASSERT_EQ(listing->size(), 1u);
  EXPECT_EQ((*listing)[0].observation_state, "confirmed");
  // The companion is left out of the presented assets; it is reached through its group.
  EXPECT_EQ(count("SELECT count(*) AS n FROM library_presentation_assets WHERE asset_id = $1", {clip->asset_id}), 0);
}

// One movie can be the companion in one group. The pair of A is grouped first, and B then asks for
// the same movie.
TEST_F(MediaGroupsTest, CompanionOfAnotherGroupEndsTheGrouping) {
  indexed("A.HEIC", kPrimary, media::MediaKind::Image);
  const std::string other_still(64, '3');
  indexed("B.HEIC", other_still, media::MediaKind::Image);
  indexed("A.MOV", kCompanion, media::MediaKind::Video);
  observe("A.HEIC", "A.MOV", kPrimary, kCompanion, kDigest);
  ASSERT_TRUE(auto_group_media_pairs(pool(), "A.HEIC", space_, library_).has_value());
  // A second still claims the same movie.
  auto taken = create_media_group_from_observation(pool(), space_, library_, "B.HEIC", "A.MOV", "live_zevir", kDigest);
  // No observation joins B.HEIC with A.MOV yet, so the request fails here, before the question of
  // who holds the movie comes up.
  EXPECT_EQ(taken.error().message(), "media pair observation is not a current candidate with matching live source Assets");
  const std::string digest2(64, 'e');
  // With this observation in place the same request gets past that check and meets the one on the
  // companion.
  observe("B.HEIC", "A.MOV", other_still, kCompanion, digest2);
  auto conflict = create_media_group_from_observation(pool(), space_, library_, "B.HEIC", "A.MOV", "live_zevir",
                                                      digest2);
  ASSERT_FALSE(conflict.has_value());
  EXPECT_EQ(conflict.error().message(), "the companion Asset is already assigned to another media group");
  auto bad = create_media_group_from_observation(pool(), space_, library_, "B.HEIC", "A.MOV", "pairs", digest2);
  // An unknown pair kind is refused as bad input, ahead of the conflict that this pair would
  // otherwise run into.
  EXPECT_EQ(bad.error().message(), "media pair observation input is invalid: pair kind is invalid");
}

// The listing of the whole library serves as the reference: the listing for one path must return
// the same rows in the same order.
TEST_F(MediaGroupsTest, OneFilesListingHoldsTheLibraryListingsRowsThatNameItIgnoringAsciiCase) {
  struct Pair {
    const char* primary;
    const char* companion;
  };
  // The first two pairs differ just in ASCII case and the next two just in the case of an accented
  // letter, while the last shares its movie with the first.
  const std::vector<Pair> pairs = {
      {"IMG_1.HEIC", "IMG_1.MOV"},
      {"img_1.heic", "img_1.mov"},
      {"\u00c9t\u00e9/IMG_2.HEIC", "\u00c9t\u00e9/IMG_2.MOV"},
      {"\u00c9T\u00c9/IMG_2.HEIC", "\u00c9T\u00c9/IMG_2.MOV"},
      {"IMG_3.HEIC", "IMG_1.MOV"},  // another still of the first movie
  };
  const std::string hex = "0123456789abcdef";
  std::map<std::string, std::string> hash_of;
  for (const auto& pair : pairs) {
    for (const char* path : {pair.primary, pair.companion}) {
      // IMG_1.MOV occurs in two pairs, and the insert in indexed makes no allowance for a path
      // that is already there.
      if (hash_of.contains(path)) continue;
      // The right side is evaluated before the map gains the new key, so the first path gets the
      // digit 0 and the ninth and last the digit 8. Each path thus has a hash, and an asset, of
      // its own.
      hash_of[path] = std::string(64, hex[hash_of.size()]);
      indexed(path, hash_of[path], media::MediaKind::Image);
    }
  }
  // The last character of the digest is the pair's index, which keeps the five observations apart.
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    observe(pairs[i].primary, pairs[i].companion, hash_of[pairs[i].primary], hash_of[pairs[i].companion],
            std::string(63, 'd') + hex[i]);
  }
  struct Case {
    std::string path;
    std::set<std::string> primaries;  // of the pairs that name the path
  };
  // IMG_1.mov names the movie of the first, second and fifth pair, hence three primaries. A path
  // that no pair names yields an empty listing and not an error.
  const std::vector<Case> cases = {
      {"img_1.HEIC", {"IMG_1.HEIC", "img_1.heic"}},
      {"IMG_1.mov", {"IMG_1.HEIC", "img_1.heic", "IMG_3.HEIC"}},
      // Only ASCII letters fold: the accented capital is another letter.
      {"\u00c9t\u00e9/img_2.heic", {"\u00c9t\u00e9/IMG_2.HEIC"}},
      {"\u00e9t\u00e9/img_2.heic", {}},
      {"IMG_4.HEIC", {}},
  };
  auto all = list_media_pair_observations(pool(), library_);
  ASSERT_TRUE(all.has_value());
  ASSERT_EQ(all->size(), pairs.size());
  // Reduces a row to the fields that tell it apart, so that a mismatch prints as readable text.
  const auto described = [](const ListedPairObservation& row) {
    return row.primary_relative_path + " " + row.companion_relative_path + " " + row.evidence_digest + " " +
           row.observation_state + " " + (row.sources_available ? "available" : "missing");
  };
  for (const auto& c : cases) {
    // The library listing's own rows, in its order.
    std::vector<std::string> expected;
    for (const auto& row : *all) {
      if (c.primaries.contains(row.primary_relative_path)) expected.push_back(described(row));
    }
    // Guards the expectation itself: a primary misspelled in a case would be missing from the
    // library listing and would otherwise shorten the expected rows unnoticed.
    ASSERT_EQ(expected.size(), c.primaries.size()) << c.path;
    auto rows = db::catalog::list_library_media_pair_observations_of_path(pool(), library_, c.path);
    ASSERT_TRUE(rows.has_value()) << rows.error().message();
    std::vector<std::string> listed_rows;
    for (const auto& row : *rows) listed_rows.push_back(described(row));
    // Comparing vectors checks the order as well as the rows.
    EXPECT_EQ(listed_rows, expected) << c.path;
  }
}

}  // namespace
}  // namespace ambrisa::tessit::handlers::testing
