/*
 * Hashes model files in pieces and compares the digests with those in the catalogue, writes new
 * files through to disk, moves finished files into place and decides whether the chosen execution
 * provider is acceptable. Verification runs in layers: a list of files is resolved against the
 * catalogue, each file is checked for presence, and its bytes are then streamed through SHA-256.
 * Errors come back as MlError values, and the first one ends the operation. The cancellation token
 * is polled between pieces, so work on a large file can be abandoned midway.
 */
#include "ambrisa/ml/sd15_artifacts.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <system_error>
#include <vector>

#include "ambrisa/ml/execution_provider.hpp"
#include "ambrisa/platform/sha256.hpp"

namespace ambrisa::ml {
namespace {

namespace fs = std::filesystem;

// Upper bound of 1 MiB for each read or write, which also bounds the work done between two
// cancellation polls.
constexpr std::size_t kPiece = 1'048'576;

MlError failure(std::string text) { return MlError::message(std::move(text)); }

// Takes the code as an argument so that a caller can save errno before a cleanup call overwrites
// it.
MlError os_error(int code, const fs::path& path) {
  const std::error_code error(code, std::system_category());
  return MlError::io(error, error.message() + ": " + path.string());
}

// The profile's files in the order the open checks them.
constexpr std::array<std::string_view, 8> kPinnedFiles = {
    "text_encoder/model.onnx",  "vae_encoder/model.onnx",  "vae_decoder/model.onnx", "unet/model.onnx",
    "scheduler/scheduler_config.json", "tokenizer/vocab.json", "tokenizer/merges.txt",
    "tokenizer/tokenizer_config.json",
};

}  // namespace

std::expected<std::string, MlError> hash_model_artifact(const fs::path& path, const platform::CancellationToken& token) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(os_error(errno, path));
  std::vector<char> buffer(kPiece, 0);
  platform::Sha256 digest;
  for (;;) {
    if (token.is_cancelled()) {
      ::close(fd);
      return std::unexpected(failure(std::string(kSd15HashCancelled)));
    }
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    // An interrupted read is retried through the top of the loop, so the token is polled again
    // first.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved before close, which may set errno itself.
      const int error = errno;
      ::close(fd);
      return std::unexpected(os_error(error, path));
    }
    if (n == 0) break;
    digest.update(buffer.data(), static_cast<std::size_t>(n));
  }
  ::close(fd);
  // A cancellation that arrives during the last read still wins over a finished digest.
  if (token.is_cancelled()) return std::unexpected(failure(std::string(kSd15HashCancelled)));
  std::string hex = digest.hex();
  if (!is_pinned_digest(hex)) return std::unexpected(failure("cannot encode model artifact hash: " + hex));
  return hex;
}

std::expected<void, MlError> verify_sd15_artifact(const fs::path& path, std::string_view pinned_sha256,
                                                  const platform::CancellationToken& token) {
  if (token.is_cancelled()) return std::unexpected(failure(std::string(kSd15StartupCancelled)));
  std::error_code error;
  // A directory, or a path whose status cannot be read, gets the same "missing" error as an absent
  // file.
  if (!fs::is_regular_file(path, error)) {
    return std::unexpected(failure("SD 1.5 inpainting artifact is missing: " + path.string()));
  }
  auto digest = hash_model_artifact(path, token);
  if (!digest) return std::unexpected(digest.error());
  // The comparison is exact text, so a pin in a different letter case counts as a mismatch.
  if (*digest != pinned_sha256) {
    const std::string name = path.filename().empty() ? "artifact" : path.filename().string();
    return std::unexpected(failure("SD 1.5 inpainting artifact hash does not match the pinned version: " + name));
  }
  return {};
}

std::expected<void, MlError> verify_sd15_profile_files(const fs::path& profile_folder,
                                                       const ModelPackCatalogue& catalogue,
                                                       const platform::CancellationToken& token) {
  return verify_sd15_files(profile_folder, catalogue, kPinnedFiles, token);
}

