/*
 * Unpacks a ZIP archive with libzip into the files of a known model bundle. extract_model_bundle
 * goes through the entries in archive order, has bundle_member_for_entry turn each entry name into
 * a member path, and lets copy_entry write the data under a temporary name before renaming it.
 * Small owner types release the archive, the entries and the descriptors on every return. The
 * first failure ends the extraction, and members renamed before it stay in place.
 */
#include "ambrisa/ml/model_bundle_unpacking.hpp"

#include <fcntl.h>
#include <unistd.h>
#include <zip.h>

#include <array>
#include <cerrno>
#include <memory>
#include <string>
#include <system_error>
#include <utility>

namespace ambrisa::ml {
namespace {

namespace fs = std::filesystem;

MlError os_error(int code, const fs::path& path) {
  const std::error_code error(code, std::system_category());
  return MlError::io(error, error.message() + ": " + path.string());
}

MlError os_error(const std::error_code& code, const fs::path& path) {
  return MlError::io(code, code.message() + ": " + path.string());
}

// A failure the ZIP reader reports: its own operating-system failures keep
// their code, everything else is an I/O error with the reader's text.
MlError reader_error(zip_error_t* error) {
  // Only libzip's system errors carry an errno value. For the others the code stays 0 and is
  // replaced by EIO, since an error code of 0 would read as success.
  const int system = zip_error_system_type(error) == ZIP_ET_SYS ? zip_error_code_system(error) : 0;
  const std::error_code code(system != 0 ? system : EIO, std::system_category());
  return MlError::io(code, zip_error_strerror(error));
}

struct ArchiveCloser {
  // The archive is only read, so discarding it, which closes it without writing changes back, is
  // enough.
  void operator()(zip_t* archive) const { zip_discard(archive); }
};
using Archive = std::unique_ptr<zip_t, ArchiveCloser>;

struct EntryCloser {
  // The close result is not needed here, because read errors have already come back from
  // zip_fread.
  void operator()(zip_file_t* entry) const { zip_fclose(entry); }
};
using Entry = std::unique_ptr<zip_file_t, EntryCloser>;

// A file descriptor closed on every path.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }
  // Hands the descriptor over and leaves -1 behind, which tells the destructor that there is
  // nothing left to close.
  int release() { return std::exchange(fd_, -1); }
  // Closes now; the close's own failure (data not written) counts.
  int close() {
    // Ownership is given up before closing, so the destructor does not close the same number again
    // even if this close fails. The result is 0 or an errno value.
    const int fd = release();
    return fd >= 0 && ::close(fd) != 0 ? errno : 0;
  }

