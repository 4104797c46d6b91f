// The answer records as their text: member order, nulls, timestamps and widened floats.
#include <gtest/gtest.h>

#include "http/server_records.hpp"

namespace corbrin {
namespace {

using namespace std::chrono;
namespace json = ambrisa::json;

// Builds answer records in memory, turns them into JSON and compares the result with literal text,
// so any change in member order, null handling or number format fails a test. The job tests start
// either from a Job filled by hand or from a catalog row passed through job_record. The browsing
// test is one table of records next to their expected text. The uuid helper dereferences the parse
// result without a check, so it must be given well-formed literals.
Uuid uuid(const char* text) { return *Uuid::parse(text); }

// Every time falls on 2024-05-01, and `fraction` is added below the second: at(9, 30, 0,
// milliseconds(120)) is 09:30:00.120.
Timestamp at(int h, int m, int s, nanoseconds fraction = nanoseconds(0)) {
  return sys_days{year{2024} / May / 1} + hours(h) + minutes(m) + seconds(s) + fraction;
}

TEST(JobRecord, MembersInByteOrderWithNullsAndNestedPayload) {
  Job job;
  // Given in upper case but expected in lower case below, which shows that the text is rebuilt
  // from the parsed value and not copied from the input.
  job.job_id = uuid("0F4D2C9E-6A1B-4C3D-9E8F-7A6B5C4D3E2F");
  job.space_id = uuid("11111111-2222-3333-4444-555555555555");
  job.kind = JobKind::AnalyzeSemanticAsset;
  job.state = JobState::Running;
  job.deduplication_key = "asset:1";
  // The members are deliberately out of order at both levels. The answer must sort them: assetId
  // before sourceRevision, and inside nested, a before z.
  job.payload = nlohmann::json::parse(R"({"sourceRevision":"b","assetId":"a","nested":{"z":1,"a":[true]}})");
  job.attempt_count = 2;
  // A zero is written as 0, while progress_total, which stays unset, is written as null.
  job.progress_completed = 0;
  EXPECT_EQ(json::to_text(json::write_value(RemoteClaimEnvelope{job})),
            R"({"job":{"attempt_count":2,"deduplication_key":"asset:1","job_id":"0f4d2c9e-6a1b-4c3d-9e8f-7a6b5c4d3e2f",)"
            R"("kind":"analyze_semantic_asset","last_error":null,"lease_owner":null,"pause_requested":false,)"
            R"("payload":{"assetId":"a","nested":{"a":[true],"z":1},"sourceRevision":"b"},"progress_completed":0,)"
            R"("progress_detail":null,"progress_total":null,"space_id":"11111111-2222-3333-4444-555555555555","state":"running"}})");
  // With no job to hand out, the member stays present with the value null; the envelope does not
  // become an empty object.
  EXPECT_EQ(json::to_text(json::write_value(RemoteClaimEnvelope{})), R"({"job":null})");
}

TEST(JobRecord, FromACatalogRow) {
  ambrisa::db::Job row;
  row.job_id = uuid("0f4d2c9e-6a1b-4c3d-9e8f-7a6b5c4d3e2f");
  row.space_id = row.job_id;
  row.kind = ambrisa::db::JobKind::AnalyzePetAsset;
  row.state = ambrisa::db::JobState::Running;
  row.deduplication_key = "k";
  // The row holds its payload as text, here with spaces and unsorted keys. The expected answer has
  // it as a nested object, compact and sorted, and the inner null is kept.
  row.payload.text = R"({"b": {"y": 2, "x": 1}, "a": null})";
  row.attempt_count = 1;
  row.lease_owner = uuid("11111111-2222-3333-4444-555555555555");
  row.progress_total = 1;
  row.progress_detail = "Claimed";
  row.pause_requested = true;
  EXPECT_EQ(json::to_text(json::write_value(job_record(row))),
            R"({"attempt_count":1,"deduplication_key":"k","job_id":"0f4d2c9e-6a1b-4c3d-9e8f-7a6b5c4d3e2f",)"
            R"("kind":"analyze_pet_asset","last_error":null,"lease_owner":"11111111-2222-3333-4444-555555555555",)"
            R"("pause_requested":true,"payload":{"a":null,"b":{"x":1,"y":2}},"progress_completed":0,)"
            R"("progress_detail":"Claimed","progress_total":1,"space_id":"0f4d2c9e-6a1b-4c3d-9e8f-7a6b5c4d3e2f","state":"running"})");
  // Walks the enumerators by number, so it relies on their values running without gaps from 0 to
  // AnalyzeOcrAsset. A kind added after that one is visited only if this bound is moved.
  for (int k = 0; k <= static_cast<int>(ambrisa::db::JobKind::AnalyzeOcrAsset); ++k) {
    row.kind = static_cast<ambrisa::db::JobKind>(k);
    EXPECT_EQ(json::write_value(job_record(row))["kind"], ambrisa::db::job_kind_text(row.kind));
  }
  // The same walk for the states, with Canceled as the last value.
  for (int st = 0; st <= static_cast<int>(ambrisa::db::JobState::Canceled); ++st) {
    row.state = static_cast<ambrisa::db::JobState>(st);
    EXPECT_EQ(json::write_value(job_record(row))["state"], ambrisa::db::job_state_text(row.state));
  }
}

TEST(JobRecord, KindAndStateNames) {
  EXPECT_EQ(ambrisa::db::parse_job_kind("analyze_ocr_asset"), JobKind::AnalyzeOcrAsset);
  EXPECT_EQ(ambrisa::db::parse_job_kind("import_scan"), JobKind::ImportScan);
  // Names match by exact case.
  EXPECT_FALSE(ambrisa::db::parse_job_kind("Import_scan"));
  EXPECT_EQ(ambrisa::db::parse_job_state("canceled"), JobState::Canceled);
  // Only the spelling with one l is a state name; the other yields no value.
  EXPECT_FALSE(ambrisa::db::parse_job_state("cancelled"));
}

TEST(RegistrationAnswer, DeclaredOrderAndHeartbeatInterval) {
  // The interval is a third of the lease in whole seconds: 15 gives 5, 17 also gives 5 because the
  // remainder is dropped, and 300 gives 100. Without a lease the answer is 20, the same as for a
  // lease of 60.
  const std::vector<std::pair<std::optional<std::uint16_t>, std::uint16_t>> cases = {
      {std::nullopt, 20}, {15, 5}, {17, 5}, {30, 10}, {60, 20}, {300, 100}};
  for (const auto& [lease, heartbeat] : cases) EXPECT_EQ(heartbeat_seconds_for(lease), heartbeat);
  EXPECT_EQ(json::write_text(WorkerRegistrationResponse{true, true, heartbeat_seconds_for(30)}),
            R"({"accepted":true,"claimEnabled":true,"heartbeatSeconds":10})");
  EXPECT_EQ(json::to_text(json::write_value(WorkerHeartbeatResponse{})), R"({"renewed":true})");
}

TEST(BrowsingRecords, Text) {
  const Uuid id = uuid("0f4d2c9e-6a1b-4c3d-9e8f-7a6b5c4d3e2f");
  // The records carry the asset as ready JSON, so an object with one member is enough to show that
  // it is nested unchanged.
  const nlohmann::json asset = {{"assetId", id.to_string()}};
  struct Case {
    const char* name;
    nlohmann::json value;
    std::string text;
  };
  // Fractions of a second are written in 3, 6 or 9 digits as needed, and not at all when zero: 120
  // ms gives .120 and 1 ns gives .000000001. A float similarity is widened to double before
  // printing, so 0.9f appears as 0.8999999761581421 while 0.5f is exact. NaN has no JSON form and
  // becomes null.
  const std::vector<Case> cases = {
      {"comment", json::write_value(AssetComment{id, id, "nice", at(9, 30, 0), at(9, 30, 0, milliseconds(120))}),
       R"({"assetId":"0f4d2c9e-6a1b-4c3d-9e8f-7a6b5c4d3e2f","body":"nice","commentId":"0f4d2c9e-6a1b-4c3d-9e8f-7a6b5c4d3e2f",)"
       R"("createdAt":"2024-05-01T09:30:00Z","updatedAt":"2024-05-01T09:30:00.120Z"})"},
      {"rights cleared", json::write_value(AssetRightsOverride{std::nullopt, "CC-BY", at(9, 30, 0, microseconds(123456))}),
       R"({"creator":null,"rights":"CC-BY","updatedAt":"2024-05-01T09:30:00.123456Z"})"},
      {"bucket", json::write_value(TimelineBucket{at(0, 0, 0), at(1, 0, 0, nanoseconds(1)), 3, 2, 1}),
       R"({"assetCount":3,"endAt":"2024-05-01T01:00:00.000000001Z","startAt":"2024-05-01T00:00:00Z","videoCount":1,"zevirCount":2})"},
      {"folder", json::write_value(FolderEntry{"2024", "photos/2024", true, 12, false}),
       R"({"isFavorite":false,"isFolder":true,"itemCount":12,"name":"2024","relativePath":"photos/2024"})"},
      {"map", json::write_value(MapPointList{{MapPoint{asset, 52.5, 13.25, "exif"}}, true, 500}),
       R"({"limit":500,"points":[{"asset":{"assetId":"0f4d2c9e-6a1b-4c3d-9e8f-7a6b5c4d3e2f"},"latitude":52.5,)"
       R"("locationSource":"exif","longitude":13.25}],"truncated":true})"},
      {"similar", json::write_value(SimilarAssets{true, id, std::nullopt, {SimilarityResult{asset, 0.9f, id, "v1"},
                                                                         SimilarityResult{asset, 0.5f, id, "v1"}}}),
       R"({"modelProfileId":"0f4d2c9e-6a1b-4c3d-9e8f-7a6b5c4d3e2f","profileVersion":null,"results":[)"
       R"({"asset":{"assetId":"0f4d2c9e-6a1b-4c3d-9e8f-7a6b5c4d3e2f"},"modelProfileId":"0f4d2c9e-6a1b-4c3d-9e8f-7a6b5c4d3e2f",)"
       R"("profileVersion":"v1","similarity":0.8999999761581421},{"asset":{"assetId":"0f4d2c9e-6a1b-4c3d-9e8f-7a6b5c4d3e2f"},)"
       R"("modelProfileId":"0f4d2c9e-6a1b-4c3d-9e8f-7a6b5c4d3e2f","profileVersion":"v1","similarity":0.5}],"seedAnalyzed":true})"},
      {"non-finite similarity", json::write_value(SemanticSearchResults{id, "v2", {SimilarityResult{asset, NAN, id, "v2"}}}),
       R"({"modelProfileId":"0f4d2c9e-6a1b-4c3d-9e8f-7a6b5c4d3e2f","profileVersion":"v2","results":[)"
       R"({"asset":{"assetId":"0f4d2c9e-6a1b-4c3d-9e8f-7a6b5c4d3e2f"},"modelProfileId":"0f4d2c9e-6a1b-4c3d-9e8f-7a6b5c4d3e2f",)"
       R"("profileVersion":"v2","similarity":null}]})"},
      {"empty page", json::write_value(AssetPage{}), R"({"assets":[],"nextCursor":null})"},
      {"bootstrap", json::write_value(Bootstrap{id, LibrarySummary{10, 3, 2, 1, 4}}),
       R"({"spaceId":"0f4d2c9e-6a1b-4c3d-9e8f-7a6b5c4d3e2f","summary":{"activeJobs":3,"failedJobs":4,"queuedJobs":2,)"
       R"("readyAssets":10,"runningJobs":1}})"},
  };
  // The case name is printed on failure, since the texts alone are hard to tell apart.
  for (const auto& c : cases) EXPECT_EQ(json::to_text(c.value), c.text) << c.name;
}

}  // namespace
}  // namespace corbrin
