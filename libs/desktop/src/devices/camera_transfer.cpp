// Pictures copied from a portable device into files: complete or not at all,
// never over an existing file, with their content hash.
#include <fcntl.h>
#include <linux/fs.h>
#include <locale.h>
#include <stdio.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <wctype.h>

#include <array>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>

#include "ambrisa/desktop/devices/camera_devices.hpp"
#include "ambrisa/platform/sha256.hpp"
#include "ambrisa/platform/utf8.hpp"
#include "ambrisa/platform/uuid.hpp"

namespace ambrisa::desktop::devices {
namespace {

namespace fs = std::filesystem;

// Only meant for ASCII names such as extensions and GUIDs. The cast to unsigned char matters
// because std::tolower is undefined for negative values, which bytes above 0x7f give where char is
// signed.
std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string os_error(int code) { return std::error_code(code, std::generic_category()).message(); }

// Letters and digits of any script, as the C.UTF-8 classification has them.
bool letter_or_digit(char32_t code_point) {
  // Created once on the first call and kept for the rest of the process. If newlocale returns
  // null, only ASCII letters and digits are accepted.
  static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  if (code_point < 0x80) return std::isalnum(static_cast<int>(code_point)) != 0;
  return utf8 != static_cast<locale_t>(nullptr) && iswalnum_l(static_cast<wint_t>(code_point), utf8) != 0;
}

// Moves `from` to `to`, failing when `to` exists.
std::expected<void, std::string> publish_without_replacing(const fs::path& from, const fs::path& to) {
  // The kernel checks for `to` and renames in one step, so a file that appears there just before
  // the call makes it fail with EEXIST instead of being overwritten.
  if (::syscall(SYS_renameat2, AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  int code = errno;
  if (code == EINVAL || code == ENOSYS) {
    // A file system without the no-replace rename: a hard link is never made over a file either.
    if (::link(from.c_str(), to.c_str()) == 0) {
      ::unlink(from.c_str());
      return {};
    }
    // From here the message tells why the link failed, such as EEXIST for a taken name, and not
    // that the rename was unsupported.
    code = errno;
  }
  return std::unexpected("cannot publish camera capture without replacing an existing file: " + os_error(code));
}

// Deletes the staging file when the transfer ends, whatever the outcome.
struct StagingFile {
  fs::path path;
  // -1 means no open descriptor. The transfer sets it back to -1 after closing the file itself, so
  // the destructor does not close a reused number.
  int fd = -1;
  ~StagingFile() {
    if (fd >= 0) ::close(fd);
    ::unlink(path.c_str());
  }
};

}  // namespace

// Expects the extension without its dot, in either case: "JPG" matches, ".jpg" does not.
bool is_capture_image_extension(std::string_view extension) {
  // The array size must equal the number of entries. A larger one would leave empty strings at the
  // end, and an empty extension would then be accepted.
  static constexpr std::array<std::string_view, 31> kExtensions = {
      "jpeg", "tiff", "jpg", "png", "tif", "exr", "3fr", "arw", "cr2", "cr3", "crw", "dcr", "dng", "erf", "fff", "iiq",
      "kdc",  "mef",  "mos", "mrw", "nef", "nrw", "orf", "pef", "raf", "raw", "rw2", "rwl", "sr2", "srw", "x3f"};
  const std::string lower = lower_ascii(extension);
  for (std::string_view known : kExtensions) {
    if (known == lower) return true;
  }
  return false;
}

// GUIDs are compared in lower case, so the upper-case ones that libgphoto2 metadata carries match
// too. A missing or unlisted format gives nullopt.
std::optional<std::string> capture_extension_for_format(const std::optional<std::string>& format_guid) {
  if (!format_guid) return std::nullopt;
  // The object formats of still pictures: the PTP format code in front of the WPD format suffix.
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 3> kFormats = {{
      {"38010000-ae6c-4804-98ba-c57b46965fe7", "jpg"},
      {"380b0000-ae6c-4804-98ba-c57b46965fe7", "png"},
      {"380d0000-ae6c-4804-98ba-c57b46965fe7", "tiff"},
  }};
  const std::string lower = lower_ascii(*format_guid);
  for (const auto& [guid, extension] : kFormats) {
    if (guid == lower) return std::string(extension);
  }
  return std::nullopt;
}

// Only proposes a free name and creates nothing, so another writer can still take it before the
// transfer, which then fails instead of replacing. For example, prefix "--Trip 1/" with extension
// "JPG" loses the space and slash, then the leading dashes, and gives "Trip1-0001.jpg" in an empty
// folder.
std::expected<fs::path, std::string> next_capture_path(const fs::path& folder, std::string_view name_prefix,
                                                       std::string_view extension) {
  std::error_code error;
  if (!fs::is_directory(folder, error)) return std::unexpected("camera session folder is unavailable");
  if (!is_capture_image_extension(extension)) return std::unexpected("camera returned an unsupported image format");
  std::string stem;
  // Counts code points, not bytes. At four bytes each, 48 of them take at most 192 bytes before
  // the number and extension are added.
  std::size_t kept = 0;
  for (std::size_t at = 0; at < name_prefix.size() && kept < 48;) {
    auto point = platform::decode_utf8(name_prefix, at);
    // A byte that does not decode is skipped alone, so the valid text after it is still kept.
    if (!point) {
      ++at;
      continue;
    }
    if (letter_or_digit(point->value) || point->value == U'-' || point->value == U'_') {
      stem.append(name_prefix.substr(at, point->length));
      ++kept;
    }
    at += point->length;
  }
  const std::size_t first = stem.find_first_not_of("-_");
  // Dashes and underscores are trimmed from both ends only, and a prefix made of nothing else
  // becomes "capture".
  stem = first == std::string::npos ? std::string() : stem.substr(first, stem.find_last_not_of("-_") - first + 1);
  if (stem.empty()) stem = "capture";
  const std::string lower = lower_ascii(extension);
  for (unsigned number = 1; number <= 999'999; ++number) {
    char digits[16];
    // Four digits is a minimum width: 7 becomes "0007", while 10000 keeps its five digits.
    std::snprintf(digits, sizeof digits, "%04u", number);
    const fs::path candidate = folder / (stem + "-" + digits + "." + lower);
    // symlink_status does not follow links, so a dangling link also counts as a taken name.
    if (!fs::exists(fs::symlink_status(candidate, error))) return candidate;
  }
  return std::unexpected("camera session filename sequence is exhausted");
}

// Compacts the listing in place and keeps its order, dropping known ids and repeats. With before
// {a}, the listing a, b, b, c becomes b, c.
std::vector<std::string> new_object_ids(const std::set<std::string>& before, std::vector<std::string> listing) {
  std::set<std::string> seen;
  std::size_t kept = 0;
  for (std::size_t at = 0; at < listing.size(); ++at) {
    if (before.contains(listing[at]) || !seen.insert(listing[at]).second) continue;
    // The set holds its own copy of the id, so moving the string out is harmless. The test avoids
    // moving a string onto itself.
    if (kept != at) listing[kept] = std::move(listing[at]);
    ++kept;
  }
  listing.resize(kept);
  return listing;
}

// Writes to a staging file, syncs, closes and hashes it, and only then gives it the final name.
// Each early return after the staging file is set up lets StagingFile remove the partial data.
DeviceResult<CapturedFile> transfer_device_object(PortableDevices& devices, const std::string& device_id,
                                                  const std::string& object_id, const std::string& destination,
                                                  const std::function<bool()>& cancelled) {
  auto is_cancelled = [&] { return cancelled && cancelled(); };
  if (is_cancelled()) return std::unexpected("WPD transfer was cancelled");
  const fs::path target(destination);
  if (!target.is_absolute() || object_id.find_first_not_of(" \t\r\n\v\f") == std::string::npos) {
    return std::unexpected("WPD transfer destination must be absolute and object id must be non-empty");
  }
  std::error_code error;
  if (fs::exists(fs::symlink_status(target, error))) return std::unexpected("WPD transfer destination already exists");
  if (!target.has_parent_path()) return std::unexpected("WPD transfer destination has no parent folder");
  if (!target.has_filename()) return std::unexpected("WPD transfer destination has no file name");
  fs::create_directories(target.parent_path(), error);
  if (error) return std::unexpected(error.message());

  // Staging in the target's own folder keeps the final rename within one directory, and the random
  // UUID keeps parallel transfers to the same target apart.
  StagingFile staging{target.parent_path() /
                      ("." + target.filename().string() + "." + platform::Uuid::random_v4().to_string() + ".partial")};
  staging.fd = ::open(staging.path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (staging.fd < 0) return std::unexpected("cannot create camera staging file: " + os_error(errno));
  auto read = devices.read_object(device_id, object_id, [&](std::string_view chunk) -> DeviceResult<void> {
    if (is_cancelled()) return std::unexpected("WPD transfer was cancelled");
    // write may take only part of a chunk: if 40000 of 65536 bytes are written, the loop goes on
    // with the remaining 25536. An interrupted call is repeated with the same bytes.
    while (!chunk.empty()) {
      const ssize_t n = ::write(staging.fd, chunk.data(), chunk.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return std::unexpected(os_error(errno));
      chunk.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
  });
  if (!read) return std::unexpected(read.error());
  if (is_cancelled()) return std::unexpected("WPD transfer was cancelled");
  // The contents are flushed before the final name exists, so a disk error seen here stops the
  // publication.
  if (::fsync(staging.fd) != 0) return std::unexpected(os_error(errno));
  ::close(std::exchange(staging.fd, -1));
  auto digest = platform::sha256_file(staging.path);
  if (!digest) return std::unexpected(digest.error().message());
  if (auto published = publish_without_replacing(staging.path, target); !published) {
    return std::unexpected(published.error());
  }
  return CapturedFile{destination, digest->sha256};
}

}  // namespace ambrisa::desktop::devices
