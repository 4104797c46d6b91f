/*
 * Reads a whole file through the platform layer and replaces one by way of a temporary file,
 * giving each system error back as its text. A replacement runs in a fixed order: write, flush,
 * close, rename.
 */
#include "files/text_files.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "ambrisa/platform/private_file.hpp"
#include "ambrisa/platform/unique_fd.hpp"

namespace ambrisa::desktop {

namespace fs = std::filesystem;

namespace {

std::string errno_text(int code) { return std::system_category().message(code); }

}  // namespace

std::expected<std::optional<std::string>, std::string> read_whole_file(const fs::path& path) {
  auto bytes = platform::read_whole_file(path);
  if (!bytes) return std::unexpected(errno_text(bytes.error()));
  return std::move(*bytes);
}

std::expected<void, std::string> replace_file(const fs::path& target, const fs::path& temporary,
                                              std::string_view bytes) {
  platform::UniqueFd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!fd.valid()) return std::unexpected(errno_text(errno));
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd.get(), bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno_text(errno));
    }
    // A write may take only part of the bytes: if 4 of 10 are taken, the next round sends the
    // remaining 6.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  // The flush comes before the rename, so the target's name never moves to content that has not
  // reached the disk.
  if (::fsync(fd.get()) != 0) return std::unexpected(errno_text(errno));
  // release() gives up ownership, so the descriptor is not closed a second time, and the result of
  // the close can be checked.
  if (::close(fd.release()) != 0) return std::unexpected(errno_text(errno));
  if (::rename(temporary.c_str(), target.c_str()) != 0) return std::unexpected(errno_text(errno));
  return {};
}

fs::path json_temporary_path(const fs::path& file) {
  fs::path temporary = file;
  temporary.replace_extension("json.tmp");
  return temporary;
}

}  // namespace ambrisa::desktop
