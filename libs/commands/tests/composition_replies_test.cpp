// The composition and generation replies over real catalog rows: every key in
// its table's order, absent values as null, stored JSON with sorted keys.
#include "ambrisa/commands/composition_replies.hpp"

#include <gtest/gtest.h>

#include "browse_catalog.hpp"

namespace ambrisa::commands {
namespace {

using platform::Uuid;
using testing::BrowseCatalog;
namespace catalog = db::catalog;

// An ordered_json object keeps its keys in the order they were parsed, so comparing this list
// checks the order of the keys in the reply as well as their names. A plain json object would have
// sorted them.
std::vector<std::string> keys_of(const nlohmann::ordered_json& object) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : object.items()) keys.push_back(key);
  return keys;
}

// The key order of a task wherever it is written: as a single record, in a list and, with two keys
// added at the end, in the detail.
const std::vector<std::string> task_keys = {
    "taskId", "assetId",        "sourceBlob", "inputRecipeHash", "maskBlob",  "mode",
    "modelProfile", "prompt",   "seed",       "candidateCount",  "maxAttempts", "attempt",
    "status", "cancellationRequested", "error", "request",       "candidates", "createdAt", "updatedAt"};
const std::vector<std::string> candidate_keys = {"candidateId", "taskId",   "patchBlob", "maskBlob",
                                                 "inputRecipeHash", "modelProfile", "metadata", "state",
                                                 "adoptedAt",   "discardedAt", "createdAt"};

TEST(CompositionReplies, CompositionRowsInTheirOrderWithNullOutputs) {
  BrowseCatalog db;
  const Uuid asset = db.make_asset();
  const Uuid first = *Uuid::parse("00000000-0000-4000-8000-000000000001");
  const Uuid second = *Uuid::parse("00000000-0000-4000-8000-000000000002");
  const nlohmann::json document = {{"zeta", 1}, {"alpha", {{"y", 2}, {"b", 3}}}};
  // The higher id is saved first, so a reply in insertion order would differ from the expected
  // order by id.
  for (const Uuid& id : {second, first}) {
    ASSERT_TRUE(catalog::save_zevir_composition(*db.context().catalog, db.space(), id, asset, "focus_stack", document));
  }
  // One statement gives both rows the same times, which makes the composition id decide the order.
  // The update time has a fraction and the creation time has none, to cover both ways of writing a
  // time.
  db.sql("UPDATE zevir_compositions SET updated_at = '2024-03-01 10:00:00.120+00', created_at = '2024-03-01 "
         "09:00:00+00'");
  // The blob row is added before the composition that refers to its hash. Just the second
  // composition gets an output, so the first shows the null form of the same keys.
  const std::string output(64, 'e');
  db.sql("INSERT INTO blobs (blob_hash) VALUES ($1)", {output});
  db.sql("UPDATE zevir_compositions SET output_blob_hash = $1, output_path = '/out/a.tif', state = 'complete' WHERE "
         "composition_id = $2",
         {output, second});

  auto rows = catalog::list_zevir_compositions(*db.context().catalog, db.space(), asset);
  ASSERT_TRUE(rows.has_value()) << rows.error().message();
  // Parsing into ordered_json matters here, since keys_of below can check the written order only
  // if the parser keeps it.
  const auto reply = nlohmann::ordered_json::parse(compositions_text(*rows));
  ASSERT_EQ(reply.size(), 2u);
  // Same update time: ties by composition id.
  EXPECT_EQ(reply[0]["compositionId"], first.to_string());
  EXPECT_EQ(keys_of(reply[0]), (std::vector<std::string>{"compositionId", "primaryAssetId", "kind", "document",
                                                         "outputBlob", "outputPath", "state", "createdAt",
                                                         "updatedAt"}));
  EXPECT_EQ(reply[0]["outputBlob"], nullptr);
  EXPECT_EQ(reply[0]["outputPath"], nullptr);
  EXPECT_EQ(reply[0]["kind"], "focus_stack");
  EXPECT_EQ(reply[0]["state"], "draft");
  // Keys are sorted at each level of the stored document, the nested object included.
  EXPECT_EQ(reply[0]["document"].dump(), R"({"alpha":{"b":3,"y":2},"zeta":1})");
  EXPECT_EQ(reply[0]["createdAt"], "2024-03-01T09:00:00Z");
  // A fraction is written with three digits and keeps its trailing zero, while a time on a whole
  // second, as above, has no fraction at all.
  EXPECT_EQ(reply[0]["updatedAt"], "2024-03-01T10:00:00.120Z");
  EXPECT_EQ(reply[1]["outputBlob"], output);
  EXPECT_EQ(reply[1]["outputPath"], "/out/a.tif");
  EXPECT_EQ(reply[1]["state"], "complete");
  EXPECT_EQ(compositions_text({}), "[]");
}

