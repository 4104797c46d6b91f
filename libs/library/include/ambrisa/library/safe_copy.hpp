#pragma once

// The copy of a file under a new name that becomes visible only once it is
// complete and verified, never replaces an existing file, can be resumed by
// the same file operation after an interruption and can be taken back only
// while it is still exactly the file this operation published.
//
// Everything it writes lies in the target's folder, so every rename stays on
// one volume:
//   ".ambrisa-copy-<operation>-<target hash>.json"     the receipt (kept after publication)
//   ".ambrisa-copy-<operation>-<target hash>.<uuid>.pending"  the receipt while written
//   ".ambrisa-copy-<operation>-<uuid>.partial"          the staging file
//   ".ambrisa-copy-<operation>-<uuid>.rollback"         a published copy moved aside
//   ".ambrisa-case-<operation>-<target hash>"           a case-only rename's middle name
// The target hash is the SHA-256 of the target path's bytes as given.
//
// Failures are LibraryError values of kind Io: the platform's error code
// unchanged, or one of this module's messages (without a code).

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

#include "ambrisa/json/json.hpp"
#include "ambrisa/library/errors.hpp"
#include "ambrisa/platform/unique_fd.hpp"
#include "ambrisa/platform/uuid.hpp"

namespace ambrisa::library {

// Which file an open handle is: a rename keeps both numbers.
struct FileIdentity {
  std::uint64_t volume = 0;
  std::uint64_t index = 0;
  bool operator==(const FileIdentity&) const = default;
};

struct CopyReceipt {
  std::string operation_id;   // lowercase hyphenated
  std::string source;         // as the caller gave it
  std::string target;         // as the caller gave it
  std::string expected_hash;  // 64 lowercase hexadecimal characters
  std::string staged;         // file name of the staging file, in the target's folder
  FileIdentity identity;      // of the staging file, taken when it was created
};

inline const auto& describe(json::Tag<FileIdentity>) {
  using R = FileIdentity;
  static const auto d =
      json::record<R>("FileIdentity", json::lenient, json::field("volume", &R::volume), json::field("index", &R::index));
  return d;
}

inline const auto& describe(json::Tag<CopyReceipt>) {
  using R = CopyReceipt;
  static const auto d = json::record<R>(
      "Receipt", json::lenient, json::field("operation_id", &R::operation_id), json::field("source", &R::source),
      json::field("target", &R::target), json::field("expected_hash", &R::expected_hash),
      json::field("staged", &R::staged), json::field("identity", &R::identity));
  return d;
}

// A copy ready to receive its bytes: the staging file is open, empty, and the
// receipt is held under an exclusive lock until this is published or dropped.
struct PreparedCopy {
  std::filesystem::path staging_path;
  CopyReceipt receipt;
  platform::UniqueFd staging;  // read/write, truncated to 0 bytes
  platform::UniqueFd receipt_file;  // holds the lock

  PreparedCopy() = default;
  PreparedCopy(PreparedCopy&&) noexcept = default;
  PreparedCopy& operator=(PreparedCopy&&) noexcept = default;
  ~PreparedCopy() { release(); }
  // Closes the staging file first, then the receipt (which releases the lock).
  void release();
};

inline constexpr std::size_t kMaxCopyReceiptBytes = 65536;

// Fails with "copy path is not a regular file" for a folder, a link or anything
// else that is not a plain file; the path itself is examined, links are not followed.
std::expected<void, LibraryError> ensure_regular_file(const std::filesystem::path& path);
std::expected<FileIdentity, LibraryError> file_identity(int fd);
std::expected<std::string, LibraryError> sha256_file_hex(const std::filesystem::path& path);

std::expected<std::filesystem::path, LibraryError> copy_receipt_path(const std::filesystem::path& target,
                                                                     const platform::Uuid& operation_id);
std::expected<CopyReceipt, LibraryError> read_copy_receipt(int fd);
std::expected<CopyReceipt, LibraryError> read_copy_receipt_at(const std::filesystem::path& path);

// Creates (or finds again, for a resumed copy) the staging file and receipt.
std::expected<PreparedCopy, LibraryError> prepare_safe_copy(const std::filesystem::path& source,
                                                            const std::filesystem::path& target,
                                                            const platform::Uuid& operation_id,
                                                            const std::string& expected_hash);
// Verifies staging copy and source against the expected hash and renames the
// staging file to the target without replacing; the receipt stays.
std::expected<void, LibraryError> publish_safe_copy(PreparedCopy prepared);

// Whether the target is still exactly the copy this operation published.
std::expected<bool, LibraryError> copy_target_is_owned(const std::filesystem::path& target,
                                                       const platform::Uuid& operation_id,
                                                       const std::string& expected_hash);
// Turns the published copy back into its staging file.
std::expected<void, LibraryError> rollback_published_copy(const std::filesystem::path& target,
                                                          const platform::Uuid& operation_id,
                                                          const std::string& expected_hash);
// Publishes a copy taken back by rollback_published_copy again.
std::expected<void, LibraryError> restore_staged_copy(const std::filesystem::path& target,
                                                      const platform::Uuid& operation_id);

// A rollback stopped between moving the published copy aside and staging it
// leaves the copy under a ".rollback" name: when that file is still the
// receipt's copy with the expected bytes, it is moved on to its staging name.
// Anything else under such a name is left alone. True when a copy was staged.
bool settle_moved_aside_copy(const std::filesystem::path& target, const platform::Uuid& operation_id,
                             const std::string& expected_hash);

std::filesystem::path case_rename_intermediate_path(const std::filesystem::path& target,
                                                    const platform::Uuid& operation_id);
bool case_rename_intermediate_exists(const std::filesystem::path& target, const platform::Uuid& operation_id);
std::expected<bool, LibraryError> same_file(const std::filesystem::path& a, const std::filesystem::path& b);

// Renames without replacing, then makes the change durable in both folders.
std::expected<void, LibraryError> rename_no_replace_durably(const std::filesystem::path& from,
                                                            const std::filesystem::path& to);
// Forces a folder's entries (renames, links, removals) to stable storage.
std::expected<void, LibraryError> sync_folder(const std::filesystem::path& folder);

// What removing an operation's copy files from a folder takes away.
enum class CopyLeftovers : std::uint8_t {
  unfinished,  // staging and pending files: once every copy is published
  all,         // receipts too: once the operation's copies are gone for good
};
// Removes the operation's files of that kind from the folder (never a
// ".rollback" file, never anything of another operation); returns how many.
std::size_t remove_copy_leftovers(const std::filesystem::path& folder, const platform::Uuid& operation_id,
                                  CopyLeftovers which);

}  // namespace ambrisa::library
