/*
 * Reads, checks and writes the records used to recover an export or a paired sidecar update: a
 * JSON receipt that is replaced as a whole, and a journal that gains one JSON line per append. The
 * describe functions serve both reading and writing, so their keys are the on-disk format. Writers
 * refuse paths that are not UTF-8 before touching the disk. check_export_receipt and
 * read_sidecar_journal return a record only after its version and the places it names have been
 * checked.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ranges>
#include <system_error>

#include "ambrisa/editing/export_receipts.hpp"
#include "ambrisa/json/json.hpp"
#include "ambrisa/platform/private_file.hpp"
#include "ambrisa/platform/unique_fd.hpp"
#include "ambrisa/platform/utf8.hpp"
#include "../recovery/recovery_support.hpp"
#include "path_codec.hpp"
#include "../ascii_text.hpp"

namespace ambrisa::editing {

inline const auto& describe(json::Tag<ZevirExportRecoveryOwner>) {
  using R = ZevirExportRecoveryOwner;
  static const auto d = json::record<R>("ZevirExportRecoveryOwner", json::lenient,
                                        json::field("spaceId", &R::space_id), json::field("assetId", &R::asset_id));
  return d;
}

inline const auto& describe(json::Tag<Receipt>) {
  using R = Receipt;
  // These keys must keep matching receipts already on disk, which are read through the same
  // description.
  static const auto d = json::record<R>(
      "Receipt", json::lenient, json::field("version", &R::version), json::field("phase", &R::phase),
      json::field("artifactId", &R::artifact_id), json::field("destination", &R::destination),
      json::field("backup", &R::backup), json::field("outputBlob", &R::output_blob),
      json::field("backupBlob", &R::backup_blob), json::field("owner", &R::owner),
      json::field("byteLength", &R::byte_length));
  return d;
}

inline const auto& describe(json::Tag<SidecarReceiptRecord>) {
  using R = SidecarReceiptRecord;
  // The stage, backup and hash fields come in recipe and xmp pairs, so one record describes both
  // files of the update.
  static const auto d = json::record<R>(
      "SidecarReceiptRecord", json::lenient, json::field("version", &R::version), json::field("id", &R::id),
      json::field("phase", &R::phase), json::field("recipePath", &R::recipe_path),
      json::field("xmpPath", &R::xmp_path), json::field("recipeStage", &R::recipe_stage),
      json::field("xmpStage", &R::xmp_stage), json::field("recipeBackup", &R::recipe_backup),
      json::field("xmpBackup", &R::xmp_backup), json::field("recipeNewHash", &R::recipe_new_hash),
      json::field("xmpNewHash", &R::xmp_new_hash), json::field("recipeOldHash", &R::recipe_old_hash),
      json::field("xmpOldHash", &R::xmp_old_hash));
  return d;
}

namespace {

using recovery::fail;

constexpr std::string_view invalid_utf8_path = "path contains invalid UTF-8 characters";

template <class T>
std::expected<T, EditingError> read_record(std::string_view text) {
  auto read = json::read_text<T>(text);
  if (!read) return std::unexpected(EditingError::reading(std::move(read.error())));
  return std::move(*read);
}

bool utf8_path(const std::filesystem::path& path) { return platform::is_valid_utf8(path.native()); }

std::string system_text(int error) { return std::system_category().message(error); }

}  // namespace

// The id in the name carries meaning: check_export_receipt takes it back out of the receipt's name
// and uses it to check the backup, so both names must be built from the same id.
std::string export_receipt_name(const platform::Uuid& id) { return ".ambrisa-export-recovery-" + id.to_string() + ".json"; }
std::string export_backup_name(const platform::Uuid& id) { return ".ambrisa-export-recovery-" + id.to_string() + ".bak"; }
std::string sidecar_journal_name(const platform::Uuid& id) {
  return ".ambrisa-sidecar-recovery-" + id.to_string() + ".jsonl";
}

// Parses only; check_export_receipt adds the checks on version, owner and paths.
std::expected<Receipt, EditingError> read_export_receipt(std::string_view text) { return read_record<Receipt>(text); }

std::expected<std::optional<ZevirExportRecoveryOwner>, EditingError> read_export_recovery_owner(std::string_view text) {
  constexpr std::string_view json_space = " \t\r\n";
  const std::size_t first = text.find_first_not_of(json_space);
  if (first != std::string_view::npos) {
    std::string_view value = text.substr(first);
    value = value.substr(0, value.find_last_not_of(json_space) + 1);
    // A bare null means no owner and is not an error: "  null\n" is trimmed to "null" and gives an
    // empty optional. Blank text does not match and goes on to the JSON reader.
    if (value == "null") return std::optional<ZevirExportRecoveryOwner>{};
  }
  auto owner = read_record<ZevirExportRecoveryOwner>(text);
  if (!owner) return std::unexpected(std::move(owner.error()));
  return std::optional<ZevirExportRecoveryOwner>(*owner);
}

std::expected<SidecarReceiptRecord, EditingError> read_sidecar_receipt_record(std::string_view line) {
  return read_record<SidecarReceiptRecord>(line);
}

std::expected<std::string, EditingError> export_receipt_text(const Receipt& receipt) {
  if (!utf8_path(receipt.destination) || (receipt.backup && !utf8_path(*receipt.backup))) {
    return fail(std::string(invalid_utf8_path));
  }
  // The value tree keeps its members in ascending byte order.
  return json::indent_text(json::to_text(json::write_value(receipt)));
}

std::expected<std::string, EditingError> sidecar_receipt_line(const SidecarReceiptRecord& record) {
  for (const auto* path : {&record.recipe_path, &record.xmp_path, &record.recipe_stage, &record.xmp_stage,
                           &record.recipe_backup, &record.xmp_backup}) {
    // One bad path refuses the whole record, so no line is produced with a path that JSON text
    // could not carry faithfully.
    if (!utf8_path(*path)) return fail(std::string(invalid_utf8_path));
  }
  std::string line = json::write_text(record);
  // The line feed ends the record; read_sidecar_journal splits the journal at these.
  line += '\n';
  return line;
}

std::expected<void, EditingError> write_export_receipt(const std::filesystem::path& receipt_path,
                                                       const Receipt& receipt) {
  auto text = export_receipt_text(receipt);
  if (!text) return std::unexpected(std::move(text.error()));
  // The suffix is added to the full name, so the temporary file lies in the receipt's own folder,
  // as in x.json.tmp beside x.json.
  std::filesystem::path temporary = receipt_path;
  temporary += ".tmp";
  if (auto written = platform::replace_private_file(receipt_path, temporary, *text); !written) {
    return fail("Cannot write export recovery record " + receipt_path.string() + ": " + system_text(written.error()));
  }
  return {};
}

// Goes from cheap to costly: the name, then the file's type and size, then its content, and last
// the paths it names. The receipt is returned only if each step passes.
std::expected<Receipt, EditingError> check_export_receipt(const std::filesystem::path& receipt_path) {
  const auto id = recovery::export_receipt_id(receipt_path);
  if (!id) return fail("Not a Ambrisa export recovery record");
  const std::string invalid = "Invalid export recovery record";
  std::error_code error;
  const auto status = recovery::own_status(receipt_path, error);
  if (error || !receipt_path.is_absolute() || !std::filesystem::is_regular_file(status)) return fail(invalid);
  // Refuses an oversized file before reading it. The read below applies the same limit again,
  // since the file may grow in between.
  const auto size = std::filesystem::file_size(receipt_path, error);
  if (error || size > export_receipt_limit) return fail(invalid);

  auto text = platform::read_file_with_limit(receipt_path, export_receipt_limit, "Export recovery record");
  if (!text) {
    // Recognized by the end of the reader's message, so this depends on that wording.
    if (text.error().ends_with("size limit")) return fail("Export recovery record is too large");
    return fail(text.error());
  }

  auto receipt = read_export_receipt(*text);
  if (!receipt) return std::unexpected(std::move(receipt.error()));
  const Receipt& r = *receipt;
  // The owner is tested for presence before its ids are read, so the order of these conditions
  // matters. A nil id counts as missing identity.
  if (r.version != 2 || r.artifact_id.is_nil() || !r.owner || r.owner->space_id.is_nil() || r.owner->asset_id.is_nil() ||
      (r.phase != "prepared" && r.phase != "registrationPending")) {
    return fail("This recovery record lacks ownership or file identity; inspect its files manually");
  }
  const auto folder = recovery::canonical_folder(receipt_path);
  if (!folder) {
    if (folder.error().message == recovery::no_parent_folder) return fail("Recovery record has no parent");
    return std::unexpected(folder.error());
  }
  if (auto beside = recovery::check_export_destination(receipt_path, r.destination); !beside) {
    return std::unexpected(beside.error());
  }
  // ".JPG" becomes "jpg". A destination without an extension stays empty, is not in the list and
  // is refused.
  std::string extension = ascii_lower(r.destination.extension().string());
  if (!extension.empty()) extension.erase(0, 1);
  static constexpr std::string_view supported[] = {"jpeg", "tiff", "avif", "png", "jpg", "tif", "exr", "dng"};
  if (std::ranges::find(supported, extension) == std::end(supported)) {
    return fail("Recovery destination is not a supported zevir export");
  }
  // The backup path and its blob identity must be both present or both absent; one without the
  // other is refused.
  if (!r.backup) {
    if (r.backup_blob) return fail("Recovery backup identity is inconsistent");
  } else {
    if (auto beside = recovery::check_export_backup(receipt_path, *id, *r.backup); !beside || !r.backup_blob) {
      return fail("Recovery backup does not belong to this export");
    }
  }
  return receipt;
}

std::expected<void, EditingError> append_sidecar_receipt(const std::filesystem::path& journal_path,
                                                         const SidecarReceiptRecord& record, bool create) {
  auto line = sidecar_receipt_line(record);
  if (!line) return std::unexpected(std::move(line.error()));
  // Creating fails if the journal already exists, and appending fails if it does not, so a
  // mistaken create flag cannot silently start or reuse a journal. O_NOFOLLOW refuses a link as
  // the final component, and the mode 0600 applies only when the file is created.
  const int flags = O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC | (create ? O_CREAT | O_EXCL : 0);
  platform::UniqueFd fd(::open(journal_path.c_str(), flags, 0600));
  if (!fd.valid()) return fail(system_text(errno));
  std::string_view bytes = *line;
  // write may take only part of the line, so the rest is offered again, and an interrupted call is
  // simply repeated. A failure partway can leave a torn last line, which read_sidecar_journal
  // passes over when it does not parse.
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd.get(), bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(system_text(errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  // Success is reported only after the line has been flushed to disk, so a caller may go on to the
  // step it records.
  if (::fsync(fd.get()) != 0) return fail(system_text(errno));
  // The descriptor is released first so that its owner does not close it a second time, and
  // closing by hand lets an error be reported.
  if (::close(fd.release()) != 0) return fail(system_text(errno));
  // A new journal's name must be on disk before the step it guards.
  if (create) {
    if (auto synced = platform::sync_folder(journal_path.parent_path()); !synced) return fail(system_text(synced.error()));
  }
  return {};
}

std::expected<SidecarReceiptRecord, EditingError> read_sidecar_journal(const std::filesystem::path& journal_path) {
  std::error_code error;
  // Checked before reading, so an oversized journal is refused without loading it; the read below
  // enforces the limit as well.
  const auto size = std::filesystem::file_size(journal_path, error);
  if (error) return fail(error.message());
  if (size > sidecar_journal_limit) return fail("Paired-sidecar recovery journal exceeds the 1 MiB safety limit");
  auto text = platform::read_file_with_limit(journal_path, sidecar_journal_limit, "Paired-sidecar recovery journal");
  if (!text) {
    if (text.error().ends_with("stream did not contain valid UTF-8")) return fail("stream did not contain valid UTF-8");
    if (text.error().ends_with("size limit")) return fail("Paired-sidecar recovery journal exceeds the 1 MiB safety limit");
    return fail(text.error());
  }
  std::optional<SidecarReceiptRecord> last;
  std::string_view rest = *text;
  // Walks backwards to the newest line that parses. For the lines A, B and a torn "{ph", the torn
  // line fails, the next round strips the line feed after B, and B is returned without A being
  // looked at.
  while (!rest.empty() && !last) {
    // The last line first; a final line feed ends the last line rather than starting an empty one.
    if (rest.back() == '\n') rest.remove_suffix(1);
    const std::size_t start = rest.rfind('\n');
    std::string_view line = start == std::string_view::npos ? rest : rest.substr(start + 1);
    // The line feed before the taken line stays in the remainder, where the next round strips it
    // as a line ending.
    rest = start == std::string_view::npos ? std::string_view{} : rest.substr(0, start + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (auto record = read_sidecar_receipt_record(line)) last = std::move(*record);
  }
  if (!last) return fail("Paired-sidecar recovery journal has no complete record");
  // Only the newest readable record counts: if its version is wrong, older lines are not tried.
  if (last->version != 1) return fail("Unsupported paired-sidecar recovery receipt version");
  // The record is checked against the journal's own path before a caller gets to act on the paths
  // in it.
  if (auto placed = recovery::check_sidecar_placement(journal_path, *last); !placed) {
    return std::unexpected(std::move(placed.error()));
  }
  return std::move(*last);
}

}  // namespace ambrisa::editing
