// The observation histories: media pairs and sidecars, and the Motion photo
// components of an asset.
#include "catalog_fixture.hpp"

#include "ambrisa/db/catalog/motion_component_records.hpp"
#include "ambrisa/db/catalog/observations.hpp"
#include "ambrisa/json/format.hpp"

namespace ambrisa::db::catalog::testing {
namespace {

using nlohmann::json;

// Yields a 64-character digest of one repeated letter. The letters a to f are hexadecimal digits,
// so the result has the shape of a SHA-256, and a query can tell rows apart by the first character
// alone.
std::string hash_of(char c) { return std::string(64, c); }

// Seeds one source with two contents for a.jpg (a and c), one for a.nef (b) and two for s.xmp (d
// and e). The tests build a history by moving a path from one recorded content to the other, so a
// new hash in a test needs its rows here too.
class ObservationsTest : public CatalogTest {
 protected:
  ObservationsTest() {
    space_ = make_space();
    source_ = make_source(space_, "/photos");
    for (const auto& [path, hash] : {std::pair{"a.jpg", hash_of('a')}, std::pair{"a.nef", hash_of('b')},
                                     std::pair{"a.jpg", hash_of('c')}, std::pair{"s.xmp", hash_of('d')},
                                     std::pair{"s.xmp", hash_of('e')}}) {
      // The blob row goes in before the file version that names its hash; a blob that already
      // exists is left as it is.
      sql("INSERT INTO blobs (blob_hash) VALUES ($1) ON CONFLICT DO NOTHING", {hash});
      sql("INSERT INTO library_file_versions (library_id, relative_path, blob_hash) VALUES ($1, $2, $3)",
          {source_, std::string(path), hash});
    }
  }

  // The digest is computed from the same evidence that is passed along, so the input is valid as
  // built and a test can spoil one field at a time. Only the primary hash varies; the companion
  // stays at b.
  MediaPairObservationInput pair(std::string primary_hash, json evidence = json{{"method", "same_stem_fallback"}}) {
    return MediaPairObservationInput{source_, "a.jpg", "a.nef", "raw_jpeg", std::move(primary_hash), hash_of('b'),
                                     "ambrisa-exiftool-pair-evidence-v1", ambrisa::json::canonical_sha256(evidence), evidence,
                                     "candidate"};
  }

  // Two calls with the same hash and metadata describe the same file, because length and modified
  // time have fixed defaults. Both primary source fields are left empty, since one without the
  // other is refused.
  SidecarObservationInput sidecar(std::string hash, json metadata, std::string state = "observed",
                                  std::int64_t modified = 1000) {
    return SidecarObservationInput{.library_id = source_,
                                   .relative_path = "s.xmp",
                                   .primary_relative_path = "s",
                                   .sidecar_kind = "xmp",
                                   .blob_hash = std::move(hash),
                                   .metadata = metadata,
                                   .observation_state = std::move(state),
                                   .parser_version = "ambrisa-exiftool-sidecar-json-v2-structured",
                                   .result_payload_sha256 = ambrisa::json::canonical_sha256(metadata),
                                   .primary_source_relative_path = std::nullopt,
                                   .primary_blob_hash = std::nullopt,
                                   .observed_byte_length = 10,
                                   .observed_modified_unix_nanos = modified};
  }

  // Reads one text value, which the query must name v. A result that is not exactly one row, or a
  // column that fails to read, gives "?", and an SQL null gives "NULL", so neither can pass for an
  // expected value.
  std::string rows(std::string_view query) {
    auto result = sql(query);
    return result.size() == 1 ? result[0].get<std::optional<std::string>>("v").value_or("?").value_or("NULL") : "?";
  }

