/*
 * Reads an exact byte range of a local file into memory. The result is all or nothing: either
 * `length` bytes or an error, never a shorter buffer. A length of zero still opens the file, then
 * returns an empty vector.
 */
#include "ambrisa/media/file_window.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace ambrisa::media {

namespace {

MediaIoError system_error(int error) { return MediaIoError{MediaIoError::Kind::system, error, std::strerror(error)}; }

}  // namespace

std::expected<std::vector<std::uint8_t>, MediaIoError> read_local_file_window(const std::filesystem::path& path,
                                                                              std::uint64_t offset,
                                                                              std::uint64_t length) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(system_error(errno));
  std::expected<std::vector<std::uint8_t>, MediaIoError> result;
  try {
    result.value().resize(length);
  } catch (const std::bad_alloc&) {
    ::close(fd);
    return std::unexpected(system_error(ENOMEM));
  }
  auto& bytes = result.value();
  std::uint64_t done = 0;
  while (done < length) {
    // pread may return fewer bytes than asked, so the loop advances by what arrived.
    const ssize_t got = ::pread(fd, bytes.data() + done, length - done, static_cast<off_t>(offset + done));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      // Assigning the error destroys the vector behind `bytes`, so the loop must end at once.
      result = std::unexpected(system_error(errno));
      break;
    }
    // With 10 bytes wanted and 6 left, the first read gives 6 and the next gives 0, which ends
    // here.
    if (got == 0) {
      result = std::unexpected(MediaIoError{MediaIoError::Kind::other, 0, std::string(kEarlyEof)});
      break;
    }
    done += static_cast<std::uint64_t>(got);
  }
  ::close(fd);
  return result;
}

}  // namespace ambrisa::media
