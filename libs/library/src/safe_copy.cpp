/*
 * Copies a file into a folder in steps that can be resumed, published or taken back.
 * prepare_safe_copy creates a staging file and a JSON receipt beside the target, checks both and
 * hands back a locked receipt and an empty staging file for the caller to fill; publish_safe_copy
 * then verifies the hashes and renames the staging file to the target. Device and inode numbers
 * survive that rename, so the identity stored in the receipt is what ownership check, rollback and
 * restore compare with. Moves go through rename_no_replace_durably, which refuses to overwrite and
 * syncs the folders concerned.
 */
#include "ambrisa/library/safe_copy.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <vector>

#include "ambrisa/library/file_operation_checkpoint.hpp"
#include "ambrisa/platform/rename.hpp"
#include "ambrisa/platform/sha256.hpp"
#include "ambrisa/platform/utf8.hpp"

namespace ambrisa::library {
namespace {

namespace fs = std::filesystem;
using platform::UniqueFd;
using platform::Uuid;

// Staging files, receipts and rollback files start with this prefix plus the operation id, which
// is how the folder scans below find them. read_copy_receipt also refuses a staging name without
// it, so changing the text would make receipts already on disk unusable.
constexpr std::string_view kCopyPrefix = ".ambrisa-copy-";

LibraryError fail(std::string message) { return LibraryError::from_io(IoError::other(std::move(message))); }
LibraryError os_error(int err) { return LibraryError::from_io(IoError::from_errno(err)); }
LibraryError os_error(const std::error_code& code) { return LibraryError::from_io(IoError{code, code.message()}); }

// Hashes the text of the path, not the file's content, so two spellings such as /a/b and /a//b
// give different hashes.
std::string target_hash(const fs::path& target) { return platform::sha256_hex(target.native()); }

fs::path parent_of(const fs::path& target) { return target.parent_path(); }

// Opens an existing file (or creates a new one, failing on an existing name);
// links at the last component are never followed.
std::expected<UniqueFd, LibraryError> open_file(const fs::path& path, int flags) {
  for (;;) {
    // The mode counts only when the flags include O_CREAT, and the umask still narrows it.
    // O_CLOEXEC keeps the handle out of programs started with exec.
    UniqueFd fd(::open(path.c_str(), flags | O_CLOEXEC | O_NOFOLLOW, 0644));
    if (fd.valid()) return fd;
    if (errno != EINTR) return std::unexpected(os_error(errno));
  }
}

std::expected<FileIdentity, LibraryError> identity_of(const fs::path& path) {
  auto fd = open_file(path, O_RDONLY);
  if (!fd) return std::unexpected(fd.error());
  return file_identity(fd->get());
}

// write may take fewer bytes than offered: of 100 bytes it may accept 60, after which
// remove_prefix leaves 40 for the next round. A result of 0 is reported as EIO, since retrying it
// could loop forever.
std::expected<void, LibraryError> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t put = ::write(fd, bytes.data(), bytes.size());
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return std::unexpected(os_error(put < 0 ? errno : EIO));
    bytes.remove_prefix(static_cast<std::size_t>(put));
  }
  return {};
}

std::expected<void, LibraryError> flush(int fd) {
  if (::fsync(fd) != 0) return std::unexpected(os_error(errno));
  return {};
}

// A receipt belongs to a call when operation, paths (component by
// component) and expected hash are the same.
// Separators repeated or at the end and "." inside a path do not count.
std::vector<std::string> path_components(const fs::path& path) {
  std::vector<std::string> out;
  for (const auto& piece : path) {
    // The first piece is kept whatever it is, so /a//b/./c/ and /a/b/c both give "/", "a", "b",
    // "c", while ./a and a stay different. Pieces named ".." are kept and compared as text.
    if (!out.empty() && (piece.empty() || piece == ".")) continue;
    out.push_back(piece.native());
  }
  return out;
}
bool same_path(const std::string& recorded, const fs::path& given) {
  return path_components(recorded) == path_components(given);
}

