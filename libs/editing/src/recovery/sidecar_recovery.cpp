/*
 * Settles an interrupted replacement of a recipe and XMP sidecar pair from the hashes in its
 * receipt. verify_recovery_file_unchanged only reads: it compares the files on disk with the
 * recorded old and new hashes and picks one action for the whole pair. restore_previous_sidecar
 * checks that the paths lie beside the receipt, works the action out again and goes on only if it
 * equals the caller's. It then acts on the pair, clears the staging files and deletes the receipt
 * last, so a run that failed earlier can be repeated from the same receipt.
 */
#include "ambrisa/platform/rename.hpp"
#include "recovery_support.hpp"

namespace ambrisa::editing {
namespace {

using recovery::fail;
using recovery::text_of;
using Fingerprint = std::optional<std::string>;

bool matches(const Fingerprint& file, std::string_view hash) { return file && *file == hash; }
// An absent hash matches no file.
bool matches_old(const Fingerprint& file, const std::optional<std::string>& hash) { return hash && file && *file == *hash; }

// One sidecar of the pair put back: its destination, backup, new and old content.
RecoveryResult restore_one(const std::filesystem::path& destination, const std::filesystem::path& backup,
                           std::string_view new_hash, std::string_view old_hash) {
  // There are three accepted starts. A destination with the old content needs no move; one with
  // the new content is removed and the backup renamed into its place; an absent one only needs the
  // rename. Other content is refused before anything is touched.
  auto current = read_recovery_file(destination);
  if (!current) return std::unexpected(std::move(current.error()));
  if (!matches(*current, old_hash)) {
    if (*current && !matches(*current, new_hash)) return fail("Recovery destination changed: " + destination.string());
    // The previous content must be at hand in the backup before the new file goes.
    auto saved = read_recovery_file(backup);
    if (!saved) return std::unexpected(std::move(saved.error()));
    if (!matches(*saved, old_hash)) return fail("Previous sidecar was not restored: " + destination.string());
    std::error_code error;
    // A stop between the removal and the rename leaves the destination absent and the old content
    // in the backup, which the next run accepts as a start.
    if (*current) {
      std::filesystem::remove(destination, error);
      if (error) return fail(text_of(error));
    }
    std::filesystem::rename(backup, destination, error);
    if (error) {
      return fail("Cannot restore " + destination.string() + " from " + backup.string() + ": " + text_of(error));
    }
  }
  // Hash the destination again on either route, so success is reported only for content that was
  // read back.
  auto restored = read_recovery_file(destination);
  if (!restored) return std::unexpected(std::move(restored.error()));
  if (!matches(*restored, old_hash)) return fail("Previous sidecar was not restored: " + destination.string());
  // After a rename the backup is gone and this does nothing; it matters when the destination was
  // already old and a backup was left over.
  return remove_unchanged_recovery_file(backup, old_hash);
}

}  // namespace

namespace recovery {

// The journal and its six files as the publisher names them: all beside the
// journal, the four temporary ones under the journal's recovery id. A journal
// from outside cannot aim the recovery at other files.
RecoveryResult check_sidecar_placement(const std::filesystem::path& receipt_path, const SidecarReceiptRecord& r) {
  const std::string id = r.id.to_string();
  if (receipt_path.filename() != ".ambrisa-sidecar-recovery-" + id + ".jsonl") {
    return fail("Paired-sidecar recovery receipt name does not match its identifier");
  }
  const auto folder = recovery::canonical_folder(receipt_path);
  if (!folder) {
    // The shared message speaks of a recovery file, so it is reworded here for the receipt. For
    // the six listed files it is passed on as it stands.
    if (folder.error().message == no_parent_folder) return fail("Paired-sidecar recovery receipt has no parent folder");
    return std::unexpected(folder.error());
  }
  for (const auto* path : {&r.recipe_path, &r.xmp_path, &r.recipe_stage, &r.xmp_stage, &r.recipe_backup, &r.xmp_backup}) {
    const std::string stray = "Paired-sidecar recovery files must stay beside the receipt";
    // This comes before canonical_folder, which would resolve a relative path against the working
    // directory and so hide that it was relative.
    if (!path->is_absolute()) return fail(stray);
    const auto beside = recovery::canonical_folder(*path);
    if (!beside && beside.error().message == no_parent_folder) return std::unexpected(beside.error());
    // Folders are compared in canonical form, so a different spelling through ".." or a linked
    // folder still counts as the same place. A path with a trailing slash, such as "/a/b/", has
    // the parent "/a/b" but no file name, hence the last test.
    if (!beside || *beside != *folder || path->filename().empty()) return fail(stray);
  }
  const std::string prefix = ".ambrisa-sidecar-" + id + "-";
  if (r.recipe_stage.filename() != prefix + "recipe-stage" || r.xmp_stage.filename() != prefix + "xmp-stage" ||
      r.recipe_backup.filename() != prefix + "recipe-backup" || r.xmp_backup.filename() != prefix + "xmp-backup") {
    return fail("Paired-sidecar recovery temporary name is invalid");
  }
  return {};
}

}  // namespace recovery

std::expected<SidecarRecoveryAction, EditingError> verify_recovery_file_unchanged(const SidecarReceiptRecord& r) {
  // Slots 0 and 1 are the recipe and XMP destinations, 2 and 3 their backups. The hash arrays
  // below use the same order and must change with it.
  Fingerprint found[4];
  const std::filesystem::path* const files[4] = {&r.recipe_path, &r.xmp_path, &r.recipe_backup, &r.xmp_backup};
  for (int i = 0; i < 4; ++i) {
    auto fingerprint = read_recovery_file(*files[i]);
    if (!fingerprint) return std::unexpected(std::move(fingerprint.error()));
    found[i] = std::move(*fingerprint);
  }
  const auto& [rc, xc, rb, xb] = found;
  const std::string* new_hashes[4] = {&r.recipe_new_hash, &r.xmp_new_hash, &r.recipe_new_hash, &r.xmp_new_hash};
  const std::optional<std::string>* old_hashes[4] = {&r.recipe_old_hash, &r.xmp_old_hash, &r.recipe_old_hash,
                                                     &r.xmp_old_hash};
  // A file that is present must hold the new or the old content of its side; absent files pass.
  // This runs before an action is chosen, so a file edited elsewhere stops the recovery.
  for (int i = 0; i < 4; ++i) {
    if (found[i] && !matches(found[i], *new_hashes[i]) && !matches_old(found[i], *old_hashes[i])) {
      return fail("Recovery found a file changed outside Ambrisa: " + files[i]->string());
    }
  }
  // In the "prepared" phase a stage may be incomplete, so its hash is not compared. It is still
  // read, so a link or an oversized file fails in this phase too.
  const bool preparing = r.phase == "prepared";
  for (const auto& [stage, hash] : {std::pair{&r.recipe_stage, &r.recipe_new_hash}, std::pair{&r.xmp_stage, &r.xmp_new_hash}}) {
    auto fingerprint = read_recovery_file(*stage);
    if (!fingerprint) return std::unexpected(std::move(fingerprint.error()));
    if (*fingerprint && !preparing && !matches(*fingerprint, *hash)) {
      return fail("Recovery staging file was modified: " + stage->string());
    }
  }
  // This is tested first, so a complete new pair is kept even when the old one could also be
  // restored.
  if (matches(rc, r.recipe_new_hash) && matches(xc, r.xmp_new_hash)) return SidecarRecoveryAction::keep_new_pair;
  // Each side may find its old content in either place. With the new recipe in place, its old
  // content in the backup and the XMP file not yet replaced, both sides pass and the old pair is
  // restored.
  if (r.recipe_old_hash && r.xmp_old_hash) {
    if ((matches_old(rc, r.recipe_old_hash) || matches_old(rb, r.recipe_old_hash)) &&
        (matches_old(xc, r.xmp_old_hash) || matches_old(xb, r.xmp_old_hash))) {
      return SidecarRecoveryAction::restore_previous_pair;
    }
    return fail("Previous sidecar pair is incomplete; files were left untouched");
  }
  const std::string ambiguous = "Recovery state is ambiguous; inspect the sidecar files manually";
  // Only one side had a previous file, so there is no old pair to return to.
  if (r.recipe_old_hash || r.xmp_old_hash) return fail(ambiguous);
  // Nothing existed before, so a half-published pair, such as a new recipe without its XMP file,
  // is undone by removal.
  if ((!rc || matches(rc, r.recipe_new_hash)) && (!xc || matches(xc, r.xmp_new_hash))) {
    return SidecarRecoveryAction::remove_new_pair;
  }
  return fail(ambiguous);
}

RecoveryResult restore_previous_sidecar(const std::filesystem::path& receipt_path, const SidecarReceiptRecord& r,
                                        SidecarRecoveryAction action) {
  if (auto placed = recovery::check_sidecar_placement(receipt_path, r); !placed) return placed;
  const auto now = verify_recovery_file_unchanged(r);
  if (!now) return std::unexpected(now.error());
  // The caller's choice may rest on an earlier look at the disk; acting on it after the files
  // moved on could delete the wrong side.
  if (*now != action) return fail("Paired-sidecar recovery state changed; refresh before applying");

  switch (action) {
    case SidecarRecoveryAction::keep_new_pair:
      // An old hash is recorded only for a side that had a previous file, and the backup must
      // still match it to be deleted.
      if (r.recipe_old_hash) {
        if (auto removed = remove_unchanged_recovery_file(r.recipe_backup, *r.recipe_old_hash); !removed) return removed;
      }
      if (r.xmp_old_hash) {
        if (auto removed = remove_unchanged_recovery_file(r.xmp_backup, *r.xmp_old_hash); !removed) return removed;
      }
      break;
    case SidecarRecoveryAction::remove_new_pair:
      if (auto removed = remove_unchanged_recovery_file(r.recipe_path, r.recipe_new_hash); !removed) return removed;
      if (auto removed = remove_unchanged_recovery_file(r.xmp_path, r.xmp_new_hash); !removed) return removed;
      break;
    case SidecarRecoveryAction::restore_previous_pair:
      // Both old hashes are set here, because the check above has just returned this action. If
      // the second restore fails, a later run finds the recipe already old and goes on with the
      // XMP file.
      if (auto restored = restore_one(r.recipe_path, r.recipe_backup, r.recipe_new_hash, r.recipe_old_hash.value_or(""));
          !restored) {
        return restored;
      }
      if (auto restored = restore_one(r.xmp_path, r.xmp_backup, r.xmp_new_hash, r.xmp_old_hash.value_or(""));
          !restored) {
        return restored;
      }
      break;
  }
  const bool staging = r.phase == "prepared";
  if (auto removed = remove_recovery_stage(r.recipe_stage, r.recipe_new_hash, staging); !removed) return removed;
  if (auto removed = remove_recovery_stage(r.xmp_stage, r.xmp_new_hash, staging); !removed) return removed;
  std::error_code error;
  // The receipt holds the paths and hashes that a repeat needs, so each earlier failure returns
  // before this point.
  std::filesystem::remove(receipt_path, error);
  if (error) return fail(text_of(error));
  return {};
}

}  // namespace ambrisa::editing
