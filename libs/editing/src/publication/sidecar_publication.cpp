/*
 * Replaces a recipe and its XMP as one pair, so that a failed or interrupted export can be undone
 * or finished later. Publishing writes a journal first, then both new files under stage names,
 * moves an old pair to backup names, and renames the stages into place, recording a phase in the
 * journal as it goes. If a step fails, the journal is read back and drives the rollback; if all
 * succeeds, backups and then the journal are deleted. The recovery functions find leftover
 * journals in a folder, describe what can be done and apply a chosen action. Publishing and
 * applying share a process-wide claim on the pair, so the two cannot overlap on it.
 */
#include "ambrisa/editing/sidecar_publication.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <set>
#include <system_error>

#include "ambrisa/editing/batch_export.hpp"
#include "ambrisa/editing/export_receipts.hpp"
#include "ambrisa/platform/private_file.hpp"
#include "ambrisa/platform/rename.hpp"
#include "ambrisa/platform/sha256.hpp"
#include "ambrisa/platform/unique_fd.hpp"
#include "ambrisa/platform/utf8.hpp"
#include "../recovery/recovery_support.hpp"
#include "../ascii_text.hpp"

namespace ambrisa::editing {
namespace {

using recovery::fail;

constexpr std::string_view recipe_suffix = ".ambrisa.json";
// One MiB, the most that is written between two looks at the cancel flag.
constexpr std::size_t stage_piece = 1'048'576;

std::string system_text(int error) { return std::system_category().message(error); }


// The pairs being published or recovered in this process, each by the
// lower-cased texts of its two paths in path order.
class PairRegistry {
 public:
  // The function-local static is built once, even when several threads arrive together, so all
  // claims meet in the same set.
  static PairRegistry& instance() {
    static PairRegistry registry;
    return registry;
  }
  // Never waits: the result is true for the first caller and false while the key is still in the
  // set.
  bool claim(const std::string& key) {
    const std::lock_guard lock(mutex_);
    return keys_.insert(key).second;
  }
  void release(const std::string& key) {
    const std::lock_guard lock(mutex_);
    keys_.erase(key);
  }

 private:
  std::mutex mutex_;
  std::set<std::string> keys_;
};

// Holds a pair for the lifetime of the object. The constructor cannot report failure, so callers
// must test held() before touching the files.
class PairClaim {
 public:
  PairClaim(const std::filesystem::path& recipe, const std::filesystem::path& xmp) {
    std::string a = ascii_lower(recipe.string());
    std::string b = ascii_lower(xmp.string());
    // Sorting makes the key independent of argument order, and a NUL cannot occur inside a path,
    // so two different pairs cannot join into the same text. For example "/p/A.xmp" and
    // "/p/a.ambrisa.json" give "/p/a.ambrisa.json", NUL, "/p/a.xmp".
    if (b < a) std::swap(a, b);
    key_ = a + '\0' + b;
    held_ = PairRegistry::instance().claim(key_);
  }
  ~PairClaim() {
    // A claim that was refused must leave the key alone, because it belongs to the publication
    // that got there first.
    if (held_) PairRegistry::instance().release(key_);
  }
  // A copy would release the same key a second time, possibly after another publication had
  // claimed it.
  PairClaim(const PairClaim&) = delete;
  PairClaim& operator=(const PairClaim&) = delete;
  bool held() const { return held_; }

