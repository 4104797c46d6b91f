// apply_person_correction through the operation table: the argument readers,
// the trimmed key, a repeat whose correction lists its members in another
// order, and what each program says about a correction of the wrong shape.
#include <gtest/gtest.h>

#include "ambrisa/commands/commands.hpp"
#include "ambrisa/db/connection.hpp"
#include "ambrisa/testsupport/migrated_database.hpp"
#include "command_test_support.hpp"

namespace ambrisa::commands {
namespace {

using platform::Uuid;

// GoogleTest builds a new fixture object for each TEST_F, so the tests here share no space id and
// no context. They go through run_operation by operation name, which covers argument reading and
// error text as well as the catalog work.
class PersonCorrectionCommand : public ::testing::Test {
 protected:
  // The space is random and gets its row before a command runs. A failed ASSERT in SetUp makes
  // GoogleTest skip the test body, so a broken database shows up here and not as a string of
  // command errors.
  void SetUp() override {
    space_ = Uuid::random_v4();
    auto conn = db_.pool().acquire();
    ASSERT_TRUE(conn);
    ASSERT_TRUE((*conn)->execute("INSERT INTO spaces (space_id) VALUES ($1)", {space_}));
    context_.catalog = &db_.pool();
    context_.space = space_;
  }

  // Desktop is the default because its messages carry the detail the tests compare. Pass
  // Program::server to see the shorter text that program gives.
  CommandResult call(const nlohmann::json& input, Program program = Program::desktop) {
    return run_operation(context_, "apply_person_correction", input, program);
  }


  // context_ keeps a pointer into this object's pool. Members are destroyed in reverse order, so
  // db_ must stay declared before context_.
  testsupport::MigratedDatabase db_;
  Uuid space_;
  CommandContext context_;
};

TEST_F(PersonCorrectionCommand, RepeatWithTrimmedKeyAndReorderedMembersReturnsTheFirstReceipt) {
  const std::string person = Uuid::random_v4().to_string();
  const std::string id = Uuid::random_v4().to_string();
  auto first = call(nlohmann::json::parse(R"({"personCorrectionId": ")" + id +
                                          R"(", "idempotencyKey": "key", "baseAuthorityRevision": 0,
      "correction": {"operation": "create", "personId": ")" + person + R"(", "displayName": "Ada"}})"));
  // The first correction is based on revision 0 and moves the space to revision 1. No face was
  // named, so the affected face count is 0.
  ASSERT_TRUE(first) << message_of(first);
  EXPECT_EQ((*first)["resultAuthorityRevision"], 1);
  EXPECT_EQ((*first)["affectedPersonIds"], nlohmann::json::array({person}));
  EXPECT_EQ((*first)["affectedFaceCount"], 0);
  auto revision = run_operation(context_, "people_authority_revision", nlohmann::json::object(), Program::desktop);
  ASSERT_TRUE(revision);
  EXPECT_EQ(*revision, 1);

  // The base revision is still 0 although the space now stands at 1, so a repeat has to be
  // recognised before the revision is compared. It also differs in the spaces around the key, in
  // an initialFace of null where the first call had none, and in the calling program.
  auto repeat = call(nlohmann::json::parse(R"({"correction": {"displayName": "Ada", "initialFace": null,
      "personId": ")" + person + R"(", "operation": "create"}, "baseAuthorityRevision": 0,
      "idempotencyKey": "  key  ", "personCorrectionId": ")" + id + R"("})"),
                     Program::server);
  ASSERT_TRUE(repeat) << message_of(repeat);
  // Comparing the whole receipt shows that the repeat reports revision 1 again and not 2.
  EXPECT_EQ(*repeat, *first);
}

TEST_F(PersonCorrectionCommand, ArgumentFailures) {
  const std::string id = Uuid::random_v4().to_string();
  // Complete up to the correction itself, which names an operation but no people. It is used twice
  // below to compare the two programs, and later as the base for the blank key.
  const nlohmann::json merge_without_ids = {{"personCorrectionId", id},
                                            {"idempotencyKey", "k"},
                                            {"baseAuthorityRevision", 0},
                                            {"correction", {{"operation", "merge"}}}};
  // The inputs grow by one member at a time, so each message names the first thing wrong and pins
  // the order of the checks: id, key, revision, correction. The value 3.0 is refused because JSON
  // holds it as a floating-point number, whole or not.
  const struct {
    nlohmann::json input;
    Program program;
    std::string message;
  } cases[] = {
      {nlohmann::json::array(), Program::server, "command input must be an object"},
      {{{"idempotencyKey", "k"}}, Program::server, "personCorrectionId is required"},
      {{{"personCorrectionId", "x"}}, Program::server, "personCorrectionId must be a UUID"},
      {{{"personCorrectionId", id}}, Program::server, "idempotencyKey is required"},
      {{{"personCorrectionId", id}, {"idempotencyKey", "k"}, {"baseAuthorityRevision", 3.0}}, Program::server,
       "baseAuthorityRevision must be an integer"},
      {{{"personCorrectionId", id}, {"idempotencyKey", "k"}, {"baseAuthorityRevision", 0}}, Program::server,
       "correction is required"},
      {merge_without_ids, Program::server, "correction is invalid"},
      {merge_without_ids, Program::desktop, "correction is invalid: winnerPersonId is missing"},
  };
  for (const auto& c : cases) {
    auto reply = call(c.input, c.program);
    ASSERT_FALSE(reply) << c.input.dump();
    // The code is the same for both programs; just the message differs in how much it tells.
    EXPECT_EQ(describe_command_error(reply.error()).code, "invalid_request") << c.input.dump();
    EXPECT_EQ(message_of(reply), c.message) << c.input.dump();
  }
  // A key of only spaces is the catalog's refusal: the server hides it, the desktop shows it.
  nlohmann::json blank = merge_without_ids;
  blank["idempotencyKey"] = "   ";
  // The merge is replaced by a delete that has its personId, so the correction gets past the
  // argument reader and the blank key is what remains to be refused.
  blank["correction"] = {{"operation", "delete"}, {"personId", Uuid::random_v4().to_string()}};
  auto server = call(blank, Program::server);
  ASSERT_FALSE(server);
  EXPECT_EQ(describe_command_error(server.error()).message, "catalog operation failed");
  EXPECT_EQ(message_of(call(blank)), "Person correction id, key, revision, name, or member set is invalid");
}

