/*
 * Fingerprints and removes the files that recovery works on, one path at a time.
 * read_recovery_file is the base: it yields an error, an empty optional when nothing is there, or
 * a SHA-256 hex digest, and remove_unchanged_recovery_file deletes only when that digest equals
 * the expected one. The file's own kind is looked at before its content, so a link or folder is
 * refused, not followed.
 */
#include <fstream>

#include "ambrisa/platform/sha256.hpp"
#include "recovery_support.hpp"

namespace ambrisa::editing {

namespace recovery {

// The folder must exist, since canonical fails otherwise, but the file itself need not. Links are
// resolved in the folder part only.
std::expected<std::filesystem::path, EditingError> canonical_folder(const std::filesystem::path& path) {
  std::error_code error;
  const auto absolute = std::filesystem::absolute(path, error);
  if (error) return fail(text_of(error));
  // A root such as "/" is its own parent, so it names no file inside a folder.
  if (!absolute.has_parent_path() || absolute.parent_path() == absolute) return fail(std::string(no_parent_folder));
  auto folder = std::filesystem::canonical(absolute.parent_path(), error);
  if (error) return fail(text_of(error));
  return folder;
}

}  // namespace recovery

using recovery::fail;
using recovery::text_of;

std::expected<std::optional<std::string>, EditingError> read_recovery_file(const std::filesystem::path& path) {
  std::error_code error;
  const auto status = recovery::own_status(path, error);
  if (error) return fail(text_of(error));
  if (!std::filesystem::exists(status)) return std::optional<std::string>{};
  if (recovery::is_unsafe(status)) return fail("Recovery path is not a regular file: " + path.string());
  const auto size = std::filesystem::file_size(path, error);
  if (error) return fail(text_of(error));
  const std::string too_large = "Recovery file exceeds the 64 MiB safety limit: " + path.string();
  if (size > recovery_file_limit) return fail(too_large);
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail("Cannot read recovery file " + path.string() + ".");
  // Read at most one byte past the limit, so a file that grew since its size
  // was taken is refused rather than read whole.
  platform::Sha256 digest;
  std::string block(1 << 20, '\0');
  std::uint64_t total = 0;
  while (in) {
    in.read(block.data(), static_cast<std::streamsize>(block.size()));
    const auto got = static_cast<std::size_t>(in.gcount());
    // The last block is usually short: read then sets the fail bit, yet gcount still holds its
    // bytes. A 2.5 MiB file gives 1, 1 and 0.5 MiB; one of exactly 2 MiB gives a third read of 0.
    if (got == 0) break;
    total += got;
    if (total > recovery_file_limit) return fail(too_large);
    digest.update(block.data(), got);
  }
  // Reaching the end sets the fail bit too, so only the bad bit tells a read error from a normal
  // finish.
  if (in.bad()) return fail("Cannot read recovery file " + path.string() + ".");
  return std::optional<std::string>{digest.hex()};
}

RecoveryResult remove_unchanged_recovery_file(const std::filesystem::path& path, std::string_view expected) {
  auto fingerprint = read_recovery_file(path);
  if (!fingerprint) return std::unexpected(std::move(fingerprint.error()));
  // A file already gone counts as removed, so a recovery that stopped half-way can be run again.
  if (!*fingerprint) return {};
  if (**fingerprint != expected) return fail("Refusing to remove a changed recovery file: " + path.string());
  std::error_code error;
  std::filesystem::remove(path, error);
  if (error) return fail(text_of(error));
  return {};
}

// While staging, the file may be half written and match no hash, so a regular file goes whatever
// it holds; otherwise its content must match.
RecoveryResult remove_recovery_stage(const std::filesystem::path& path, std::string_view expected, bool staging) {
  if (!staging) return remove_unchanged_recovery_file(path, expected);
  std::error_code error;
  const auto status = recovery::own_status(path, error);
  if (error) return fail(text_of(error));
  if (!std::filesystem::exists(status)) return {};
  if (recovery::is_unsafe(status)) return fail("Refusing to remove an unsafe recovery stage: " + path.string());
  std::filesystem::remove(path, error);
  if (error) return fail(text_of(error));
  return {};
}

std::expected<bool, EditingError> probe_sidecar_destination(const std::filesystem::path& path) {
  std::error_code error;
  const auto status = recovery::own_status(path, error);
  if (error) return fail(text_of(error));
  if (!std::filesystem::exists(status)) return false;
  if (recovery::is_unsafe(status)) return fail("Sidecar destination is not a regular file: " + path.string());
  return true;
}

}  // namespace ambrisa::editing
