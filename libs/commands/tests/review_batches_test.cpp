// Review state of one asset and of batches, and batch undo, against a real
// catalog: media-group widening, batches that change nothing, conflicts and
// foreign ids.
#include <gtest/gtest.h>

#include "browse_catalog.hpp"

namespace ambrisa::commands {
namespace {

using platform::Uuid;
using testing::AssetSpec;
using testing::BrowseCatalog;

// Order and duplicates are kept, which the selection tests use on purpose. Starting from an
// explicit array makes an empty list come out as [] and not as null.
nlohmann::json ids(std::initializer_list<Uuid> list) {
  nlohmann::json out = nlohmann::json::array();
  for (const Uuid& id : list) out.push_back(id.to_string());
  return out;
}

// Returned as text, like the other values read through catalog.value, so compare it with "4" and
// not with 4.
std::string version_of(BrowseCatalog& catalog, const Uuid& asset) {
  return catalog.value("SELECT organization_version FROM assets WHERE asset_id = $1", {asset});
}

// The cases run in order on one asset and build on each other, so moving one can change the
// answers after it. A plain boolean reply says whether something changed.
TEST(ReviewState, SingleAssetChangesAndTheirMessages) {
  BrowseCatalog catalog;
  const Uuid asset = catalog.make_asset({.rating = 3});
  // Belongs to another space. The review and label commands answer false for it, while
  // set_asset_state reports an error.
  const Uuid foreign = catalog.foreign_asset();
  const std::string id = asset.to_string();
  struct Case {
    std::string operation;
    nlohmann::json input;
    nlohmann::json expected;
  };
  // Exactly at the limit of 64 characters. One more x is refused, but a space before and a tab
  // after are trimmed first and the label is accepted.
  const std::string label64(64, 'x');
  // The asset starts with rating 3, so setting 3 changes nothing and answers false. Setting 3
  // together with a pick answers true because the pick is new. Labels are trimmed, so "  Red  " is
  // stored and a following "Red" is no change. Pick states are not trimmed: "picked " with its
  // space is refused. A call to set_asset_state without a flag answers null.
  const std::vector<Case> cases = {
      {"set_asset_review_state", {{"assetId", id}, {"rating", 3}}, false},
      {"set_asset_review_state", {{"assetId", id}, {"rating", 6}}, "error: rating must be between zero and five"},
      {"set_asset_review_state", {{"assetId", id}}, "error: review update must set exactly one of rating or pick state"},
      {"set_asset_review_state",
       {{"assetId", id}, {"pickState", "picked "}},
       "error: pick state must be unflagged, picked, or rejected: picked "},
      {"set_asset_review_state", {{"assetId", id}, {"rating", 3}, {"pickState", "picked"}}, true},
      {"set_asset_review_state", {{"assetId", foreign.to_string()}, {"rating", 1}}, false},
      {"set_asset_color_label", {{"assetId", id}, {"colorLabel", "  Red  "}}, true},
      {"set_asset_color_label", {{"assetId", id}, {"colorLabel", "Red"}}, false},
      {"set_asset_color_label",
       {{"assetId", id}, {"colorLabel", "Re\nd"}},
       "error: color label must contain at most 64 non-control characters"},
      {"set_asset_color_label",
       {{"assetId", id}, {"colorLabel", label64 + "x"}},
       "error: color label must contain at most 64 non-control characters"},
      {"set_asset_color_label", {{"assetId", id}, {"colorLabel", " " + label64 + "\t"}}, true},
      {"set_asset_color_label", {{"assetId", foreign.to_string()}, {"colorLabel", "Red"}}, false},
      {"set_asset_color_label", {{"assetId", id}}, "error: Command set_asset_color_label is missing its argument `colorLabel`."},
      {"set_asset_state", {{"assetId", id}}, nullptr},
      {"set_asset_state",
       {{"assetId", foreign.to_string()}, {"favorite", true}},
       "error: every batch asset must belong to the requested space"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(catalog.call(c.operation, c.input), c.expected) << c.operation << " " << c.input;
  }
  // Characters are counted, not bytes.
  std::string umlauts;
  // Each of these characters takes two bytes in UTF-8, so the label is 64 characters in 128 bytes
  // and must pass. Adding one plain letter makes 65 characters and must fail.
  for (int i = 0; i < 64; ++i) umlauts += "\xc3\xa4";
  EXPECT_EQ(catalog.call("set_asset_color_label", {{"assetId", id}, {"colorLabel", umlauts}}), true);
  EXPECT_EQ(catalog.call("set_asset_color_label", {{"assetId", id}, {"colorLabel", umlauts + "a"}}),
            "error: color label must contain at most 64 non-control characters");
  // The refused calls left no trace: the rating is still the 3 it began with, next to the one
  // accepted pick.
  EXPECT_EQ(catalog.value("SELECT pick_state || '/' || rating FROM assets WHERE asset_id = $1", {asset}), "picked/3");
  // One change of the label, the review pair, the padded label and the umlauts: four raises.
  EXPECT_EQ(version_of(catalog, asset), "4");
}

// One call may carry several flags, and each becomes a batch of its own. The pair makes the
// widening visible, since the calls name just the primary and the checks read the companion.
TEST(ReviewState, SetAssetStateRecordsOneBatchPerFlagAndRestoresOnTheDesktop) {
  BrowseCatalog catalog;
  const Uuid primary = catalog.make_asset();
  const Uuid companion = catalog.make_asset();
  catalog.pair(primary, companion);
  EXPECT_EQ(catalog.call("set_asset_state", {{"assetId", primary.to_string()}, {"favorite", true}, {"archived", true}}),
            nullptr);
  // Two flags give two rows, and each counts 2 selected and 2 changed, the primary and its
  // companion. Sorting by action keeps the joined text stable.
  EXPECT_EQ(catalog.value("SELECT string_agg(action || ':' || selected_count || ':' || changed_count, ',' ORDER BY "
                          "action) FROM asset_batch_operations"),
            "archive:2:2,favorite:2:2");
  EXPECT_EQ(catalog.value("SELECT is_favorite AND is_archived FROM assets WHERE asset_id = $1", {companion}), "true");
  EXPECT_EQ(catalog.call("set_asset_state", {{"assetId", primary.to_string()}, {"trashed", true}}), nullptr);
  // Kept so that the repeated trash call can be compared with it. Trashing an asset that is
  // already in the trash must not move its time forward.
  const std::string trashed_at = catalog.value("SELECT trashed_at FROM assets WHERE asset_id = $1", {companion});
  EXPECT_EQ(catalog.call("set_asset_state", {{"assetId", primary.to_string()}, {"trashed", true}}), nullptr);
  EXPECT_EQ(catalog.value("SELECT trashed_at FROM assets WHERE asset_id = $1", {companion}), trashed_at);
  // The server refuses trashed false; the desktop takes both out of the trash.
  EXPECT_EQ(catalog.call("set_asset_state", {{"assetId", primary.to_string()}, {"trashed", false}}, Program::server),
            "error: trash batch operations only support moving into Trash");
  EXPECT_EQ(catalog.call("set_asset_state", {{"assetId", primary.to_string()}, {"trashed", false}}), nullptr);
  EXPECT_EQ(catalog.value("SELECT count(*) FROM assets WHERE trashed_at IS NOT NULL"), "0");
  // Two rows come from the first call, so the trash calls, the refusal and the restore add two
  // between them.
  EXPECT_EQ(catalog.value("SELECT count(*) FROM asset_batch_operations"), "4");
}

// One table for three batch commands, run in order on the same assets. Each case is reduced to
// "selected/changed" or the error text so that counts and refusals can stand in one column.
TEST(BatchReview, SelectionsAndTheirAnswers) {
  BrowseCatalog catalog;
  // The ratings are chosen so that a batch of rating 3 finds two members already there and one, c,
  // that changes. The label on c does the same for the colour batch.
  const Uuid a = catalog.make_asset({.rating = 3});
  const Uuid b = catalog.make_asset({.rating = 3});
  const Uuid c = catalog.make_asset({.rating = 0, .color_label = "Blue"});
  const Uuid companion = catalog.make_asset();
  catalog.pair(a, companion);
  const Uuid foreign = catalog.foreign_asset();
  nlohmann::json many = nlohmann::json::array();
  // One more than the limit of 500. The ids are random and unknown to the catalog, yet the message
  // is about the size, so the size is checked before membership.
  for (int i = 0; i < 501; ++i) many.push_back(Uuid::random_v4().to_string());
  // Five entries but three assets. The answer "3/1" shows that duplicates are dropped before
  // counting and that just c, rated 0, changes.
  nlohmann::json twice = ids({a, b, a, b, c});
  struct Case {
    std::string operation;
    nlohmann::json input;
    std::string expected;  // "selected/changed" or the message
  };
  // Unlike the single-asset command, a batch takes a rating or a pick but not both. Ids may stand
  // in braces: the first id of the mixed list parses, and the error is about "bag", whose g at
  // index 2 is no hex digit. The colour batch selects a and c, and c is Blue already, which gives
  // "2/1". Action names match by exact case.
  const std::vector<Case> cases = {
      {"apply_batch_review_state", {{"assetIds", twice}, {"rating", 3}}, "3/1"},
      {"apply_batch_review_state", {{"assetIds", ids({a})}, {"rating", 6}}, "error: rating must be between zero and five"},
      {"apply_batch_review_state",
       {{"assetIds", ids({a})}, {"rating", 1}, {"pickState", "picked"}},
       "error: review update must set exactly one of rating or pick state"},
      {"apply_batch_review_state",
       {{"assetIds", ids({a})}, {"pickState", "Picked"}},
       "error: pick state must be unflagged, picked, or rejected: Picked"},
      // Ratings and picks are not widened to the companion.
      {"apply_batch_review_state", {{"assetIds", ids({a})}, {"pickState", "picked"}}, "1/1"},
      {"apply_batch_review_state",
       {{"assetIds", nlohmann::json::array()}, {"rating", 1}},
       "error: batch operations require between 1 and 500 unique assets"},
      {"apply_batch_review_state",
       {{"assetIds", many}, {"rating", 1}},
       "error: batch operations require between 1 and 500 unique assets"},
      {"apply_batch_review_state",
       {{"assetIds", ids({a, foreign})}, {"rating", 1}},
       "error: every batch asset must belong to the requested space"},
      {"apply_batch_review_state",
       {{"assetIds", nlohmann::json::array({"{" + a.to_string() + "}", "bag"})}, {"rating", 1}},
       "error: invalid character: found `g` at 2"},
      {"apply_batch_color_label", {{"assetIds", ids({a, c})}, {"colorLabel", " Blue "}}, "2/1"},
      {"apply_batch_color_label",
       {{"assetIds", ids({a})}, {"colorLabel", "a\u0085b"}},
       "error: color label must contain at most 64 non-control characters"},
      // Favourites reach the companion of the pair.
      {"apply_batch_asset_state", {{"assetIds", ids({a})}, {"action", "favorite"}, {"targetValue", true}}, "2/2"},
      {"apply_batch_asset_state",
       {{"assetIds", ids({a})}, {"action", "Favorite"}, {"targetValue", true}},
       "error: unknown batch action"},
      {"apply_batch_asset_state",
       {{"assetIds", ids({a})}, {"action", "trash"}, {"targetValue", false}},
       "error: trash batch operations only support moving into Trash"},
  };
  for (const Case& item : cases) {
    const nlohmann::json reply = catalog.call(item.operation, item.input);
    // Successful replies are objects with the two counts, and failures arrive as plain strings, so
    // the JSON type tells them apart.
    const std::string shown = reply.is_object() ? std::to_string(reply["selectedCount"].get<int>()) + "/" +
                                                      std::to_string(reply["changedCount"].get<int>())
                                                : reply.get<std::string>();
    EXPECT_EQ(shown, item.expected) << item.operation << " " << item.input;
  }
  EXPECT_EQ(catalog.value("SELECT color_label FROM assets WHERE asset_id = $1", {a}), "Blue");
  // The label is recorded in trimmed form, and the batch refused for its control character left no
  // second text.
  EXPECT_EQ(catalog.value("SELECT target_text FROM asset_batch_operations WHERE action = 'color_label'"), "Blue");
  // The pick on a was not passed on to its companion, while the favourite in the same table was.
  EXPECT_EQ(catalog.value("SELECT pick_state FROM assets WHERE asset_id = $1", {companion}), "unflagged");
  // The server reads the action before the selection.
  EXPECT_EQ(catalog.call("apply_batch_asset_state", {{"action", "untrash"}}, Program::server),
            "error: unknown batch action");
}

// Three assets and two overlapping batches cover the outcomes of an undo: c is restored, b
// conflicts through a later edit of the same value, and a conflicts through a later change of a
// different value.
TEST(BatchUndo, RestoresUnchangedMembersAndCountsConflicts) {
  BrowseCatalog catalog;
  const Uuid a = catalog.make_asset();
  const Uuid b = catalog.make_asset();
  const Uuid c = catalog.make_asset({.rating = 4});
  // With no batch stored the answer is null and not an error.
  EXPECT_EQ(catalog.call("latest_undoable_batch_operation", nlohmann::json::object()), nullptr);

  // A batch that changes nothing is stored as undone and is never offered.
  const nlohmann::json nothing = catalog.call("apply_batch_review_state", {{"assetIds", ids({c})}, {"rating", 4}});
  EXPECT_EQ(nothing["changedCount"], 0);
  EXPECT_EQ(catalog.value("SELECT state || ':' || (undone_at IS NOT NULL) FROM asset_batch_operations"), "undone:true");
  EXPECT_EQ(catalog.value("SELECT organization_version FROM assets WHERE asset_id = $1", {c}), "0");
  EXPECT_EQ(catalog.call("latest_undoable_batch_operation", nlohmann::json::object()), nullptr);
  // Being stored as undone, the empty batch gets the same refusal as one that was really undone.
  EXPECT_EQ(catalog.call("undo_batch_asset_state", {{"operationId", nothing["operationId"]}}),
            "error: batch operation is missing, already undone, or belongs to another library");

  // The later undo returns c to 4, the value it had before this batch, so the old value of each
  // member has to be kept with the batch.
  const nlohmann::json rated = catalog.call("apply_batch_review_state", {{"assetIds", ids({a, b, c})}, {"rating", 2}});
  ASSERT_EQ(rated["changedCount"], 3) << rated;
  // Made after the rating batch, so it becomes the latest. It also touches a, and that is what
  // makes a conflict when the older rating batch is undone.
  const nlohmann::json labelled = catalog.call("apply_batch_color_label", {{"assetIds", ids({a})}, {"colorLabel", "Red"}});
  // A null input is accepted here just like the empty object above.
  const nlohmann::json latest = catalog.call("latest_undoable_batch_operation", nullptr);
  EXPECT_EQ(latest["operationId"], labelled["operationId"]);
  EXPECT_EQ(latest["action"], "color_label");
  EXPECT_EQ(latest["targetText"], "Red");
  // A label batch carries its target as text, so the target value is null.
  EXPECT_EQ(latest["targetValue"], nullptr);
  EXPECT_EQ(latest["changedCount"], 1);
  EXPECT_TRUE(latest["createdAt"].get<std::string>().ends_with("Z")) << latest;

  // b is re-rated by hand after the batch: a conflict that keeps its new value.
  EXPECT_EQ(catalog.call("set_asset_review_state", {{"assetId", b.to_string()}, {"rating", 5}}), true);
  // The older batch is undone while a newer one stands, so undo is not limited to the latest. The
  // operationId picks the batch.
  const nlohmann::json undone = catalog.call("undo_batch_asset_state", {{"operationId", rated["operationId"]}});
  EXPECT_EQ(undone["restoredCount"], 1) << undone;  // a changed since (its label) conflicts too
  // The counts add up to the three changed members: one restored and two in conflict.
  EXPECT_EQ(undone["conflictedCount"], 2);
  // a keeps the 2 from the batch, because a member in conflict is left as it is. The id is passed
  // as the text of a PostgreSQL array with one element.
  EXPECT_EQ(catalog.value("SELECT string_agg(rating::text, ',' ORDER BY timeline_at, asset_id) FROM assets WHERE "
                          "asset_id = ANY($1::uuid[])",
                          {"{" + a.to_string() + "}"}),
            "2");
  EXPECT_EQ(catalog.value("SELECT rating FROM assets WHERE asset_id = $1", {b}), "5");
  EXPECT_EQ(catalog.value("SELECT rating FROM assets WHERE asset_id = $1", {c}), "4");
  // A batch can be undone once, even when some members conflicted. There is no second try for
  // those.
  EXPECT_EQ(catalog.call("undo_batch_asset_state", {{"operationId", rated["operationId"]}}),
            "error: batch operation is missing, already undone, or belongs to another library");
  // The label batch is still the latest; its undo restores the empty label.
  const nlohmann::json label_undone = catalog.call("undo_batch_asset_state", {{"operationId", labelled["operationId"]}});
  EXPECT_EQ(label_undone["restoredCount"], 1);
  EXPECT_EQ(catalog.value("SELECT color_label = '' FROM assets WHERE asset_id = $1", {a}), "true");
  // Both real batches are undone and the empty one does not count, so nothing is left to offer.
  EXPECT_EQ(catalog.call("latest_undoable_batch_operation", nullptr), nullptr);
  // The braces are accepted when the id is read. The refusal comes from the lookup, since no such
  // batch exists.
  EXPECT_EQ(catalog.call("undo_batch_asset_state", {{"operationId", "{" + Uuid::random_v4().to_string() + "}"}}),
            "error: batch operation is missing, already undone, or belongs to another library");
}

// Trash batches widen to the companion, and so does a restore. Together they let a restore that
// names one asset spoil the undo for both.
TEST(BatchUndo, TrashUndoConflictsForMembersThatLeftTheTrash) {
  BrowseCatalog catalog;
  const Uuid primary = catalog.make_asset();
  const Uuid companion = catalog.make_asset();
  catalog.pair(primary, companion);
  const nlohmann::json trashed =
      catalog.call("apply_batch_asset_state", {{"assetIds", ids({primary})}, {"action", "trash"}, {"targetValue", true}});
  // One asset was named and two were selected.
  ASSERT_EQ(trashed["selectedCount"], 2) << trashed;
  // The companion alone is named, yet 2 assets leave the trash because its primary goes with it.
  EXPECT_EQ(catalog.call("restore_assets", {{"assetIds", ids({companion})}}, Program::server), 2);
  // Both left the trash since: every member conflicts.
  const nlohmann::json undone = catalog.call("undo_batch_asset_state", {{"operationId", trashed["operationId"]}});
  EXPECT_EQ(undone["restoredCount"], 0);
  EXPECT_EQ(undone["conflictedCount"], 2);

  // The second round has no restore in between, so the same undo now brings both members back.
  // This shows that the conflicts above came from the restore.
  const nlohmann::json again =
      catalog.call("apply_batch_asset_state", {{"assetIds", ids({primary})}, {"action", "trash"}, {"targetValue", true}});
  EXPECT_EQ(catalog.call("undo_batch_asset_state", {{"operationId", again["operationId"]}})["restoredCount"], 2);
  EXPECT_EQ(catalog.value("SELECT count(*) FROM assets WHERE trashed_at IS NOT NULL"), "0");
  // An empty list is refused, whereas a list that leads to no change is answered with 0, as the
  // next check shows.
  EXPECT_EQ(catalog.call("restore_assets", {{"assetIds", nlohmann::json::array()}}),
            "error: Trash restore accepts between 1 and 500 Assets");
  // The repeated id does no harm, and neither member of the pair is in the trash any more, so
  // nothing is restored.
  EXPECT_EQ(catalog.call("restore_assets", {{"assetIds", ids({primary, primary})}}), 0);
}

}  // namespace
}  // namespace ambrisa::commands