// Reads the receipt through its own handle under a shared lock taken without
// waiting, so a receipt that a live preparation holds cannot be read.
std::expected<CopyReceipt, LibraryError> read_receipt_shared(const fs::path& path) {
  // Checked before the open because opening a pipe for reading would wait for a writer.
  if (auto regular = ensure_regular_file(path); !regular) return std::unexpected(regular.error());
  auto fd = open_file(path, O_RDONLY);
  if (!fd) return std::unexpected(fd.error());
  // The lock lives as long as this local handle, so the caller gets the receipt's content but no
  // lock on it.
  if (::flock(fd->get(), LOCK_SH | LOCK_NB) != 0) return std::unexpected(os_error(errno));
  return read_copy_receipt(fd->get());
}

// Step 3 of a preparation: a new staging file and the receipt naming it.
std::expected<void, LibraryError> start_new_copy(const fs::path& source, const fs::path& target,
                                                 const fs::path& receipt_path, const Uuid& operation_id,
                                                 const std::string& expected_hash) {
  const std::string operation = operation_id.to_string();
  // The random part gives each attempt its own file, and O_EXCL turns a name clash into an error
  // instead of reusing existing bytes.
  const std::string staged = std::string(kCopyPrefix) + operation + "-" + Uuid::random_v4().to_string() + ".partial";
  auto staging = open_file(parent_of(target) / staged, O_RDWR | O_CREAT | O_EXCL);
  if (!staging) return std::unexpected(staging.error());
  file_operation_checkpoint();
  // Taken from the handle that created the file, so the receipt records this file even if the name
  // is changed meanwhile.
  auto identity = file_identity(staging->get());
  if (!identity) return std::unexpected(identity.error());
  // Both paths become JSON strings in the receipt, and JSON text has to be UTF-8, while a POSIX
  // file name may hold other bytes.
  if (!platform::is_valid_utf8(source.native()) || !platform::is_valid_utf8(target.native())) {
    return std::unexpected(fail("path contains invalid UTF-8 characters"));
  }
  const CopyReceipt receipt{operation, source.native(), target.native(), expected_hash, staged, *identity};
  // The receipt is written under a temporary name and renamed when complete, so a reader of the
  // final name does not meet half a file. replace_extension swaps only ".json" for a random id and
  // ".pending"; the start of the name still matches what remove_copy_leftovers looks for.
  fs::path pending = receipt_path;
  pending.replace_extension(Uuid::random_v4().to_string() + ".pending");
  auto out = open_file(pending, O_WRONLY | O_CREAT | O_EXCL);
  if (!out) return std::unexpected(out.error());
  if (auto written = write_all(out->get(), json::write_text(receipt)); !written) return written;
  // The content must reach the disk before the final name appears; otherwise a crash could leave a
  // receipt that exists but is empty or cut short.
  if (auto flushed = flush(out->get()); !flushed) return flushed;
  out->reset();
  file_operation_checkpoint();
  // When the name is taken, this attempt's staging and pending files stay behind under the
  // operation's prefix, and prepare_safe_copy goes on with the staging file named in the winning
  // receipt.
  if (auto published = rename_no_replace_durably(pending, receipt_path); !published) {
    // A concurrent preparation of the same copy published its receipt first:
    // that one is used from now on.
    if (published.error().io_code != std::errc::file_exists) return published;
  }
  file_operation_checkpoint();
  return {};
}

}  // namespace

// The receipt handle goes last because closing it drops the lock, so the staging handle is already
// closed when another preparation can get in.
void PreparedCopy::release() {
  staging.reset();
  receipt_file.reset();
}

// lstat examines the path itself, so a link to a regular file is refused just like a folder or a
// device. A missing path is an error too.
std::expected<void, LibraryError> ensure_regular_file(const fs::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return std::unexpected(os_error(errno));
  if (!S_ISREG(info.st_mode)) return std::unexpected(fail("copy path is not a regular file"));
  return {};
}