 private:
  std::string key_;
  bool held_ = false;
};

constexpr std::string_view busy_pair = "Another export is already publishing this sidecar pair";

void tell(const SidecarStepObserver* observer, std::string_view step) {
  if (observer && *observer) (*observer)(step);
}

// Records a phase that has just been reached. The observer hears of it only once the append has
// succeeded, so an observed phase is one the journal accepted.
std::expected<void, EditingError> append_phase(SidecarCommit& c, std::string_view phase) {
  c.record.phase = phase;
  auto appended = append_sidecar_receipt(c.journal_path, c.record, false);
  if (appended) tell(c.observer, phase);
  return appended;
}

// Moves `from` to a name that must still be free and makes the move durable.
std::error_code move_durably(const std::filesystem::path& from, const std::filesystem::path& to) {
  // A set error code means failure here, the reverse of the std::expected results used elsewhere.
  if (auto moved = platform::rename_no_replace(from, to)) return moved;
  // The rename has already happened when this fails, so the caller may get an error although the
  // file sits under its new name.
  if (auto synced = platform::sync_folder(to.parent_path()); !synced) return {synced.error(), std::system_category()};
  return {};
}

// A staged file published onto its destination without replacing anything;
// the stage is deleted when it cannot be published.
std::expected<void, EditingError> publish_stage(const std::filesystem::path& stage,
                                                const std::filesystem::path& destination, std::string_view what) {
  // The stage must still exist as a regular file before it is given the destination name;
  // otherwise nothing is moved.
  std::error_code error;
  const auto status = recovery::own_status(stage, error);
  if (!error && !std::filesystem::exists(status)) error = std::make_error_code(std::errc::no_such_file_or_directory);
  if (!error && !std::filesystem::is_regular_file(status)) error = std::make_error_code(std::errc::invalid_argument);
  if (error) return fail("Cannot open " + std::string(what) + " stage for commit: " + error.message());
  if (auto moved = move_durably(stage, destination)) {
    // If the rename worked and only the folder sync failed, the stage name is already gone and
    // this removes nothing; the published file is then left to the rollback.
    std::error_code ignored;
    std::filesystem::remove(stage, ignored);
    return fail("Cannot publish " + std::string(what) + ": " + moved.message());
  }
  return {};
}

std::string warning(const std::filesystem::path& path, std::string_view error) {
  return path.string() + " (" + std::string(error) + ")";
}

// The publication's own rollback after a failed step: the journal says what is safe.
std::optional<std::string> roll_back(const std::filesystem::path& journal_path) {
  // Works from the journal on disk rather than from the record in memory, then lets the
  // verification choose the action. An empty result means the rollback succeeded; a text says why
  // it did not.
  auto record = read_sidecar_journal(journal_path);
  if (!record) return record.error().text();
  auto action = verify_recovery_file_unchanged(*record);
  if (!action) return action.error().text();
  if (auto applied = restore_previous_sidecar(journal_path, *record, *action); !applied) return applied.error().text();
  return std::nullopt;
}

}  // namespace

// Moves the old pair aside and the staged pair into place, recipe before XMP each time. It undoes
// nothing itself: on an error the files stay as the last step left them, and the caller rolls
// back. Both stages must be written and the "staged" phase appended beforehand.
std::expected<SidecarCommitDone, EditingError> commit_sidecar_pair(SidecarCommit& c) {
  if (auto cancelled = check_export_cancelled(c.cancel); !cancelled) return std::unexpected(cancelled.error());
  // The old files have to leave their names first, because publishing refuses to replace an
  // existing file. Each move gets its own phase, so the journal can tell one backed-up file from
  // two.
  if (c.previous_pair_exists) {
    if (auto moved = move_durably(c.recipe_path, c.record.recipe_backup)) {
      return fail("Cannot stage previous Ambrisa Recipe: " + moved.message());
    }
    if (auto appended = append_phase(c, "recipeBackedUp"); !appended) return std::unexpected(appended.error());
    if (auto cancelled = check_export_cancelled(c.cancel); !cancelled) return std::unexpected(cancelled.error());
    if (auto moved = move_durably(c.xmp_path, c.record.xmp_backup)) {
      return fail("Cannot stage previous Lightroom XMP: " + moved.message());
    }
    if (auto appended = append_phase(c, "previousPairBackedUp"); !appended) return std::unexpected(appended.error());
  }
  if (auto cancelled = check_export_cancelled(c.cancel); !cancelled) return std::unexpected(cancelled.error());
  if (auto published = publish_stage(c.record.recipe_stage, c.recipe_path, "Ambrisa Recipe"); !published) {
    return std::unexpected(published.error());
  }
  if (auto appended = append_phase(c, "recipePublished"); !appended) return std::unexpected(appended.error());
  // Last point at which cancelling works. Once the XMP is renamed the pair is complete, and a
  // cancel request no longer has an effect.
  if (auto cancelled = check_export_cancelled(c.cancel); !cancelled) return std::unexpected(cancelled.error());
  if (auto published = publish_stage(c.record.xmp_stage, c.xmp_path, "Lightroom XMP"); !published) {
    return std::unexpected(published.error());
  }
  SidecarCommitDone done;
  // Both new files are in place by now, so a failed append is handed back beside the success
  // instead of as an error, which would make the caller roll back a finished pair.
  if (auto appended = append_phase(c, "pairPublished"); !appended) done.last_append_error = appended.error().text();
  return done;
}

// Creates a new stage file and returns only after its content is flushed to disk. On cancellation
// or a write error a partial file can remain; it is not removed here.
std::expected<void, EditingError> write_sidecar_stage(const std::filesystem::path& stage, std::string_view bytes,
                                                      const std::atomic<bool>* cancel) {
  if (auto cancelled = check_export_cancelled(cancel); !cancelled) return cancelled;
  // O_EXCL makes the open fail if the name is already taken, so an existing file is never
  // overwritten.
  platform::UniqueFd fd(::open(stage.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!fd.valid()) return fail(system_text(errno));
  while (!bytes.empty()) {
    if (auto cancelled = check_export_cancelled(cancel); !cancelled) return cancelled;
    // The inner loop handles short writes by advancing both views together. With 1,500,000 bytes
    // the first piece is 1,048,576 and the second 451,424; if the first write takes 1,000,000,
    // then 48,576 remain in the piece and 500,000 in total.
    std::string_view piece = bytes.substr(0, stage_piece);
    while (!piece.empty()) {
      const ssize_t n = ::write(fd.get(), piece.data(), piece.size());
      if (n < 0) {
        // A signal interrupted the call before anything was written, so the same piece is tried
        // again.
        if (errno == EINTR) continue;
        return fail(system_text(errno));
      }
      piece.remove_prefix(static_cast<std::size_t>(n));
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  // Also covers an empty payload, which skips the loop above, and a request that came during the
  // last piece.
  if (auto cancelled = check_export_cancelled(cancel); !cancelled) return cancelled;
  // The content must be on disk before the caller records the "staged" phase and renames the file.
  if (::fsync(fd.get()) != 0) return fail(system_text(errno));
  // release() gives up ownership first, so the descriptor is not closed again by its holder, and
  // the result of close can still be reported.
  if (::close(fd.release()) != 0) return fail(system_text(errno));
  return {};
}

// Success returns a list of warnings: an empty one means that the backups and the journal are gone
// too, while entries name what was left behind although the new pair is in place. An error means
// the publication failed, and its text names the journal if the rollback failed as well.
std::expected<std::vector<std::string>, EditingError> publish_sidecar_pair(
    const std::filesystem::path& recipe_path, const std::filesystem::path& xmp_path, std::string_view recipe_bytes,
    std::string_view xmp_bytes, const std::atomic<bool>* cancel, const SidecarStepObserver* observer) {
  if (auto cancelled = check_export_cancelled(cancel); !cancelled) return std::unexpected(cancelled.error());
  if (!recipe_path.is_absolute() || !xmp_path.is_absolute()) {
    return fail("Ambrisa sidecar destinations must be absolute paths");
  }
  if (recipe_bytes.size() > sidecar_payload_limit || xmp_bytes.size() > sidecar_payload_limit) {
    return fail("Ambrisa Recipe and Lightroom XMP exports are limited to 64 MiB each");
  }
  const std::string recipe_name = recipe_path.filename().native();
  const std::string xmp_name = xmp_path.filename().native();
  if (recipe_name.empty() || !platform::is_valid_utf8(recipe_name)) {
    return fail("Ambrisa Recipe sidecar requires a valid filename");
  }
  if (xmp_name.empty() || !platform::is_valid_utf8(xmp_name)) return fail("Lightroom XMP sidecar requires a valid filename");
  // Both names are compared in lower case after the 13-character suffix is cut off.
  // "Photo.AMBRISA.JSON" becomes "photo", so "photo.XMP" matches it and "photo2.xmp" does not.
  const std::string recipe_lower = ascii_lower(recipe_name);
  if (!recipe_lower.ends_with(recipe_suffix)) return fail("Ambrisa Recipe sidecar must end in .ambrisa.json");
  if (ascii_lower(xmp_name) != recipe_lower.substr(0, recipe_lower.size() - recipe_suffix.size()) + ".xmp") {
    return fail("Ambrisa Recipe and Lightroom XMP must share the same base filename");
  }
  // Comparing canonical folders accepts two spellings of the same place. One shared folder is
  // needed because stages, backups and journal are all created beside the recipe.
  const auto recipe_folder = recovery::canonical_folder(recipe_path);
  if (!recipe_folder) return fail("Ambrisa Recipe sidecar has no parent folder");
  const auto xmp_folder = recovery::canonical_folder(xmp_path);
  if (!xmp_folder) return fail("Lightroom XMP sidecar has no parent folder");
  if (*recipe_folder != *xmp_folder) return fail("Ambrisa Recipe and Lightroom XMP must be in the same folder");

  // Taken before the destinations are probed and held until the function returns, so cleanup and
  // rollback are covered as well.
  const PairClaim claim(recipe_path, xmp_path);
  if (!claim.held()) return fail(std::string(busy_pair));
  const auto recipe_exists = probe_sidecar_destination(recipe_path);
  if (!recipe_exists) return std::unexpected(recipe_exists.error());
  const auto xmp_exists = probe_sidecar_destination(xmp_path);
  if (!xmp_exists) return std::unexpected(xmp_exists.error());
  // The commit moves either two old files aside or none, so half a pair has no valid path through
  // it.
  if (*recipe_exists != *xmp_exists) {
    return fail("Only one matching sidecar exists; choose a new base name or restore the pair first");
  }

  SidecarReceiptRecord record;
  record.id = platform::Uuid::random_v4();
  // The fresh id goes into every working name, which keeps separate attempts apart, as in
  // ".ambrisa-sidecar-<id>-recipe-stage".
  const std::string id = record.id.to_string();
  const auto folder = recipe_path.parent_path();
  const std::string prefix = ".ambrisa-sidecar-" + id + "-";
  record.recipe_path = recipe_path;
  record.xmp_path = xmp_path;
  record.recipe_stage = folder / (prefix + "recipe-stage");
  record.xmp_stage = folder / (prefix + "xmp-stage");
  record.recipe_backup = folder / (prefix + "recipe-backup");
  record.xmp_backup = folder / (prefix + "xmp-backup");
  // New hashes come from the bytes to be written and old ones from the files on disk. An old hash
  // stays empty when there was no previous file, which the cleanup below relies on.
  record.recipe_new_hash = platform::sha256_hex(recipe_bytes);
  record.xmp_new_hash = platform::sha256_hex(xmp_bytes);
  auto recipe_old = read_recovery_file(recipe_path);
  if (!recipe_old) return std::unexpected(recipe_old.error());
  auto xmp_old = read_recovery_file(xmp_path);
  if (!xmp_old) return std::unexpected(xmp_old.error());
  record.recipe_old_hash = *recipe_old;
  record.xmp_old_hash = *xmp_old;
  record.phase = "prepared";
  const auto journal_path = folder / sidecar_journal_name(record.id);
  // The journal has to exist before the first stage file, so that an interruption at any later
  // step leaves a record of the names and hashes involved. Up to here an error can return
  // directly, with nothing to undo.
  if (auto created = append_sidecar_receipt(journal_path, record, true); !created) {
    return std::unexpected(created.error());
  }
  tell(observer, "prepared");

  SidecarCommit commit{cancel, *recipe_exists, recipe_path, record, journal_path, xmp_path, observer};
  // Gathers staging and commit into one result, so that each failure after the journal was created
  // reaches the single rollback below.
  auto committed = [&]() -> std::expected<SidecarCommitDone, EditingError> {
    if (auto staged = write_sidecar_stage(record.recipe_stage, recipe_bytes, cancel); !staged) {
      return std::unexpected(staged.error());
    }
    tell(observer, "recipeStaged");
    if (auto staged = write_sidecar_stage(record.xmp_stage, xmp_bytes, cancel); !staged) {
      return std::unexpected(staged.error());
    }
    if (auto appended = append_phase(commit, "staged"); !appended) return std::unexpected(appended.error());
    if (auto cancelled = check_export_cancelled(cancel); !cancelled) return std::unexpected(cancelled.error());
    return commit_sidecar_pair(commit);
  }();

  if (!committed) {
    // The original error stays the main message; a rollback failure is only added to it, together
    // with the journal path needed for recovery.
    const std::string message = committed.error().text();
    if (auto left = roll_back(journal_path)) {
      return fail(message + ". Paired-sidecar recovery is available at " + journal_path.string() + ": " + *left);
    }
    return fail(message);
  }
  // The journal may still end at "recipePublished", so the backups and the journal are kept for a
  // later recovery instead of being cleaned up.
  if (committed->last_append_error) return std::vector<std::string>{warning(journal_path, *committed->last_append_error)};

  std::vector<std::string> warnings;
  const std::pair<const std::filesystem::path*, const std::optional<std::string>*> backups[] = {
      {&record.recipe_backup, &record.recipe_old_hash}, {&record.xmp_backup, &record.xmp_old_hash}};
  for (const auto& [backup, old_hash] : backups) {
    if (!*old_hash) continue;
    // The old hash is passed along so that a backup whose content has changed is reported and not
    // deleted. A failure on one backup does not stop the attempt on the other.
    if (auto removed = remove_unchanged_recovery_file(*backup, **old_hash); !removed) {
      warnings.push_back(warning(*backup, removed.error().text()));
    }
  }
  tell(observer, "backupsRemoved");
  // The journal goes last, and only when no backup is left, because it is what ties a remaining
  // backup to its pair. Otherwise its path is added as the final warning.
  if (warnings.empty()) {
    std::error_code error;
    std::filesystem::remove(journal_path, error);
    if (error) warnings.push_back(warning(journal_path, error.message()));
  } else {
    warnings.push_back(journal_path.string());
  }
  return warnings;
}

// These names appear in the scan's JSON and are matched when an action is read back, so changing
// one changes both directions.
std::string_view sidecar_recovery_action_name(SidecarRecoveryAction action) {
  switch (action) {
    case SidecarRecoveryAction::keep_new_pair: return "finish";
    case SidecarRecoveryAction::restore_previous_pair: return "restore";
    case SidecarRecoveryAction::remove_new_pair: return "removePartial";
  }
  return "finish";
}

std::string_view sidecar_recovery_action_description(SidecarRecoveryAction action) {
  switch (action) {
    case SidecarRecoveryAction::keep_new_pair:
      return "Both new sidecars are complete. Confirm them and remove verified backups.";
    case SidecarRecoveryAction::restore_previous_pair:
      return "A previous pair exists in verified backups. Restore it and remove only Ambrisa's incomplete new files.";
    case SidecarRecoveryAction::remove_new_pair:
      return "No previous pair existed. Remove only the incomplete files created by this export.";
  }
  return {};
}

// Tries each action's own name, so there is no second table to keep in step. The match is exact:
// "restore" is found, while "Restore" gives nothing.
std::optional<SidecarRecoveryAction> sidecar_recovery_action_from_name(std::string_view name) {
  for (auto action : {SidecarRecoveryAction::keep_new_pair, SidecarRecoveryAction::restore_previous_pair,
                      SidecarRecoveryAction::remove_new_pair}) {
    if (sidecar_recovery_action_name(action) == name) return action;
  }
  return std::nullopt;
}

// Returns one item per journal in the given order. A journal that cannot be read or verified
// becomes an item with a message and no action, so one bad journal does not hide the others. No
// recovery is applied here.
std::vector<SidecarRecoveryItem> build_sidecar_recovery_items(const std::vector<std::filesystem::path>& journals) {
  std::vector<SidecarRecoveryItem> items;
  items.reserve(journals.size());
  for (const auto& journal : journals) {
    SidecarRecoveryItem item;
    item.receipt_path = platform::utf8_lossy(journal.native());
    auto record = read_sidecar_journal(journal);
    if (!record) {
      item.message = "Receipt needs manual review; files were not changed. " + record.error().text();
    } else {
      item.recipe_path = platform::utf8_lossy(record->recipe_path.native());
      item.xmp_path = platform::utf8_lossy(record->xmp_path.native());
      auto action = verify_recovery_file_unchanged(*record);
      if (!action) {
        item.message = "Recovery state is not safe to change automatically. " + action.error().text();
      } else {
        item.action = *action;
        item.message = sidecar_recovery_action_description(*action);
      }
    }
    items.push_back(std::move(item));
  }
  return items;
}

// Looks only at the folder's direct entries, and fails as a whole if the listing breaks off.
std::expected<SidecarRecoveryScan, EditingError> scan_sidecar_recovery(const std::filesystem::path& folder) {
  const std::string refusal = "Choose an existing absolute folder to scan for paired-sidecar recovery";
  std::error_code error;
  if (!folder.is_absolute() || !std::filesystem::is_directory(folder, error)) return fail(refusal);
  std::vector<std::filesystem::path> journals;
  // The error_code overloads do not throw; a failure ends the loop and is reported after it, so a
  // partial list is never returned.
  for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    const std::string name = it->path().filename().native();
    if (!name.starts_with(".ambrisa-sidecar-recovery-") || !name.ends_with(".jsonl")) continue;
    std::error_code kind_error;
    // is_regular_file follows links, so a link to a regular file would pass it; the second test is
    // what leaves links out.
    if (!it->is_regular_file(kind_error) || it->is_symlink(kind_error)) continue;
    journals.push_back(it->path());
  }
  if (error) return fail(error.message());
  // Directory order is unspecified; sorting gives repeated scans the same order.
  std::ranges::sort(journals);
  return SidecarRecoveryScan{platform::utf8_lossy(folder.native()), build_sidecar_recovery_items(journals)};
}

// Missing paths and actions are written as null and their keys kept, so every item has the same
// five keys.
nlohmann::ordered_json sidecar_recovery_scan_value(const SidecarRecoveryScan& scan) {
  auto text_or_null = [](const std::optional<std::string>& text) {
    return text ? nlohmann::ordered_json(*text) : nlohmann::ordered_json(nullptr);
  };
  nlohmann::ordered_json items = nlohmann::ordered_json::array();
  for (const auto& item : scan.items) {
    nlohmann::ordered_json value;
    value["receiptPath"] = item.receipt_path;
    value["recipePath"] = text_or_null(item.recipe_path);
    value["xmpPath"] = text_or_null(item.xmp_path);
    value["action"] = item.action ? nlohmann::ordered_json(std::string(sidecar_recovery_action_name(*item.action)))
                                  : nlohmann::ordered_json(nullptr);
    value["message"] = item.message;
    items.push_back(std::move(value));
  }
  nlohmann::ordered_json reply;
  reply["directory"] = scan.directory;
  reply["items"] = std::move(items);
  return reply;
}

// Applies the action the caller chose, through the same function the rollback uses.
std::expected<void, EditingError> apply_sidecar_recovery_receipt(const std::filesystem::path& journal_path,
                                                                 SidecarRecoveryAction action) {
  if (!journal_path.is_absolute()) return fail("Paired-sidecar recovery receipt path must be absolute");
  // The journal is read before the claim because the claim's key is built from the paths stored in
  // it.
  auto record = read_sidecar_journal(journal_path);
  if (!record) return std::unexpected(record.error());
  const PairClaim claim(record->recipe_path, record->xmp_path);
  if (!claim.held()) return fail(std::string(busy_pair));
  return restore_previous_sidecar(journal_path, *record, action);
}

}  // namespace ambrisa::editing