TEST(CompositionReplies, GenerationTasksWithAndWithoutCandidates) {
  BrowseCatalog db;
  const Uuid asset = db.make_asset();
  const Uuid bare = Uuid::random_v4();
  const Uuid full = Uuid::random_v4();
  const std::string recipe(64, 'c');
  const std::string mask(64, 'f');
  const std::string patch(64, 'd');
  // The mask and patch are stored as blobs before the rows that refer to them. The recipe hash
  // gets no blob row.
  for (const auto& blob : {mask, patch}) db.sql("INSERT INTO blobs (blob_hash) VALUES ($1)", {blob});
  // The row is selected from the asset, so the space and source blob are the asset's own, and an
  // unknown asset id would insert nothing. The attempt limit of 3, the model profile and both
  // times are fixed in the text.
  const char* insert =
      "INSERT INTO zevir_generation_tasks (task_id, space_id, asset_id, source_blob_hash, input_recipe_hash, "
      "mask_blob_hash, mode, model_profile, prompt, seed, candidate_count, max_attempts, attempt, status, "
      "cancellation_requested, error, request, created_at, updated_at) SELECT $1, space_id, asset_id, "
      "original_blob_hash, $3, $4, $5, 'sdxl', $6, $7, $8, 3, $9, $10, $11, $12, $13::jsonb, '2024-01-01 "
      "00:00:00+00', '2024-01-01 00:00:01.5+00' FROM assets WHERE asset_id = $2";
  // This task leaves out the mask, prompt, seed and error, which are the columns expected as null
  // further down.
  db.sql(insert, {bare, asset, recipe, std::nullopt, std::string("outpaint"), std::nullopt, std::nullopt,
                  static_cast<std::int16_t>(1), static_cast<std::int16_t>(0), std::string("queued"), false,
                  std::nullopt, std::string(R"({"b":1,"a":2})")});
  // The seed is 2^64 - 1, the largest unsigned 64-bit number. It is beyond PostgreSQL's bigint, so
  // it is passed as text, and it has to come back as a string with no digit lost.
  db.sql(insert, {full, asset, recipe, mask, std::string("inpaint"), std::string("a red barn"),
                  std::string("18446744073709551615"), static_cast<std::int16_t>(8), static_cast<std::int16_t>(2),
                  std::string("failed"), true, std::string("the model ran out of memory"), std::string("{}")});
  const char* candidate =
      "INSERT INTO zevir_generation_candidates (candidate_id, task_id, patch_blob_hash, mask_blob_hash, "
      "input_recipe_hash, model_profile, metadata, state, adopted_at, discarded_at, created_at) VALUES ($1, $2, $3, "
      "$4, $5, 'sdxl', $6::jsonb, $7, $8::timestamptz, $9::timestamptz, '2024-01-02 00:00:00+00')";
  const Uuid plain = Uuid::random_v4();
  const Uuid discarded = Uuid::random_v4();
  // The first candidate has no mask and was neither adopted nor discarded; the second has a mask
  // and a discard time one microsecond past midnight.
  db.sql(candidate, {plain, full, patch, std::nullopt, recipe, std::string(R"({"z":1,"a":[2]})"),
                     std::string("pending"), std::nullopt, std::nullopt});
  db.sql(candidate, {discarded, full, patch, mask, recipe, std::string("{}"), std::string("discarded"),
                     std::nullopt, std::string("2024-01-03 00:00:00.000001+00")});
  // Both candidates start with the same creation time and random ids. Moving one an hour later
  // fixes which comes second in the reply.
  db.sql("UPDATE zevir_generation_candidates SET created_at = created_at + interval '1 hour' WHERE candidate_id = $1",
         {discarded});

  const db::Pool& pool = *db.context().catalog;
  auto bare_row = catalog::fetch_generation_task(pool, db.space(), bare);
  auto full_row = catalog::fetch_generation_task(pool, db.space(), full);
  // Two things are checked for each task: that the query succeeded and that it found a row. The
  // double dereferences below depend on both.
  ASSERT_TRUE(bare_row && *bare_row && full_row && *full_row);

  const auto bare_reply = nlohmann::ordered_json::parse(editing::write_generation_task_record(
      generation_task_record_of(**bare_row)));
  EXPECT_EQ(keys_of(bare_reply), task_keys);
  for (const char* key : {"maskBlob", "prompt", "seed", "error"}) EXPECT_EQ(bare_reply[key], nullptr) << key;
  EXPECT_EQ(bare_reply["candidates"], nlohmann::ordered_json::array());
  // The request was stored with b before a, and comes back sorted.
  EXPECT_EQ(bare_reply["request"].dump(), R"({"a":2,"b":1})");
  EXPECT_EQ(bare_reply["cancellationRequested"], false);
  // Half a second is written as .500, filled up to three digits.
  EXPECT_EQ(bare_reply["updatedAt"], "2024-01-01T00:00:01.500Z");

  // This task goes through the list writer and the bare one through the single-record writer, and
  // both must produce the same keys.
  const auto full_reply = nlohmann::ordered_json::parse(generation_tasks_text({**full_row}))[0];
  EXPECT_EQ(keys_of(full_reply), task_keys);
  EXPECT_EQ(full_reply["maskBlob"], mask);
  EXPECT_EQ(full_reply["seed"], "18446744073709551615");
  EXPECT_EQ(full_reply["candidateCount"], 8);
  EXPECT_EQ(full_reply["attempt"], 2);
  EXPECT_EQ(full_reply["maxAttempts"], 3);
  EXPECT_EQ(full_reply["cancellationRequested"], true);
  EXPECT_EQ(full_reply["error"], "the model ran out of memory");
  ASSERT_EQ(full_reply["candidates"].size(), 2u);
  const auto& first = full_reply["candidates"][0];
  EXPECT_EQ(keys_of(first), candidate_keys);
  EXPECT_EQ(first["candidateId"], plain.to_string());
  EXPECT_EQ(first["maskBlob"], nullptr);
  EXPECT_EQ(first["adoptedAt"], nullptr);
  EXPECT_EQ(first["discardedAt"], nullptr);
  EXPECT_EQ(first["metadata"].dump(), R"({"a":[2],"z":1})");
  const auto& second = full_reply["candidates"][1];
  EXPECT_EQ(second["state"], "discarded");
  EXPECT_EQ(second["maskBlob"], mask);
  // One microsecond needs six digits, so the fraction grows beyond three when the time calls for
  // it.
  EXPECT_EQ(second["discardedAt"], "2024-01-03T00:00:00.000001Z");
  // A candidate written alone must equal the same candidate inside its task, so the two paths
  // cannot drift apart.
  EXPECT_EQ(nlohmann::ordered_json::parse(editing::write_generation_candidate_record(
                generation_candidate_record_of((*full_row)->candidates[1]))),
            second);

  // The detail of a task no run works on; then of one at a stage.
  editing::GenerationTaskDetail detail{generation_task_record_of(**bare_row), std::nullopt, std::nullopt};
  const auto idle = nlohmann::ordered_json::parse(editing::write_generation_task_detail_reply(detail));
  auto detail_keys = task_keys;
  // The detail is flat: the two progress keys follow the task's own keys in the same object and
  // are null, not absent, when no run is at work.
  detail_keys.insert(detail_keys.end(), {"progress", "workProgress"});
  EXPECT_EQ(keys_of(idle), detail_keys);
  EXPECT_EQ(idle["progress"], nullptr);
  EXPECT_EQ(idle["workProgress"], nullptr);
  detail.progress = editing::GenerationStage::registering_candidates;
  detail.work_progress = editing::GenerationWorkProgress{1, 2, editing::GenerationWorkUnit::decode_tile, 5,
                                                         18446744073709551615ULL};
  // The raw text is compared here, so the key order, the camel-case names of stage and unit, and
  // the digits of the total are checked without a parser in between. The total is 2^64 - 1 written
  // as a bare number, unlike the seed, which is a string.
  const std::string busy = editing::write_generation_task_detail(detail);
  EXPECT_TRUE(busy.ends_with(R"("progress":"registeringCandidates","workProgress":{"candidateIndex":1,)"
                             R"("candidateCount":2,"unit":"decodeTile","completedUnits":5,)"
                             R"("totalUnits":18446744073709551615}})"))
      << busy;
  // A task that does not exist is written as the JSON text null in both reply forms, while an
  // empty list of tasks is [].
  EXPECT_EQ(editing::write_generation_task_detail_reply(std::nullopt), "null");
  EXPECT_EQ(editing::write_generation_task_reply(std::nullopt), "null");
  EXPECT_EQ(generation_tasks_text({}), "[]");
}

}  // namespace
}  // namespace ambrisa::commands