TEST_F(PersonCorrectionCommand, SearchPeopleByName) {
  // A correction must name the revision it builds on. Each create raises it by one, so the four
  // calls send 0, 1, 2 and 3.
  std::int64_t revision = 0;
  for (const char* name : {"Ada Lovelace", "alan turing", "Grace", "Unnamed person"}) {
    auto made = call({{"personCorrectionId", Uuid::random_v4().to_string()},
                      {"idempotencyKey", name},
                      {"baseAuthorityRevision", revision++},
                      {"correction", {{"operation", "create"}, {"personId", Uuid::random_v4().to_string()},
                                      {"displayName", name}}}});
    ASSERT_TRUE(made) << message_of(made);
  }
  // Matching ignores case and looks inside the name: "A" finds Ada Lovelace, alan turing and
  // Grace, while "LOVE" finds just Lovelace. A query of spaces is trimmed to nothing and lists the
  // same three. A limit of 0 still yields one row.
  const struct {
    nlohmann::json input;
    std::size_t found;
  } cases[] = {
      {{{"query", "  "}}, 3},  // the faceless unnamed person is never listed
      {{{"query", "A"}}, 3},
      {{{"query", "LOVE"}}, 1},
      {{{"query", "a%t"}}, 1},  // the pattern's own wildcard: alan turing
      {{{"query", "a"}, {"limit", 0}}, 1},
      {{{"query", "zzz"}}, 0},
  };
  for (const auto& c : cases) {
    auto found = run_operation(context_, "search_people", c.input, Program::desktop);
    ASSERT_TRUE(found) << message_of(found);
    EXPECT_EQ(found->size(), c.found) << c.input.dump();
  }
  // A missing query is an error, unlike the blank one above, which lists people.
  auto missing = run_operation(context_, "search_people", nlohmann::json::object(), Program::desktop);
  EXPECT_EQ(message_of(missing), "query is required");
  // Zero is accepted and raised, but a negative limit already fails in the argument reader.
  auto negative = run_operation(context_, "search_people", {{"query", "a"}, {"limit", -1}}, Program::desktop);
  EXPECT_EQ(message_of(negative), "limit must be an unsigned 16-bit integer");
}

TEST_F(PersonCorrectionCommand, FaceListingRefusalsAndEmptyReplies) {
  auto unknown = run_operation(context_, "person_faces", {{"personId", Uuid::random_v4().to_string()}},
                               Program::desktop);
  EXPECT_EQ(message_of(unknown), "the requested Person does not exist in this Space");
  // 241 is one above the largest page, so this pins the upper bound.
  auto big = run_operation(context_, "unassigned_people_faces", {{"limit", 241}}, Program::desktop);
  EXPECT_EQ(message_of(big), "Person face page size must be between 1 and 240");
  // A null limit counts as left out and the default applies. With no faces stored the reply is an
  // empty array, not null.
  auto none = run_operation(context_, "unassigned_people_faces", {{"limit", nullptr}}, Program::desktop);
  ASSERT_TRUE(none) << message_of(none);
  EXPECT_EQ(*none, nlohmann::json::array());
  auto detected = run_operation(context_, "detected_faces", nlohmann::json::object(), Program::server);
  ASSERT_TRUE(detected) << message_of(detected);
  // Both arrays are present even when empty, so a client can loop over them without a check.
  EXPECT_EQ(*detected, (nlohmann::json{{"instances", nlohmann::json::array()}, {"assets", nlohmann::json::array()}}));

  // The random id belongs to no asset here. The reply is still a success that says the seed was
  // not analysed, and the profile version is null.
  auto unanalysed = run_operation(context_, "similar_assets", {{"assetId", Uuid::random_v4().to_string()}},
                                  Program::desktop);
  ASSERT_TRUE(unanalysed) << message_of(unanalysed);
  EXPECT_EQ((*unanalysed)["seedAnalyzed"], false);
  EXPECT_TRUE((*unanalysed)["profileVersion"].is_null());
  EXPECT_EQ((*unanalysed)["modelProfileId"], "85e36577-709f-4be5-9d44-6eb3a36f86bc");
  // The limit is checked before the threshold.
  auto both = run_operation(context_, "similar_assets",
                            {{"assetId", Uuid::random_v4().to_string()}, {"limit", 0}, {"minimumSimilarity", 2}},
                            Program::desktop);
  // Both values are out of range, a limit of 0 and a similarity of 2, and the message is the one
  // about the limit.
  EXPECT_EQ(message_of(both), "similar-zevir result size must be between 1 and 100");
}

}  // namespace
}  // namespace ambrisa::commands
