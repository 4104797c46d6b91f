/*
 * Tests how a recipe and its XMP file are published as one pair, and how an interrupted
 * publication is recovered. A step observer lets a test record progress, cancel, interfere, throw
 * or kill the process at a named step. What is then on disk is compared with the old and the new
 * pair, and recovery runs as a scan that proposes an action followed by an apply that carries it
 * out. The last two tests cover the naming of export files and the reporting of batch results.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <string>

#include "ambrisa/editing/batch_export.hpp"
#include "ambrisa/editing/export_receipts.hpp"
#include "ambrisa/editing/sidecar_publication.hpp"

#include "temp_folder.hpp"
#include "test_files.hpp"

namespace ambrisa::editing {
namespace {

namespace fs = std::filesystem;

using testing::content;
using testing::failure;
using testing::put;
// Directory iteration has no fixed order, so the names go into a set that can be compared
// directly. Hidden files are included, which is how a leftover journal or stage would show up.
std::set<std::string> names_in(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
  return names;
}

// A temporary folder with the two destinations in it. The base class is constructed before the
// members, so *this is already usable in their initializers. Both names share the base IMG_1, as
// publishing demands.
struct Pair : testing::TempFolder {
  fs::path recipe = *this / "IMG_1.ambrisa.json";
  fs::path xmp = *this / "IMG_1.xmp";
  void previous() {
    put(recipe, "old recipe");
    put(xmp, "old xmp");
  }
  // Returns the recipe first and the XMP second, with "-" for a missing file, so one comparison
  // covers both existence and content.
  std::pair<std::string, std::string> now() const {
    return {fs::exists(recipe) ? content(recipe) : "-", fs::exists(xmp) ? content(xmp) : "-"};
  }
};

const std::string new_recipe = "{\"version\":1}";
const std::string new_xmp = "<x:xmpmeta/>";

TEST(SidecarPublication, PhasesWithAndWithoutAPreviousPair) {
  for (const bool previous : {false, true}) {
    Pair pair;
    if (previous) pair.previous();
    std::vector<std::string> steps;
    const SidecarStepObserver observer = [&](std::string_view step) { steps.emplace_back(step); };
    auto published = publish_sidecar_pair(pair.recipe, pair.xmp, new_recipe, new_xmp, nullptr, &observer);
    ASSERT_EQ(failure(published), "ok");
    EXPECT_TRUE(published->empty());
    // The two backup steps occur only when there is a pair to move aside: eight steps with one,
    // six without.
    const std::vector<std::string> expected =
        previous ? std::vector<std::string>{"prepared", "recipeStaged", "staged", "recipeBackedUp",
                                            "previousPairBackedUp", "recipePublished", "pairPublished", "backupsRemoved"}
                 : std::vector<std::string>{"prepared", "recipeStaged", "staged", "recipePublished", "pairPublished",
                                            "backupsRemoved"};
    EXPECT_EQ(steps, expected);
    EXPECT_EQ(pair.now(), std::pair(new_recipe, new_xmp));
    // Backups, stages and the journal are gone.
    EXPECT_EQ(names_in(pair.path), (std::set<std::string>{"IMG_1.ambrisa.json", "IMG_1.xmp"}));
  }
}

TEST(SidecarPublication, Refusals) {
  Pair pair;
  std::atomic<bool> cancel{true};
  // The flag is already set and both paths are acceptable, so the cancellation alone causes this
  // refusal.
  EXPECT_EQ(failure(publish_sidecar_pair(pair.recipe, pair.xmp, "", "", &cancel)), "export canceled");
  EXPECT_EQ(failure(publish_sidecar_pair("IMG_1.ambrisa.json", pair.xmp, "", "", nullptr)),
            "Ambrisa sidecar destinations must be absolute paths");
  EXPECT_EQ(failure(publish_sidecar_pair(pair / "IMG_1.json", pair.xmp, "", "", nullptr)),
            "Ambrisa Recipe sidecar must end in .ambrisa.json");
  // The upper-case suffix passes the ending check, and the call fails on the later rule that IMG_1
  // and img_2 differ.
  EXPECT_EQ(failure(publish_sidecar_pair(pair / "IMG_1.AMBRISA.JSON", pair / "img_2.xmp", "", "", nullptr)),
            "Ambrisa Recipe and Lightroom XMP must share the same base filename");
  fs::create_directory(pair / "sub");
  EXPECT_EQ(failure(publish_sidecar_pair(pair.recipe, pair / "sub" / "IMG_1.xmp", "", "", nullptr)),
            "Ambrisa Recipe and Lightroom XMP must be in the same folder");
  // With just one of the two present there is no whole pair to back up or restore, so publishing
  // stops before it changes anything.
  put(pair.recipe, "lonely");
  EXPECT_EQ(failure(publish_sidecar_pair(pair.recipe, pair.xmp, "", "", nullptr)),
            "Only one matching sidecar exists; choose a new base name or restore the pair first");
  fs::remove(pair.recipe);
  // The link's target does not exist, so a check that follows links would see a free destination.
  // The refusal shows that the link itself is examined.
  fs::create_symlink(pair / "elsewhere", pair.recipe);
  EXPECT_EQ(failure(publish_sidecar_pair(pair.recipe, pair.xmp, "", "", nullptr)),
            "Sidecar destination is not a regular file: " + pair.recipe.string());
}

TEST(SidecarPublication, CancelBeforeTheCommitLeavesThePreviousPair) {
  Pair pair;
  pair.previous();
  std::atomic<bool> cancel{false};
  const SidecarStepObserver observer = [&](std::string_view step) {
    // By this step both new files are staged but neither destination has been touched. Cancelling
    // here must therefore leave the old contents in place and also clear away the stages and the
    // journal.
    if (step == "staged") cancel = true;
  };
  EXPECT_EQ(failure(publish_sidecar_pair(pair.recipe, pair.xmp, new_recipe, new_xmp, &cancel, &observer)),
            "export canceled");
  EXPECT_EQ(pair.now(), std::pair(std::string("old recipe"), std::string("old xmp")));
  EXPECT_EQ(names_in(pair.path), (std::set<std::string>{"IMG_1.ambrisa.json", "IMG_1.xmp"}));
}

TEST(SidecarPublication, AFileAppearingAtTheXmpDestinationIsLeftForReview) {
  Pair pair;
  const SidecarStepObserver observer = [&](std::string_view step) {
    // The foreign file lands after the recipe is in place and before the XMP is, the gap in which
    // the pair is half published.
    if (step == "recipePublished") put(pair.xmp, "another program");
  };
  const auto published = publish_sidecar_pair(pair.recipe, pair.xmp, new_recipe, new_xmp, nullptr, &observer);
  const std::string message = failure(published);
  // Publishing does not overwrite the foreign file: it fails with "File exists", then tries
  // recovery, which also declines because the XMP is not one it wrote. The message carries both
  // reasons and the path of the journal that remains.
  EXPECT_TRUE(message.starts_with("Cannot publish Lightroom XMP: File exists. Paired-sidecar recovery is available at " +
                                  pair.path.string() + "/.ambrisa-sidecar-recovery-"))
      << message;
  EXPECT_TRUE(message.ends_with(".jsonl: Recovery found a file changed outside Ambrisa: " + pair.xmp.string()))
      << message;
  // Neither file is rolled back: the new recipe stays beside the other program's XMP.
  EXPECT_EQ(pair.now(), std::pair(new_recipe, std::string("another program")));
  auto scan = scan_sidecar_recovery(pair.path);
  ASSERT_EQ(failure(scan), "ok");
  ASSERT_EQ(scan->items.size(), 1u);
  // An item without an action is one that the scan reports but will not resolve by itself.
  EXPECT_FALSE(scan->items[0].action);
  EXPECT_EQ(scan->items[0].message, "Recovery state is not safe to change automatically. "
                                    "Recovery found a file changed outside Ambrisa: " + pair.xmp.string());
}

// A publication killed at each of its steps is resolved by the recovery scan
// to the previous pair or the new one, never a mix, and leaves no file of its own.
TEST(SidecarPublication, KilledAtEachStepRecoversToOneWholePair) {
  // In the order in which a publication with a previous pair reaches them; the "finished" test
  // below relies on the last two being the ones after the commit.
  const char* steps[] = {"prepared",        "recipeStaged",  "staged",        "recipeBackedUp",
                         "previousPairBackedUp", "recipePublished", "pairPublished", "backupsRemoved"};
  for (const bool previous : {false, true}) {
    for (const char* step : steps) {
      const std::string name = std::string(step) + (previous ? " with a previous pair" : " without one");
      Pair pair;
      if (previous) pair.previous();
      // A separate process is needed because SIGKILL runs no destructors or handlers, so the files
      // stay just as a crash would leave them. The child's other way out, ::_exit, also skips
      // destructors, so it cannot clean up objects it shares by copy with the parent.
      const pid_t child = ::fork();
      ASSERT_GE(child, 0);
      if (child == 0) {
        const SidecarStepObserver observer = [&](std::string_view at) {
          if (at == step) ::raise(SIGKILL);
        };
        (void)publish_sidecar_pair(pair.recipe, pair.xmp, new_recipe, new_xmp, nullptr, &observer);
        ::_exit(0);
      }
      int status = 0;
      ::waitpid(child, &status, 0);
      // Without a previous pair, recipeBackedUp and previousPairBackedUp never match in the
      // observer, so the child runs to its end and exits with 0.
      if (!WIFSIGNALED(status)) {
        // A step that a publication without a previous pair never takes: it finished.
        EXPECT_FALSE(previous) << name;
        EXPECT_EQ(pair.now(), std::pair(new_recipe, new_xmp)) << name;
        continue;
      }
      auto scan = scan_sidecar_recovery(pair.path);
      ASSERT_EQ(failure(scan), "ok") << name;
      // This holds from the first step to the last: the journal exists before "prepared" is
      // reported and is still there after "backupsRemoved".
      ASSERT_EQ(scan->items.size(), 1u) << name;
      const auto& item = scan->items[0];
      ASSERT_TRUE(item.action) << name << ": " << item.message;
      ASSERT_EQ(failure(apply_sidecar_recovery_receipt(item.receipt_path, *item.action)), "ok") << name;
      const auto now = pair.now();
      const auto old = previous ? std::pair(std::string("old recipe"), std::string("old xmp"))
                                : std::pair(std::string("-"), std::string("-"));
      EXPECT_TRUE(now == old || now == std::pair(new_recipe, new_xmp)) << name << ": " << now.first << " / " << now.second;
      // The outcome turns on pairPublished. A kill at recipePublished or earlier goes back to the
      // old state, while one at pairPublished or backupsRemoved keeps the new pair.
      const bool finished = std::string_view(step) == "pairPublished" || std::string_view(step) == "backupsRemoved";
      EXPECT_EQ(now == std::pair(new_recipe, new_xmp), finished) << name;
      std::set<std::string> expected;
      // Without a previous pair, going back means that neither file exists, so the folder must end
      // up empty.
      if (now.first != "-") expected = {"IMG_1.ambrisa.json", "IMG_1.xmp"};
      EXPECT_EQ(names_in(pair.path), expected) << name;
      // A second apply finds no journal.
      EXPECT_NE(failure(apply_sidecar_recovery_receipt(item.receipt_path, *item.action)), "ok") << name;
    }
  }
}

TEST(SidecarRecovery, ScanItemsAndStaleActions) {
  Pair pair;
  pair.previous();
  const SidecarStepObserver stop = [&](std::string_view step) {
    // The exception leaves publish_sidecar_pair without the recovery that a reported failure would
    // attempt, so the process survives but the disk looks interrupted.
    if (step == "recipePublished") throw std::runtime_error("stop");
  };
  // Interrupt in-process: the observer's exception leaves the journal at "recipePublished".
  EXPECT_THROW((void)publish_sidecar_pair(pair.recipe, pair.xmp, new_recipe, new_xmp, nullptr, &stop),
               std::runtime_error);
  auto scan = scan_sidecar_recovery(pair.path);
  ASSERT_EQ(scan->items.size(), 1u);
  // The new recipe is in place and the XMP is not, so the new pair cannot be completed as it
  // stands and the proposal is to restore the backups.
  ASSERT_EQ(scan->items[0].action, SidecarRecoveryAction::restore_previous_pair);
  const auto value = sidecar_recovery_scan_value(*scan);
  EXPECT_EQ(value["items"][0]["action"], "restore");
  EXPECT_EQ(value["items"][0]["message"],
            "A previous pair exists in verified backups. Restore it and remove only Ambrisa's incomplete new files.");
  EXPECT_EQ(value.begin().key(), "directory");
  // "finish" is not what the files call for: nothing changes.
  EXPECT_EQ(failure(apply_sidecar_recovery_receipt(scan->items[0].receipt_path, SidecarRecoveryAction::keep_new_pair)),
            "Paired-sidecar recovery state changed; refresh before applying");
  // The refused action left the half-published state alone: the new recipe is there, and the old
  // XMP is still only in its backup.
  EXPECT_EQ(pair.now(), std::pair(new_recipe, std::string("-")));
  EXPECT_EQ(failure(apply_sidecar_recovery_receipt("relative.jsonl", SidecarRecoveryAction::keep_new_pair)),
            "Paired-sidecar recovery receipt path must be absolute");
  EXPECT_EQ(failure(scan_sidecar_recovery("relative")),
            "Choose an existing absolute folder to scan for paired-sidecar recovery");
  // An absolute path that exists is not enough; a regular file is refused with the same message as
  // a relative path.
  EXPECT_EQ(failure(scan_sidecar_recovery(pair.recipe)),
            "Choose an existing absolute folder to scan for paired-sidecar recovery");
  // A journal that cannot be read needs manual review.
  put(pair / ".ambrisa-sidecar-recovery-x.jsonl", "torn");
  scan = scan_sidecar_recovery(pair.path);
  // One unreadable journal does not make the scan fail or hide the other: each gets its own item.
  ASSERT_EQ(scan->items.size(), 2u);
  EXPECT_EQ(scan->items[1].message,
            "Receipt needs manual review; files were not changed. Paired-sidecar recovery journal has no complete record");
  // Without a complete record the journal names no destinations, so the path stays unset.
  EXPECT_FALSE(scan->items[1].recipe_path);
  // The receipt path comes from the fresh scan, and the damaged journal beside it does not block
  // this restore.
  ASSERT_EQ(failure(apply_sidecar_recovery_receipt(scan->items[0].receipt_path, SidecarRecoveryAction::restore_previous_pair)),
            "ok");
  EXPECT_EQ(pair.now(), std::pair(std::string("old recipe"), std::string("old xmp")));
}

TEST(UniqueExportPath, Table) {
  testing::TempFolder folder;
  // Runs the names through one assignment, which rewrites the destinations in place. The set of
  // used names is new for each call, so only files on disk carry over from one row to the next.
  auto paths = [&](std::vector<std::string> names) {
    std::vector<std::string> destinations;
    for (auto& n : names) destinations.push_back((folder / n).string());
    UsedExportNames used;
    assign_unique_export_paths(destinations, used);
    std::vector<std::string> out;
    for (auto& d : destinations) out.push_back(fs::path(d).filename().string());
    return out;
  };
  using V = std::vector<std::string>;
  // The first claim keeps its name, and later ones are numbered from 2 before the extension.
  EXPECT_EQ(paths({"IMG_1.jpg", "IMG_1.jpg", "IMG_1.jpg"}), (V{"IMG_1.jpg", "IMG_1-2.jpg", "IMG_1-3.jpg"}));
  // Names that differ only in case collide, as they would on a case-insensitive file system; the
  // renamed file keeps its own spelling.
  EXPECT_EQ(paths({"a.JPG", "A.jpg", "b.jpg"}), (V{"a.JPG", "A-2.jpg", "b.jpg"}));
  // A leading dot does not start an extension, so .jpg is all stem and the number goes at the end.
  EXPECT_EQ(paths({"plain", "plain", ".jpg", ".jpg"}), (V{"plain", "plain-2", ".jpg", ".jpg-2"}));
  put(folder / "IMG_1.jpg", "x");
  // The file on disk already holds the plain name, so even the first request is numbered.
  EXPECT_EQ(paths({"IMG_1.jpg", "IMG_1.jpg", "IMG_1.jpg"}), (V{"IMG_1-2.jpg", "IMG_1-3.jpg", "IMG_1-4.jpg"}));
  // A dangling link also occupies its name, although fs::exists would report false for it.
  fs::create_symlink(folder / "missing", folder / "dangling.jpg");
  EXPECT_EQ(paths({"dangling.jpg"}), (V{"dangling-2.jpg"}));
}

TEST(BatchExport, ProgressAndOutcomes) {
  BatchProgress batch{"batch-7", 3, 0};
  std::vector<nlohmann::ordered_json> events;
  const ProgressEmitter emit = [&](std::string_view event, const nlohmann::ordered_json& payload) {
    EXPECT_EQ(event, "ambrisa://rapid-batch-export-progress");
    events.push_back(payload);
  };
  std::vector<BatchItemOutcome> outcomes;
  // Outcomes arrive in the order 1, 0, 2, as they might from parallel work. The middle flag is not
  // the uncertainty itself: the completed item carries true as well, yet its summary says
  // uncertain is false.
  outcomes.push_back({1, true, std::unexpected(std::string("Export registration is unconfirmed. Retry later."))});
  outcomes.push_back({0, true, nlohmann::ordered_json{{"path", "/out/a.jpg"}, {"mimeType", "image/jpeg"}}});
  outcomes.push_back({2, false, std::unexpected(std::string(batch_item_not_started))});
  // The batch object is passed along each time and its finished count rises from 0 to 1, 2 and 3,
  // following arrival and not the item's index.
  for (const auto& o : outcomes) emit_batch_export_progress(batch, o, emit);
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].dump(), R"({"batchId":"batch-7","index":1,"total":3,"finished":1,"state":"unconfirmed",)"
                              R"("path":null,"error":"Export registration is unconfirmed. Retry later."})");
  EXPECT_EQ(events[1]["state"], "completed");
  EXPECT_EQ(events[1]["path"], "/out/a.jpg");
  EXPECT_TRUE(events[1]["error"].is_null());
  // The canceled item still counts as finished, so the count reaches the total even when some
  // items never ran.
  EXPECT_EQ(events[2]["state"], "canceled");
  EXPECT_EQ(events[2]["finished"], 3);
  EXPECT_EQ(events[2]["error"], "batch export canceled before this zevir started");

  const auto items = summarize_batch_export_results(outcomes);
  // The summary is ordered by index, so item 0 comes first although it arrived second.
  EXPECT_EQ(items[0].dump(), R"({"index":0,"uncertain":false,"result":{"path":"/out/a.jpg","mimeType":"image/jpeg"},"error":null})");
  EXPECT_EQ(items[1]["uncertain"], true);
  EXPECT_EQ(items[2]["index"], 2);

  // Position matters for this phrase: after "Failed. " it does not count, whereas the notice about
  // retained recovery files is recognized behind another sentence.
  EXPECT_FALSE(is_unconfirmed_export_message("Failed. Export registration is unconfirmed."));
  EXPECT_TRUE(is_unconfirmed_export_message("Restore failed. Recovery files retained; inspect /x"));
  // A null flag means that the export cannot be canceled, so the check passes.
  EXPECT_EQ(failure(check_export_cancelled(nullptr)), "ok");
  std::atomic<bool> flag{true};
  EXPECT_EQ(failure(check_export_cancelled(&flag)), "export canceled");
}

}  // namespace
}  // namespace ambrisa::editing
