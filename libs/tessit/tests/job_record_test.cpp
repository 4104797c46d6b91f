// Reading the claimed job from JSON: key rules, field types, kind and state
// texts, and the claim answer around it.
#include "ambrisa/tessit/job_record.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

using namespace ambrisa;
using namespace ambrisa::tessit;

using Members = std::vector<std::pair<std::string, std::string>>;

// The baseline record that the other cases change one step at a time. Each value is raw JSON text,
// not a C++ value, so a string carries its own quotes and a case can put null, a number or an
// object under any key. The pairs are written out in this order.
const Members kValid{{"job_id", R"("0f4d2c9e-6a1b-4c3d-9e8f-7a6b5c4d3e2f")"},
                     {"space_id", R"("11111111-2222-4333-8444-555555555555")"},
                     {"kind", R"("hash_asset")"},
                     {"state", R"("running")"},
                     {"deduplication_key", R"("library:a.jpg")"},
                     {"payload", R"({"path":"/p/a.jpg","n":[1,2.5]})"},
                     {"attempt_count", "2"},
                     {"lease_owner", R"("aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee")"},
                     {"progress_completed", "0"},
                     {"progress_total", "1"},
                     {"progress_detail", R"("a.jpg")"},
                     {"last_error", "null"},
                     {"pause_requested", "false"}};

// Joins the pairs as they stand, with no escaping and no check for repeated keys. That is what
// lets a test write the same key twice, which a JSON object type would merge.
// {{"a","1"},{"b","null"}} gives {"a":1,"b":null}, and an empty list gives {}.
std::string object_text(const Members& members) {
  std::string out = "{";
  for (const auto& [key, value] : members) {
    // The text starts as the single character "{", so a length above 1 means a member is already
    // there and a comma is due.
    if (out.size() > 1) out += ",";
    out += "\"" + key + "\":" + value;
  }
  return out + "}";
}

// Works on its own copy, so kValid stays whole for the next case. A key that is not in the list is
// passed over silently, so a misspelt one would leave the record complete.
Members without(Members members, const std::vector<std::string>& keys) {
  std::erase_if(members, [&](const auto& m) { return std::ranges::find(keys, m.first) != keys.end(); });
  return members;
}

// Changes the value in place and keeps the key's position, or adds the pair at the end if the key
// is new. It therefore never creates a duplicate key; use appended() for that.
Members with(Members members, const std::string& key, const std::string& value) {
  for (auto& m : members) {
    if (m.first == key) {
      m.second = value;
      return members;
    }
  }
  members.emplace_back(key, value);
  return members;
}

// Adds the pair without looking for the key, so a key that kValid already has appears twice in the
// text.
Members appended(Members members, const std::string& key, const std::string& value) {
  members.emplace_back(key, value);
  return members;
}

TEST(WorkerJobRecord, ReadsTheClaimedJob) {
  auto job = read_job_text(object_text(kValid));
  ASSERT_TRUE(job.has_value()) << job.error().text();
  EXPECT_EQ(job->job_id.to_string(), "0f4d2c9e-6a1b-4c3d-9e8f-7a6b5c4d3e2f");
  EXPECT_EQ(job->space_id.to_string(), "11111111-2222-4333-8444-555555555555");
  EXPECT_EQ(job->kind, db::JobKind::HashAsset);
  EXPECT_EQ(job->state, db::JobState::Running);
  EXPECT_EQ(job->deduplication_key, "library:a.jpg");
  // Compared as parsed JSON, so spacing and key order in the stored payload text do not matter.
  EXPECT_EQ(nlohmann::json::parse(job->payload.text), nlohmann::json::parse(R"({"path":"/p/a.jpg","n":[1,2.5]})"));
  EXPECT_EQ(job->attempt_count, 2);
  ASSERT_TRUE(job->lease_owner.has_value());
  EXPECT_EQ(job->lease_owner->to_string(), "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee");
  EXPECT_EQ(job->progress_total, 1);
  EXPECT_EQ(job->progress_detail, "a.jpg");
  EXPECT_FALSE(job->last_error.has_value());
  EXPECT_FALSE(job->pause_requested);

  // What the writer writes reads back as the same job.
  auto again = read_job_text(write_job_text(*job));
  ASSERT_TRUE(again.has_value()) << again.error().text();
  // Both jobs go through the same writer, so this one comparison covers all the fields that it
  // writes.
  EXPECT_EQ(write_job_text(*again), write_job_text(*job));
}