 private:
  int fd_;
};

// Opens the file itself, so a failure to open it is reported with its path, and then passes the
// descriptor to libzip.
std::expected<Archive, MlError> open_archive(const fs::path& path) {
  Descriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(os_error(errno, path));
  int code = 0;
  Archive archive(zip_fdopen(fd.get(), 0, &code));
  if (!archive) {
    zip_error_t error;
    zip_error_init_with_code(&error, code);
    // The error text belongs to the zip_error_t, so it has to be read before zip_error_fini
    // releases it.
    MlError failure = reader_error(&error);
    zip_error_fini(&error);
    return std::unexpected(std::move(failure));
  }
  // libzip takes the descriptor over only on success. Releasing it earlier would leak it on
  // failure, and not releasing it would close it twice.
  fd.release();  // the archive owns it now
  return archive;
}

// Repeats until everything is written, as write may accept less than it is given: if it takes
// 40000 of 65536 bytes, the next round offers the remaining 25536.
std::expected<void, MlError> write_all(int fd, const char* bytes, std::size_t size, const fs::path& path) {
  while (size > 0) {
    const ssize_t n = ::write(fd, bytes, size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(os_error(errno, path));
    // A write that makes no progress becomes an error, as retrying it could loop forever.
    if (n == 0) return std::unexpected(os_error(EIO, path));
    bytes += n;
    size -= static_cast<std::size_t>(n);
  }
  return {};
}

// Copies one entry's decompressed bytes into `temporary`. The reader checks
// the entry's CRC-32 and length when its end is reached; the copy also stops
// as soon as it passes the length the directory records, so a damaged or
// hostile entry cannot fill the disk before that check.
std::expected<void, MlError> copy_entry(zip_t* archive, zip_uint64_t index, const fs::path& temporary) {
  zip_stat_t stat;
  zip_stat_init(&stat);
  if (zip_stat_index(archive, index, 0, &stat) != 0) return std::unexpected(reader_error(zip_get_error(archive)));
  Entry entry(zip_fopen_index(archive, index, 0));
  if (!entry) return std::unexpected(reader_error(zip_get_error(archive)));
  Descriptor out(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (out.get() < 0) return std::unexpected(os_error(errno, temporary));
  // libzip marks which stat members it filled in, so the size is compared only if it is marked
  // valid.
  const bool sized = (stat.valid & ZIP_STAT_SIZE) != 0;
  std::uint64_t copied = 0;
  std::array<char, 65536> buffer;
  for (;;) {
    const zip_int64_t n = zip_fread(entry.get(), buffer.data(), buffer.size());
    if (n < 0) return std::unexpected(reader_error(zip_file_get_error(entry.get())));
    if (n == 0) break;
    copied += static_cast<std::uint64_t>(n);
    // The test comes before the write, so the file never grows past the recorded size. With 100000
    // recorded, reads of 65536 and 34464 bytes pass, and one more byte fails.
    if (sized && copied > stat.size) {
      return std::unexpected(MlError::io(std::make_error_code(std::errc::io_error),
                                         "Zip archive inconsistent: an entry is longer than its recorded size"));
    }
    if (auto written = write_all(out.get(), buffer.data(), static_cast<std::size_t>(n), temporary); !written) {
      return written;
    }
  }
  // Closing here and not in the destructor lets a late write failure be reported before the caller
  // renames the file.
  if (const int failed = out.close(); failed != 0) return std::unexpected(os_error(failed, temporary));
  return {};
}

}  // namespace

std::expected<void, MlError> extract_model_bundle(ModelBundle bundle, const fs::path& archive_path,
                                                  const fs::path& destination) {
  // The archive is opened before the folder is created, so an unreadable archive leaves no empty
  // destination behind.
  auto archive = open_archive(archive_path);
  if (!archive) return std::unexpected(archive.error());
  std::error_code error;
  fs::create_directories(destination, error);
  if (error) return std::unexpected(os_error(error, destination));
  const zip_int64_t entries = zip_get_num_entries(archive->get(), 0);
  for (zip_int64_t i = 0; i < entries; ++i) {
    const auto index = static_cast<zip_uint64_t>(i);
    // UTF-8 when the entry is flagged so, code page 437 otherwise.
    const char* name = zip_get_name(archive->get(), index, ZIP_FL_ENC_STRICT);
    if (!name) return std::unexpected(reader_error(zip_get_error(archive->get())));
    // The mapping has three outcomes: an error stops the extraction, no value skips the entry, and
    // a value is the path below the destination. The entry's own name is not used as a path.
    auto member = bundle_member_for_entry(bundle, name);
    if (!member) return std::unexpected(member.error());
    if (!*member) continue;  // a folder entry
    const fs::path target = destination / **member;
    const fs::path temporary = extracting_member_path(target, platform::Uuid::random_v4());
    if (auto copied = copy_entry(archive->get(), index, temporary); !copied) return copied;
    // The rename follows a complete copy, so the target name never shows a half-written member. A
    // file already there is replaced.
    fs::rename(temporary, target, error);
    if (error) return std::unexpected(os_error(error, temporary));
  }
  return {};
}

// This and the two functions below only fix the bundle kind, which bundle_member_for_entry uses to
// decide what each entry becomes.
std::expected<void, MlError> extract_raw_nind_bundle(const fs::path& archive, const fs::path& destination) {
  return extract_model_bundle(ModelBundle::RawNind, archive, destination);
}

std::expected<void, MlError> extract_realplksr_bundle(const fs::path& archive, const fs::path& destination) {
  return extract_model_bundle(ModelBundle::RealPlksr, archive, destination);
}

std::expected<void, MlError> extract_sam_bundle(const fs::path& archive, const fs::path& destination) {
  return extract_model_bundle(ModelBundle::Sam, archive, destination);
}

}  // namespace ambrisa::ml