  Uuid space_, source_;
};

TEST_F(ObservationsTest, PairHistoryKeepsOneCurrentRowPerKey) {
  ASSERT_TRUE(record_media_pair_observation(pool(), pair(hash_of('a'))));
  ASSERT_TRUE(record_media_pair_observation(pool(), pair(hash_of('a'))));
  // The repeat must not add a row, yet it must move last_seen_at: the strict comparison fails if
  // the second call leaves the row untouched.
  EXPECT_EQ(rows("SELECT (count(*) || ' ' || bool_and(is_current) || ' ' || bool_and(last_seen_at > observed_at)) "
                 "AS v FROM media_pair_observations"),
            "1 true true");
  // The primary re-hashed to new content: a second row becomes the current one.
  ASSERT_TRUE(record_media_pair_observation(pool(), pair(hash_of('c'))));
  EXPECT_EQ(rows("SELECT string_agg(left(primary_blob_hash, 1) || ':' || is_current, ',' ORDER BY primary_blob_hash) "
                 "AS v FROM media_pair_observations"),
            "a:false,c:true");

  auto stale = pair(hash_of('a'), json{{"method", "raw_file_name"}});
  // Takes the digest of the default evidence while the evidence itself says raw_file_name, so the
  // two no longer agree.
  stale.evidence_digest = pair(hash_of('a')).evidence_digest;
  auto refused = record_media_pair_observation(pool(), stale);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "media pair observation input is invalid: evidence digest does not match evidence");
  // The current row for c was stored as a candidate. The same pair with another state is reported
  // as a conflict, not written over the stored row.
  auto confirmed = pair(hash_of('c'));
  confirmed.observation_state = "confirmed";
  EXPECT_EQ(record_media_pair_observation(pool(), confirmed).error().code(), DbErrorCode::MediaPairObservationConflict);
  // Two dots in a row are refused even inside a file name, where no path segment equals "..".
  auto dotted = pair(hash_of('c'));
  dotted.companion_relative_path = "a..nef";
  EXPECT_EQ(record_media_pair_observation(pool(), dotted).error().message(),
            "media pair observation input is invalid: paths, kind, or state is invalid");
  auto long_version = pair(hash_of('c'));
  long_version.parser_version = std::string(129, 'v');
  EXPECT_EQ(record_media_pair_observation(pool(), long_version).error().message(),
            "media pair observation input is invalid: parser version must be 1 through 128 non-whitespace characters");
  long_version.parser_version.clear();
  // Each step adds one two-byte UTF-8 character, which makes 128 characters in 256 bytes. Passing
  // shows that the limit counts characters, not bytes; only the validator runs, so no row is
  // written.
  for (int i = 0; i < 128; ++i) long_version.parser_version += "\xc3\xa9";
  EXPECT_TRUE(validate_media_pair_observation(long_version));