TEST(WorkerJobRecord, RecordsThatReadAndRecordsThatFail) {
  struct Case {
    std::string name;
    std::string text;
    // Otherwise the start of the expected message.
    std::string error;  // empty: the record reads
  };
  const auto text = [](const Members& m) { return object_text(m); };
  // The rows with an empty error come first. Some pairs mark a limit: 2147483647 reads and
  // 2147483648 does not, while 1.0 fails for its type and not its value. With kind, space_id and
  // job_id all removed, the report names job_id, so the order of the record decides and not the
  // order of removal.
  const std::vector<Case> cases{
      {"unknown key skipped", text(appended(kValid, "lease_expires_at", R"({"deep":[1,{"x":null}]})")), ""},
      {"payload null is a value", text(with(kValid, "payload", "null")), ""},
      {"optional fields absent",
       text(without(kValid, {"lease_owner", "progress_total", "progress_detail", "last_error"})), ""},
      {"optional fields null", text(with(with(with(kValid, "lease_owner", "null"), "progress_total", "null"),
                                         "progress_detail", "null")),
       ""},
      {"attempt_count at the 32-bit top", text(with(kValid, "attempt_count", "2147483647")), ""},
      {"attempt_count negative", text(with(kValid, "attempt_count", "-1")), ""},
      {"ocr kind reads", text(with(kValid, "kind", R"("analyze_ocr_asset")")), ""},
      {"duplicate key", text(appended(kValid, "state", R"("running")")), "duplicate field `state`"},
      {"payload missing", text(without(kValid, {"payload"})), "missing field `payload`"},
      {"first missing field in column order", text(without(kValid, {"kind", "space_id", "job_id"})),
       "missing field `job_id`"},
      {"space before kind", text(without(kValid, {"kind", "space_id"})), "missing field `space_id`"},
      {"pause_requested missing", text(without(kValid, {"pause_requested"})), "missing field `pause_requested`"},
      {"pause_requested null", text(with(kValid, "pause_requested", "null")), "invalid type: null, expected a boolean"},
      {"deduplication_key null", text(with(kValid, "deduplication_key", "null")),
       "invalid type: null, expected a string"},
      {"attempt_count past 32 bits", text(with(kValid, "attempt_count", "2147483648")), "invalid value"},
      {"progress_completed with a fraction", text(with(kValid, "progress_completed", "1.0")), "invalid type"},
      {"kind in another letter case", text(with(kValid, "kind", R"("Hash_Asset")")),
       "unknown variant `Hash_Asset`, expected one of `import_scan`, `hash_asset`"},
      {"state with a double l", text(with(kValid, "state", R"("cancelled")")),
       "unknown variant `cancelled`, expected one of `queued`, `running`, `paused`, `succeeded`, `failed`, "
       "`canceled`"},
      {"kind as a one-key map", text(with(kValid, "kind", R"({"hash_asset":null})")), "invalid type"},
      {"job_id not a UUID", text(with(kValid, "job_id", R"("job-1")")), "UUID parsing failed"},
      {"lease_owner a number", text(with(kValid, "lease_owner", "7")), "invalid type"},
      {"not an object", "42", "invalid type"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto job = read_job_text(c.text);
    if (c.error.empty()) {
      // The streamed text is evaluated only when the check fails, so error() is not called on a
      // job that was read.
      EXPECT_TRUE(job.has_value()) << job.error().text();
    } else {
      // Must be fatal, because the next line calls error(), which is not valid on a result that
      // holds a job.
      ASSERT_FALSE(job.has_value());
      // Only the start is compared, so a row may stop early, as the one for an unknown kind does
      // after two names.
      EXPECT_TRUE(job.error().message.starts_with(c.error)) << job.error().message;
    }
  }
}

TEST(WorkerJobRecord, ClaimAnswerAndRemotePayload) {
  struct Case {
    std::string name;
    std::string body;
    // Whether the envelope should hold a job; not looked at when an error is expected.
    bool job;
    std::string error;
  };
  const std::string job = object_text(kValid);
  // A missing job and a null job both read as an answer without one. White space after the object
  // is accepted, other text is not. The bad job lacks nearly all its fields, yet the report is
  // about its job_id, since a malformed value is met before the missing fields are looked for.
  const std::vector<Case> cases{
      {"no job key", "{}", false, ""},
      {"job null", R"({"job":null})", false, ""},
      {"a job and an unknown key", R"({"leaseSeconds":60,"job":)" + job + "}  \n", true, ""},
      {"job twice", R"({"job":null,"job":null})", false, "duplicate field `job`"},
      {"text after the value", R"({"job":null} x)", false, "trailing characters"},
      {"bad job inside", R"({"job":{"job_id":"x"}})", false, "UUID parsing failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto envelope = read_claim_envelope(c.body);
    if (!c.error.empty()) {
      ASSERT_FALSE(envelope.has_value());
      EXPECT_TRUE(envelope.error().message.starts_with(c.error)) << envelope.error().message;
      // A failed read holds no envelope, so the checks below must be skipped.
      continue;
    }
    ASSERT_TRUE(envelope.has_value()) << envelope.error().text();
    EXPECT_EQ(envelope->job.has_value(), c.job);
  }

  const std::string asset = "0f4d2c9e-6a1b-4c3d-9e8f-7a6b5c4d3e2f";
  auto payload = read_remote_semantic_payload(
      db::Json{R"({"assetId":")" + asset + R"(","sourceBlob":"ab","previewPath":"/t/grid.webp"})"});
  ASSERT_TRUE(payload.has_value()) << payload.error().text();
  EXPECT_EQ(payload->asset_id.to_string(), asset);
  EXPECT_EQ(payload->source_blob, "ab");
  // Both sourceBlob and previewPath are left out here; the first of them is the one reported, and
  // the whole text is compared.
  auto missing = read_remote_semantic_payload(db::Json{R"({"assetId":")" + asset + R"("})"});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().text(), "missing field `sourceBlob`");
}

}  // namespace