// A rename inside one filesystem keeps device and inode, so a published copy still has the
// identity recorded for its staging file. An inode number can be reused after its file is deleted,
// which is why the functions that move a copy compare the hash as well.
std::expected<FileIdentity, LibraryError> file_identity(int fd) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) return std::unexpected(os_error(errno));
  return FileIdentity{static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino)};
}

std::expected<std::string, LibraryError> sha256_file_hex(const fs::path& path) {
  auto digest = platform::sha256_file(path);
  if (!digest) return std::unexpected(os_error(digest.error()));
  return std::move(digest->sha256);
}

// The name combines operation and target, so one operation can copy several files into the same
// folder without a clash. "photo.jpg" has no parent part, "/x/" has no file name and "/" is its
// own parent; all three are refused, because the receipt needs a folder and the final rename needs
// a name.
std::expected<fs::path, LibraryError> copy_receipt_path(const fs::path& target, const Uuid& operation_id) {
  const std::string hash = target_hash(target);
  if (!target.has_parent_path() || !target.has_filename() || target.parent_path() == target) {
    return std::unexpected(fail("copy target has no parent"));
  }
  return parent_of(target) / (std::string(kCopyPrefix) + operation_id.to_string() + "-" + hash + ".json");
}

// pread works from explicit offsets, so the position of the caller's handle neither matters nor
// moves.
std::expected<CopyReceipt, LibraryError> read_copy_receipt(int fd) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) return std::unexpected(os_error(errno));
  // The limit comes before the allocation, so the file's size cannot make the buffer larger than
  // kMaxCopyReceiptBytes.
  if (info.st_size > static_cast<off_t>(kMaxCopyReceiptBytes)) return std::unexpected(fail("oversized copy receipt"));
  std::string text(static_cast<std::size_t>(info.st_size), '\0');
  std::size_t got = 0;
  while (got < text.size()) {
    const ssize_t n = ::pread(fd, text.data() + got, text.size() - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(os_error(errno));
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  // A file that shrank after fstat ends the loop early; the unread zero bytes are cut off before
  // parsing.
  text.resize(got);
  auto receipt = json::read_text<CopyReceipt>(text);
  if (!receipt) return std::unexpected(fail(receipt.error().text()));
  // The staging name is later joined to the target's folder and the result truncated or renamed,
  // so it has to be a plain name in that folder: ".ambrisa-copy-a/../b" has the prefix but is
  // refused for its slashes.
  if (!receipt->staged.starts_with(kCopyPrefix) || receipt->staged.find_first_of("/\\") != std::string::npos) {
    return std::unexpected(fail("invalid copy staging name"));
  }
  return std::move(*receipt);
}

std::expected<CopyReceipt, LibraryError> read_copy_receipt_at(const fs::path& path) {
  return read_receipt_shared(path);
}

// Starts a copy or resumes one. Either way the receipt is read back from disk and checked, so a
// call that lost the race to publish it works with the winner's staging file. On failure the local
// handles close and the lock goes with them.
std::expected<PreparedCopy, LibraryError> prepare_safe_copy(const fs::path& source, const fs::path& target,
                                                            const Uuid& operation_id,
                                                            const std::string& expected_hash) {
  if (auto regular = ensure_regular_file(source); !regular) return std::unexpected(regular.error());
  auto receipt_path = copy_receipt_path(target, operation_id);
  if (!receipt_path) return std::unexpected(receipt_path.error());
  struct stat info {};
  if (::stat(receipt_path->c_str(), &info) != 0) {
    auto started = start_new_copy(source, target, *receipt_path, operation_id, expected_hash);
    if (!started) return std::unexpected(started.error());
  }

  PreparedCopy prepared;
  auto receipt_file = open_file(*receipt_path, O_RDWR);
  if (!receipt_file) return std::unexpected(receipt_file.error());
  // Admits one preparation per receipt at a time and fails at once when another holds the lock.
  // The lock belongs to the open file, so it moves with the handle into PreparedCopy and lasts
  // until that handle is closed.
  if (::flock(receipt_file->get(), LOCK_EX | LOCK_NB) != 0) {
    return std::unexpected(fail(errno == EWOULDBLOCK ? "lock acquisition failed because the operation would block"
                                                     : "lock acquisition failed due to I/O error"));
  }
  auto receipt = read_copy_receipt(receipt_file->get());
  if (!receipt) return std::unexpected(receipt.error());
  // The receipt's name covers operation and target but not source or hash, so reusing an operation
  // id with another source or other expected bytes is caught here, before the staging file is
  // emptied.
  if (receipt->operation_id != operation_id.to_string() || !same_path(receipt->source, source) ||
      !same_path(receipt->target, target) || receipt->expected_hash != expected_hash) {
    return std::unexpected(fail("copy receipt does not match operation"));
  }
  const fs::path staging_path = parent_of(target) / receipt->staged;
  if (auto regular = ensure_regular_file(staging_path); !regular) return std::unexpected(regular.error());
  auto staging = open_file(staging_path, O_RDWR);
  if (!staging) return std::unexpected(staging.error());
  // The identity comes from the same handle that ftruncate uses, so the file that was checked is
  // the one emptied, even if the name is replaced in between.
  auto identity = file_identity(staging->get());
  if (!identity) return std::unexpected(identity.error());
  if (*identity != receipt->identity) return std::unexpected(fail("copy staging identity changed"));
  // A resumed copy always starts again from the first byte.
  if (::ftruncate(staging->get(), 0) != 0) return std::unexpected(os_error(errno));
  prepared.staging_path = staging_path;
  prepared.receipt = std::move(*receipt);
  prepared.staging = std::move(*staging);
  prepared.receipt_file = std::move(*receipt_file);
  return prepared;
}

// Takes the copy by value, so both handles are closed on return. When a check fails, the staging
// file and receipt stay on disk for another prepare_safe_copy.
std::expected<void, LibraryError> publish_safe_copy(PreparedCopy prepared) {
  // Flushed before the rename, so that after a crash the target name does not stand for bytes that
  // never reached the disk.
  if (auto flushed = flush(prepared.staging.get()); !flushed) return flushed;
  const CopyReceipt& receipt = prepared.receipt;
  auto staged = sha256_file_hex(prepared.staging_path);
  if (!staged) return std::unexpected(staged.error());
  // If only the staged bytes were checked, a source edited after it was read would go unnoticed.
  auto source = sha256_file_hex(receipt.source);
  if (!source) return std::unexpected(source.error());
  if (*staged != receipt.expected_hash || *source != receipt.expected_hash) {
    return std::unexpected(fail("source or copied bytes changed"));
  }
  if (auto regular = ensure_regular_file(prepared.staging_path); !regular) return regular;
  // The rename works by path, not by handle, so the path must still lead to the file recorded in
  // the receipt.
  auto identity = identity_of(prepared.staging_path);
  if (!identity) return std::unexpected(identity.error());
  if (*identity != receipt.identity) return std::unexpected(fail("copy staging was replaced"));
  // An existing target makes this fail. The receipt stays after success, since
  // copy_target_is_owned and rollback_published_copy need it.
  auto published = rename_no_replace_durably(prepared.staging_path, receipt.target);
  prepared.release();
  return published;
}

// No receipt, a receipt for something else, another identity or another hash gives false. With a
// receipt present, a missing target or a receipt locked by a live preparation gives an error,
// meaning that ownership could not be determined.
std::expected<bool, LibraryError> copy_target_is_owned(const fs::path& target, const Uuid& operation_id,
                                                       const std::string& expected_hash) {
  auto receipt_path = copy_receipt_path(target, operation_id);
  if (!receipt_path) return std::unexpected(receipt_path.error());
  struct stat info {};
  if (::stat(receipt_path->c_str(), &info) != 0) return false;
  auto receipt = read_copy_receipt_at(*receipt_path);
  if (!receipt) return std::unexpected(receipt.error());
  if (auto regular = ensure_regular_file(target); !regular) return std::unexpected(regular.error());
  if (receipt->operation_id != operation_id.to_string() || !same_path(receipt->target, target) ||
      receipt->expected_hash != expected_hash) {
    return false;
  }
  auto identity = identity_of(target);
  if (!identity) return std::unexpected(identity.error());
  if (*identity != receipt->identity) return false;
  // An edit in place keeps the inode, so identity alone would miss it; the content is hashed last
  // because that reads the whole file.
  auto digest = sha256_file_hex(target);
  if (!digest) return std::unexpected(digest.error());
  return *digest == expected_hash;
}

// Takes a published copy back in two renames, target to aside and aside to the staging name, and
// deletes nothing. A run cut off between the two leaves a .rollback file, which
// settle_moved_aside_copy can move on.
std::expected<void, LibraryError> rollback_published_copy(const fs::path& target, const Uuid& operation_id,
                                                          const std::string& expected_hash) {
  auto owned = copy_target_is_owned(target, operation_id, expected_hash);
  if (!owned) return std::unexpected(owned.error());
  if (!*owned) return std::unexpected(fail("copy rollback target is not owned by this operation"));
  auto receipt_path = copy_receipt_path(target, operation_id);
  if (!receipt_path) return std::unexpected(receipt_path.error());
  auto receipt = read_copy_receipt_at(*receipt_path);
  if (!receipt) return std::unexpected(receipt.error());
  const fs::path aside = parent_of(target) / (std::string(kCopyPrefix) + operation_id.to_string() + "-" +
                                              Uuid::random_v4().to_string() + ".rollback");
  if (auto moved = rename_no_replace_durably(target, aside); !moved) return moved;
  file_operation_checkpoint();
  // The ownership check and the move are separate steps, so the file is examined again under its
  // random aside name, away from programs that work on the target path.
  auto identity = identity_of(aside);
  if (!identity) return std::unexpected(identity.error());
  if (*identity == receipt->identity) {
    auto digest = sha256_file_hex(aside);
    if (!digest) return std::unexpected(digest.error());
    if (*digest == expected_hash) return rename_no_replace_durably(aside, parent_of(target) / receipt->staged);
  }
  // Someone replaced or changed the copy between the check and the move:
  // their file goes back where it was.
  (void)rename_no_replace_durably(aside, target);
  return std::unexpected(fail("copy target changed during rollback; preserved"));
}

// Reverses a rollback. The expected hash comes from the receipt, so a partly filled staging file
// fails the comparison and stays where it is.
std::expected<void, LibraryError> restore_staged_copy(const fs::path& target, const Uuid& operation_id) {
  auto receipt_path = copy_receipt_path(target, operation_id);
  if (!receipt_path) return std::unexpected(receipt_path.error());
  auto receipt = read_copy_receipt_at(*receipt_path);
  if (!receipt) return std::unexpected(receipt.error());
  const fs::path stage = parent_of(target) / receipt->staged;
  if (auto regular = ensure_regular_file(stage); !regular) return regular;
  auto identity = identity_of(stage);
  if (!identity) return std::unexpected(identity.error());
  if (*identity != receipt->identity) return std::unexpected(fail("rollback stage changed; preserved"));
  auto digest = sha256_file_hex(stage);
  if (!digest) return std::unexpected(digest.error());
  if (*digest != receipt->expected_hash) return std::unexpected(fail("rollback stage changed; preserved"));
  return rename_no_replace_durably(stage, target);
}

// True means that a .rollback file with the recorded identity and expected hash was moved to the
// staging name; false covers both nothing to settle and a failed step. The random part of the
// aside name is recorded nowhere, hence the folder scan.
bool settle_moved_aside_copy(const fs::path& target, const Uuid& operation_id, const std::string& expected_hash) {
  auto receipt_path = copy_receipt_path(target, operation_id);
  if (!receipt_path) return false;
  struct stat info {};
  if (::stat(receipt_path->c_str(), &info) != 0) return false;
  auto receipt = read_copy_receipt_at(*receipt_path);
  if (!receipt || receipt->expected_hash != expected_hash) return false;
  const fs::path staged = parent_of(target) / receipt->staged;
  const std::string prefix = std::string(kCopyPrefix) + operation_id.to_string() + "-";
  std::error_code ec;
  for (fs::directory_iterator it(parent_of(target), ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().native();
    if (!name.starts_with(prefix) || !name.ends_with(".rollback") || !ensure_regular_file(it->path())) continue;
    auto identity = identity_of(it->path());
    if (!identity || *identity != receipt->identity) continue;
    auto digest = sha256_file_hex(it->path());
    if (!digest || *digest != expected_hash) continue;
    return rename_no_replace_durably(it->path(), staged).has_value();
  }
  return false;
}

// The name has no random part, so a later call with the same target and operation can work it out
// again.
fs::path case_rename_intermediate_path(const fs::path& target, const Uuid& operation_id) {
  return parent_of(target) / (".ambrisa-case-" + operation_id.to_string() + "-" + target_hash(target));
}

bool case_rename_intermediate_exists(const fs::path& target, const Uuid& operation_id) {
  struct stat info {};
  return ::stat(case_rename_intermediate_path(target, operation_id).c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

// Two hard links to one file count as the same, as do two spellings of a name on a
// case-insensitive filesystem. A missing path or a link at the end is an error, not false.
std::expected<bool, LibraryError> same_file(const fs::path& a, const fs::path& b) {
  auto first = identity_of(a);
  if (!first) return std::unexpected(first.error());
  auto second = identity_of(b);
  if (!second) return std::unexpected(second.error());
  return *first == *second;
}

// A rename changes the folder, and it takes an fsync of the folder itself to make that change last
// through a crash. An empty path, the parent of a bare name such as a.txt, means the current
// folder.
std::expected<void, LibraryError> sync_folder(const fs::path& folder) {
  UniqueFd fd(::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid() || ::fsync(fd.get()) != 0) return std::unexpected(os_error(errno));
  return {};
}

// An existing destination is an error, which is how start_new_copy notices a lost race. An error
// can also come from a sync, after the name has already moved.
std::expected<void, LibraryError> rename_no_replace_durably(const fs::path& from, const fs::path& to) {
  if (auto moved = platform::rename_no_replace(from, to)) return std::unexpected(os_error(moved));
  if (auto synced = sync_folder(to.parent_path()); !synced) return synced;
  if (from.parent_path() == to.parent_path()) return {};
  return sync_folder(from.parent_path());
}

// Counts only files really unlinked and passes over the rest. Receipts go only with
// CopyLeftovers::all, because without one a copy can no longer be resumed, rolled back or
// restored. Names ending in .rollback are left alone, as they may hold published bytes.
std::size_t remove_copy_leftovers(const fs::path& folder, const Uuid& operation_id, CopyLeftovers which) {
  const std::string prefix = std::string(kCopyPrefix) + operation_id.to_string() + "-";
  std::size_t removed = 0;
  std::error_code ec;
  for (fs::directory_iterator it(folder.empty() ? fs::path(".") : folder, ec), end; !ec && it != end;
       it.increment(ec)) {
    const std::string name = it->path().filename().native();
    if (!name.starts_with(prefix)) continue;
    const bool unfinished = name.ends_with(".partial") || name.ends_with(".pending");
    const bool receipt = name.ends_with(".json");
    if (!unfinished && !(receipt && which == CopyLeftovers::all)) continue;
    if (ensure_regular_file(it->path()) && ::unlink(it->path().c_str()) == 0) ++removed;
  }
  if (removed > 0) (void)sync_folder(folder);
  return removed;
}

}  // namespace ambrisa::library