  // A complete run that did not see the pair retires it; a seen key stays.
  ASSERT_TRUE(retire_unseen_media_pair_observations(pool(), source_, {{"a.jpg", "a.nef", "raw_jpeg"}}));
  EXPECT_EQ(count("SELECT count(*) FROM media_pair_observations WHERE is_current"), 1);
  // An empty list of seen keys is a real result, a run that found no pairs, and retires what is
  // left for the source.
  ASSERT_TRUE(retire_unseen_media_pair_observations(pool(), source_, {}));
  EXPECT_EQ(count("SELECT count(*) FROM media_pair_observations WHERE is_current"), 0);
  // Two keys are far below the 10000 limit; it is the repetition that is refused.
  EXPECT_EQ(retire_unseen_media_pair_observations(pool(), source_, {{"x", "y", "raw_jpeg"}, {"x", "y", "raw_jpeg"}})
                .error()
                .message(),
            "media pair observation input is invalid: pair reconciliation requires at most 10000 unique keys");
  // Even with no keys to compare, an unknown library is an error and not a silent success.
  EXPECT_EQ(retire_unseen_media_pair_observations(pool(), Uuid::random_v4(), {}).error().code(),
            DbErrorCode::LibraryNotFound);
}

// Follows s.xmp from content d to e and back to d. Rows are kept and only the current mark moves,
// so each later check depends on the rows written before it.
TEST_F(ObservationsTest, SidecarHistoryStates) {
  const json first{{"XMP-xmp:Rating", 4}};
  const json second{{"XMP-xmp:Rating", 5}};
  ASSERT_TRUE(store_sidecar_observation(pool(), sidecar(hash_of('d'), first)));
  ASSERT_TRUE(store_sidecar_observation(pool(), sidecar(hash_of('d'), first)));  // the job again
  EXPECT_EQ(count("SELECT count(*) FROM sidecar_observations"), 1);
  // The caller passes "observed", but the row is stored as "changed" because the path already had
  // other content on record.
  ASSERT_TRUE(store_sidecar_observation(pool(), sidecar(hash_of('e'), second, "observed", 2000)));
  EXPECT_EQ(rows("SELECT string_agg(observation_state || ':' || is_current, ',' ORDER BY blob_hash) AS v FROM "
                 "sidecar_observations"),
            "observed:false,changed:true");
  // The first bytes back with their first time: that row is current again.
  ASSERT_TRUE(store_sidecar_observation(pool(), sidecar(hash_of('d'), first)));
  // Only is_current has flipped. Each row keeps the state it was first stored with, so the current
  // row reads "observed" and the retired one "changed".
  EXPECT_EQ(rows("SELECT string_agg(observation_state || ':' || is_current, ',' ORDER BY blob_hash) AS v FROM "
                 "sidecar_observations"),
            "observed:true,changed:false");
  // The same bytes with a newer time, or read as invalid: the key's content differs.
  EXPECT_EQ(store_sidecar_observation(pool(), sidecar(hash_of('d'), first, "observed", 3000)).error().code(),
            DbErrorCode::SidecarObservationConflict);
  // The time is the default 1000, as in the stored row, so the conflict comes from the metadata
  // and state alone.
  EXPECT_EQ(store_sidecar_observation(pool(), sidecar(hash_of('d'), json::object(), "invalid")).error().code(),
            DbErrorCode::SidecarObservationConflict);

  auto negative = sidecar(hash_of('d'), first);
  negative.observed_byte_length = -1;
  EXPECT_EQ(store_sidecar_observation(pool(), negative).error().message(),
            "sidecar observation input is invalid: path, kind, state, or file fingerprint is invalid");
  auto unpaired = sidecar(hash_of('d'), first);
  unpaired.primary_source_relative_path = "a.jpg";
  EXPECT_EQ(store_sidecar_observation(pool(), unpaired).error().message(),
            "sidecar observation input is invalid: primary source path and Blob must be provided together and use "
            "a relative path");
  // The digest still belongs to the first metadata, rating 4, while the metadata now holds rating
  // 5.
  auto mismatch = sidecar(hash_of('d'), first);
  mismatch.metadata = second;
  EXPECT_EQ(store_sidecar_observation(pool(), mismatch).error().message(),
            "sidecar observation input is invalid: result payload SHA-256 does not match metadata");
  // The refused shapes are an empty path, a leading slash, a backslash, an empty segment, "." and
  // ".." as segments, and a trailing slash.
  for (const char* bad : {"", "/a", "a\\b", "a//b", "a/./b", "a/../b", "a/"}) EXPECT_FALSE(is_valid_relative_path(bad));
  EXPECT_TRUE(is_valid_relative_path("2024/IMG_1.CR2"));
}

TEST_F(ObservationsTest, MotionComponentsOneCurrentPerAsset) {
  const auto asset = make_asset(space_, source_, AssetSpec{.file_state = "hashed"});
  const auto blob = blob_of(asset);
  // Sets the recorded length to 5000, so that the video range built below, 4000 bytes from 1000,
  // ends exactly at the end of the file and is still accepted.
  sql("UPDATE library_files SET observed_byte_length = 5000, blob_hash = $1 WHERE library_id = $2",
      {blob, source_});
  // The timestamp is part of the evidence too, so another timestamp also gives another digest.
  // Calling it twice with one value gives identical input.
  auto input = [&](std::int64_t timestamp) {
    json evidence{{"camera_motion_zevir", 1}, {"presentation_timestamp_us", timestamp}};
    return MotionZevirComponentInput{timestamp, blob, "ambrisa-google-motion-zevir-v1",
                                     ambrisa::json::canonical_sha256(evidence), evidence, "image/jpeg", "video/mp4", "h264",
                                     asset, space_, 1000, 4000};
  };
  auto first = record_motion_zevir_component(pool(), input(-1));
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_TRUE(first->is_current && first->source_available);
  // A timestamp of -1 is valid input and comes back as -1, not as an empty value.
  EXPECT_EQ(first->presentation_timestamp_us, -1);
  auto again = record_motion_zevir_component(pool(), input(-1));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->component_id, first->component_id);
  // A new timestamp makes a new component and takes the current mark from the first one, which the
  // count of 1 confirms.
  auto other = record_motion_zevir_component(pool(), input(250000));
  ASSERT_TRUE(other);
  EXPECT_NE(other->component_id, first->component_id);
  EXPECT_EQ(count("SELECT count(*) FROM motion_zevir_components WHERE is_current"), 1);

  auto beyond = input(0);
  // The range now ends at 1000 + 4001 = 5001, one byte past 5000. The input is well formed by
  // itself, so the refusal speaks of the source and not of invalid input.
  beyond.video_length = 4001;  // past the recorded file length
  EXPECT_EQ(record_motion_zevir_component(pool(), beyond).error().message(),
            "motion zevir component is not bound to an available unchanged source Asset");
  auto codec = input(0);
  // An unsupported codec is caught by the input check, hence a different message from the range
  // case above.
  codec.video_codec = "mpeg4";
  EXPECT_EQ(record_motion_zevir_component(pool(), codec).error().message(),
            "motion zevir component input is invalid: MIME, codec, byte range, or presentation timestamp is invalid");
}

}  // namespace
}  // namespace ambrisa::db::catalog::testing
