/*
 * Undoes a published export by deleting the new file, moving the previous one back from its backup
 * and removing the receipt. An ExportPublication acts as a guard: while armed, its destructor or a
 * move assignment onto it runs the rollback, and moving from it hands that duty on. The rollback
 * checks paths and content hashes before it changes anything, and a failed step returns early with
 * the receipt still in place.
 */
#include <cstdio>
#include <utility>

#include "ambrisa/platform/rename.hpp"
#include "ambrisa/platform/sha256.hpp"
#include "recovery_support.hpp"

namespace ambrisa::editing {
namespace {

using recovery::text_of;

constexpr std::string_view receipt_prefix = ".ambrisa-export-recovery-";

// Holds a reference to the receipt path, so it must not outlive the publication. Returning an
// unexpected lets a failing step report and leave in one statement.
struct Retained {
  const std::filesystem::path& receipt;
  std::unexpected<EditingError> operator()(const std::string& reason) const {
    return recovery::fail(reason + ". Recovery files retained; inspect " + receipt.string());
  }
};

// The files a publication names must be the ones its publisher made: the
// destination beside the receipt, the backup beside it under the receipt's
// own recovery id. Otherwise a receipt could aim the rollback at any file
// whose content it knows.
RecoveryResult check_placement(const ExportPublication& p, const Retained& retained) {
  // Needed even when there is no backup: a receipt whose name yields no id is refused before the
  // destination is looked at.
  const auto id = recovery::export_receipt_id(p.receipt_path);
  if (!id) return retained("Not a Ambrisa export recovery record");
  if (auto beside = recovery::check_export_destination(p.receipt_path, p.destination); !beside) {
    return retained(beside.error().message);
  }
  if (p.backup) {
    if (auto beside = recovery::check_export_backup(p.receipt_path, *id, *p.backup); !beside) {
      return retained(beside.error().message);
    }
  }
  return {};
}

RecoveryResult rollback(ExportPublication& p) {
  const Retained retained{p.receipt_path};
  if (auto placed = check_placement(p, retained); !placed) return placed;
  std::error_code error;

  // The backup must hold what was moved there before anything is deleted.
  if (p.backup) {
    // status follows links, so a link to a missing file counts as missing too.
    const auto followed = std::filesystem::status(*p.backup, error);
    if (error || !std::filesystem::exists(followed)) {
      error.clear();
      // If nothing was published, a missing backup is no failure: there is no new file to delete
      // and nothing to move back.
      if (p.published) return retained("Previous export backup is missing");
    } else {
      const auto own = recovery::own_status(*p.backup, error);
      if (error) return retained(text_of(error));
      if (recovery::is_unsafe(own)) return retained("Previous export backup was modified");
      const auto digest = platform::sha256_file(*p.backup);
      if (!digest) return retained(text_of(digest.error()));
      // A backup with no recorded hash cannot be matched, so it is refused as well.
      if (!p.backup_blob || digest->sha256 != *p.backup_blob) return retained("Previous export backup was modified");
    }
  }

  // The new export goes only while it is exactly the published content.
  if (p.published) {
    const auto own = recovery::own_status(p.destination, error);
    if (error) return retained(text_of(error));
    // An absent destination is fine. An earlier attempt may have deleted it and then failed to
    // restore, and this one can go on from there.
    if (std::filesystem::exists(own)) {
      if (recovery::is_unsafe(own)) return retained("Export destination was replaced externally");
      const auto digest = platform::sha256_file(p.destination);
      if (!digest) return retained(text_of(digest.error()));
      if (digest->sha256 != p.output_blob) return retained("Export destination was modified externally");
      std::filesystem::remove(p.destination, error);
      if (error) return retained(text_of(error));
    }
  }

  // The previous file comes back without replacing anything that appeared meanwhile.
  if (p.backup) {
    const auto own = recovery::own_status(*p.backup, error);
    if (!error && std::filesystem::is_regular_file(own)) {
      const auto from = std::filesystem::absolute(*p.backup, error);
      if (error) return retained(text_of(error));
      // A non-zero error code means failure. The new export is already gone by now, but the backup
      // and the receipt remain for another try.
      if (const auto moved = platform::rename_no_replace(from, p.destination)) {
        return retained("Cannot restore previous export: " + text_of(moved));
      }
      // The backup file has moved, so the publication must stop naming it.
      p.backup.reset();
    }
    error.clear();
  }

  // The files are already in their final state, so a receipt that cannot be removed does not turn
  // success into failure.
  std::filesystem::remove(p.receipt_path, error);  // best effort
  return {};
}

}  // namespace

namespace recovery {

std::optional<platform::Uuid> export_receipt_id(const std::filesystem::path& receipt_path) {
  const std::string name = receipt_path.filename().string();
  constexpr std::string_view suffix = ".json";
  // The prefix has 25 characters and the suffix 5, so a name needs at least 31. This also keeps
  // the subtraction below from wrapping: a 66-character name leaves 36 for the id.
  if (name.size() <= receipt_prefix.size() + suffix.size() || !name.starts_with(receipt_prefix) ||
      !name.ends_with(suffix)) {
    return std::nullopt;
  }
  const auto parsed = platform::Uuid::parse(
      std::string_view(name).substr(receipt_prefix.size(), name.size() - receipt_prefix.size() - suffix.size()));
  if (!parsed) return std::nullopt;
  return *parsed;
}

RecoveryResult check_export_destination(const std::filesystem::path& receipt_path,
                                        const std::filesystem::path& destination) {
  const auto folder = canonical_folder(receipt_path);
  if (!folder) return std::unexpected(folder.error());
  const auto destination_folder = canonical_folder(destination);
  // Compares resolved folders, not path text. A path ending in a separator has an empty filename
  // and is refused.
  if (!destination.is_absolute() || !destination_folder || *destination_folder != *folder ||
      destination.filename().empty()) {
    return fail("Recovery destination is outside the selected directory");
  }
  return {};
}

RecoveryResult check_export_backup(const std::filesystem::path& receipt_path, const platform::Uuid& id,
                                   const std::filesystem::path& backup) {
  const auto folder = canonical_folder(receipt_path);
  if (!folder) return std::unexpected(folder.error());
  const auto backup_folder = canonical_folder(backup);
  // Rebuilt from the receipt's id, so a backup of another export in the same folder does not
  // match.
  const std::string expected = std::string(receipt_prefix) + id.to_string() + ".bak";
  if (!backup.is_absolute() || !backup_folder || *backup_folder != *folder || backup.filename() != expected) {
    return fail("Recovery backup does not belong to this export");
  }
  return {};
}

}  // namespace recovery

RecoveryResult restore_previous_export(ExportPublication& publication) {
  // Disarmed before the attempt, so a failed rollback is reported once and not repeated by the
  // destructor.
  publication.armed = false;
  return rollback(publication);
}

// The exchange disarms the source, leaving one object responsible for the rollback.
ExportPublication::ExportPublication(ExportPublication&& other) noexcept
    : destination(std::move(other.destination)),
      receipt_path(std::move(other.receipt_path)),
      output_blob(std::move(other.output_blob)),
      backup(std::move(other.backup)),
      backup_blob(std::move(other.backup_blob)),
      published(other.published),
      armed(std::exchange(other.armed, false)) {}

ExportPublication& ExportPublication::operator=(ExportPublication&& other) noexcept {
  if (this != &other) {
    // The current export must be undone before its paths are overwritten. The self-assignment
    // check above keeps an object from rolling itself back.
    if (armed) {
      if (auto rolled = restore_previous_export(*this); !rolled) std::fprintf(stderr, "halvane: %s\n", rolled.error().message.c_str());
    }
    destination = std::move(other.destination);
    receipt_path = std::move(other.receipt_path);
    output_blob = std::move(other.output_blob);
    backup = std::move(other.backup);
    backup_blob = std::move(other.backup_blob);
    published = other.published;
    armed = std::exchange(other.armed, false);
  }
  return *this;
}

ExportPublication::~ExportPublication() {
  if (!armed) return;
  // A destructor cannot return the error, so it goes to stderr.
  if (auto rolled = restore_previous_export(*this); !rolled) {
    std::fprintf(stderr, "halvane: %s\n", rolled.error().message.c_str());
  }
}

}  // namespace ambrisa::editing