std::expected<void, MlError> verify_sd15_files(const fs::path& profile_folder, const ModelPackCatalogue& catalogue,
                                               std::span<const std::string_view> files,
                                               const platform::CancellationToken& token) {
  for (const std::string_view file : files) {
    // The catalogue key carries the folder prefix, while the path on disk is built from
    // profile_folder and the bare file name.
    const std::string relative = std::string(kSd15Folder) + "/" + std::string(file);
    const ModelArtifact* pinned = catalogue.find(relative);
    // A catalogue without the file cannot vouch for it: no pin matches.
    const std::string pin = pinned != nullptr ? pinned->sha256 : std::string();
    if (auto ok = verify_sd15_artifact(catalogue_path(profile_folder, file), pin, token); !ok) return ok;
  }
  return {};
}

std::expected<void, MlError> write_new_file_cancellable(const fs::path& path, std::string_view bytes,
                                                        const platform::CancellationToken& token) {
  // O_EXCL makes the open fail if the path already exists. That return bypasses the cleanup below,
  // so a file that was there before is left alone.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return std::unexpected(os_error(errno, path));
  // From here on this call owns the file, so each failure closes the descriptor if it is still
  // open and deletes the partial file.
  const auto fail = [&](MlError error) -> std::expected<void, MlError> {
    if (fd >= 0) ::close(fd);
    std::error_code ignored;
    fs::remove(path, ignored);
    return std::unexpected(std::move(error));
  };
  while (!bytes.empty()) {
    if (token.is_cancelled()) return fail(failure(std::string(kSd15StartupCancelled)));
    const std::size_t piece = std::min(bytes.size(), kPiece);
    const ssize_t n = ::write(fd, bytes.data(), piece);
    if (n < 0 && errno == EINTR) continue;
    // A zero-byte result for a non-empty piece is reported as EIO; retrying it could loop forever.
    if (n <= 0) return fail(os_error(n < 0 ? errno : EIO, path));
    // A short write drops only the bytes accepted, and the next pass continues from there.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  // Flushing before success is reported lets late storage errors surface while the file can still
  // be discarded.
  if (::fsync(fd) != 0) return fail(os_error(errno, path));
  const int closing = ::close(fd);
  // Cleared even when close failed, so that the cleanup does not close the same descriptor number
  // twice.
  fd = -1;
  if (closing != 0) return fail(os_error(errno, path));
  return {};
}

std::expected<void, MlError> replace_file(const fs::path& finished, const fs::path& destination,
                                          const platform::CancellationToken& token) {
  // The only poll: once the old destination is removed, a cancellation can no longer stop the
  // rename.
  if (token.is_cancelled()) return std::unexpected(failure(std::string(kSd15StartupCancelled)));
  std::error_code error;
  // symlink_status looks at the link itself, so a dangling link is also found and removed, and its
  // target is untouched. A remove that returns false without an error means the entry had already
  // gone, which is fine.
  if (fs::exists(fs::symlink_status(destination, error)) && !fs::remove(destination, error) && error) {
    return std::unexpected(MlError::io(error, error.message() + ": " + destination.string()));
  }
  fs::rename(finished, destination, error);
  if (error) return std::unexpected(MlError::io(error, error.message() + ": " + finished.string()));
  return {};
}

std::string_view sd15_execution_provider() { return preference_name(status_preferred_provider_from_env()); }

// An explicit "directml" is accepted without looking at the library; "auto" passes only when the
// library is a DirectML build, and any other name is refused.
std::expected<void, MlError> check_sd15_provider(std::string_view provider, const fs::path& runtime_library) {
  if (provider == "directml") return {};
  if (provider == "auto" && is_directml_runtime_library(runtime_library)) return {};
  return std::unexpected(failure(std::string(kSd15NeedsDirectMl)));
}

}  // namespace ambrisa::ml
