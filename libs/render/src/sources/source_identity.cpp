/*
 * Decides whether the files behind an edit are still the ones it was saved with, and writes
 * stamps, keys and errors as structured text. Stamps come from file metadata alone, while
 * verify_source_snapshot compares content hashes. Those hashes go through a process-wide memory
 * guarded by a mutex, which reads a file again only when its metadata has changed. The text forms
 * build on one another down to quoted_text, which escapes what would be unreadable.
 */
#include "ambrisa/render/source_identity.hpp"

#include <sys/stat.h>

#include <cstdio>
#include <map>
#include <mutex>

#include "ambrisa/platform/sha256.hpp"
#include "ambrisa/platform/utf8.hpp"

namespace ambrisa::render {

namespace {

// 1601-01-01 to 1970-01-01 in 100-nanosecond intervals.
constexpr std::uint64_t file_time_epoch_offset = 116'444'736'000'000'000ull;

std::string hex_escape(std::uint32_t code) {
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "\\u{%x}", code);
  return buffer;
}

// An absent value and a zero stay distinct: None against Some(0).
std::string optional_digits(const std::optional<std::uint64_t>& value, bool system_time) {
  if (!value) return "None";
  if (system_time) return "Some(SystemTime { intervals: " + std::to_string(*value) + " })";
  return "Some(" + std::to_string(*value) + ")";
}

std::string blob_text(const std::string& blob) { return "BlobHash(" + quoted_text(blob) + ")"; }

// What a file looked like when it was hashed. The hash counts as current only while all the other
// fields match: the inode reveals a file swapped in by a rename, and the change time reveals an
// edit after which the modification time was set back.
struct HashMemory {
  dev_t device;
  ino_t inode;
  off_t length;
  timespec modified;
  timespec changed;
  std::string hash;
};

// Compares nanoseconds too, so two writes within the same second can be told apart.
bool same_time(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

}  // namespace

// Never reports an error: if the file cannot be examined, the stamp holds the path with both
// values empty. The content is not read.
SourceFileStamp source_file_stamp(const std::filesystem::path& path) {
  SourceFileStamp stamp{path, std::nullopt, std::nullopt};
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return stamp;
  stamp.byte_length = static_cast<std::uint64_t>(info.st_size);
  // A time before 1970 leaves `modified` empty, since a negative count would wrap in the unsigned
  // cast.
  if (info.st_mtim.tv_sec >= 0) {
    // Counts 100-nanosecond steps since 1601 and drops any finer remainder. One second and 500 ns
    // after 1970 adds 10,000,000 + 5, giving 116,444,736,010,000,005.
    stamp.modified = file_time_epoch_offset + static_cast<std::uint64_t>(info.st_mtim.tv_sec) * 10'000'000ull +
                     static_cast<std::uint64_t>(info.st_mtim.tv_nsec) / 100;
  }
  return stamp;
}

SourceValidationKey source_validation_key(const editing::SourceSnapshot& source) {
  SourceValidationKey key;
  key.source_blob = source.source_blob;
  key.source = source_file_stamp(source.path.text);
  key.proxy_blob = source.proxy_blob;
  // No recorded proxy path leaves `proxy` empty, whereas a recorded path whose file is gone gives
  // a stamp with empty values. The two cases therefore yield different keys.
  if (source.proxy_path) key.proxy = source_file_stamp(source.proxy_path->text);
  return key;
}

// Wraps the text in double quotes and escapes quotes, backslashes, control characters and
// invisible characters. Other characters keep their original bytes, so an accented letter stays
// readable.
std::string quoted_text(std::string_view text) {
  std::string out = "\"";
  for (std::size_t at = 0; at < text.size();) {
    auto point = platform::decode_utf8(text, at);
    if (!point) {
      // An invalid byte is escaped by itself and the scan resumes at the next byte, so one bad
      // byte does not swallow valid text after it. The cast matters where char is signed: 0xFF
      // would otherwise print as ffffffff instead of ff.
      out += hex_escape(static_cast<unsigned char>(text[at]));
      ++at;
      continue;
    }
    const std::uint32_t code = point->value;
    const std::size_t length = point->length;
    switch (code) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      case 0: out += "\\0"; break;
      default:
        // Besides control codes this covers the soft hyphen, zero-width and direction marks, the
        // line and paragraph separators and the byte order mark, none of which would be visible in
        // the output.
        if (code < 0x20 || (code >= 0x7F && code < 0xA0) || code == 0xAD || (code >= 0x200B && code <= 0x200F) ||
            code == 0x2028 || code == 0x2029 || code == 0xFEFF) {
          out += hex_escape(code);
        } else {
          out.append(text.substr(at, length));
        }
    }
    at += length;
  }
  out += '"';
  return out;
}

// A missing a.dng gives: SourceFileStamp { path: "a.dng", byte_length: None, modified: None }.
std::string source_file_stamp_text(const SourceFileStamp& stamp) {
  return "SourceFileStamp { path: " + quoted_text(stamp.path.native()) +
         ", byte_length: " + optional_digits(stamp.byte_length, false) +
         ", modified: " + optional_digits(stamp.modified, true) + " }";
}

std::string source_validation_key_text(const SourceValidationKey& key) {
  std::string text = "SourceValidationKey { source_blob: " + blob_text(key.source_blob) +
                     ", source: " + source_file_stamp_text(key.source) + ", proxy_blob: ";
  text += key.proxy_blob ? "Some(" + blob_text(*key.proxy_blob) + ")" : std::string("None");
  text += ", proxy: ";
  text += key.proxy ? "Some(" + source_file_stamp_text(*key.proxy) + ")" : std::string("None");
  return text + " }";
}

std::string rapid_error_text_form(const RapidError& error) {
  // Indexed by the numeric value of the kind, so the order must match RapidErrorKind. A kind
  // inserted in the middle without a name here would shift every later name, and one added at the
  // end would read past the array.
  static constexpr const char* names[] = {
      "SourceUnavailable",     "InvalidDocument",        "InvalidBuild",
      "InvalidParameter",      "InvalidCurve",           "InvalidMask",
      "InvalidPreviewRequest", "PreviewResourceBudgetExceeded", "Preview",
      "InvalidWorkerCapacity", "WorkerRuntimeUnavailable", "WorkerQueueClosed",
      "WorkerResponseDropped", "PreviewSuperseded",      "Cancelled",
      "StaleRevision",         "InvalidPath",            "Serialization",
      "Io",                    "HashEncoding"};
  std::string name = names[static_cast<std::size_t>(error.kind)];
  // The kind decides which payload is printed: `text` for four of them, `first` and `second` for
  // two, nothing for the rest. A StaleRevision with 3 and 5 becomes StaleRevision { expected: 3,
  // actual: 5 }.
  switch (error.kind) {
    case RapidErrorKind::Preview:
    case RapidErrorKind::InvalidPath:
    case RapidErrorKind::Serialization:
    case RapidErrorKind::Io: return name + "(" + quoted_text(error.text) + ")";
    case RapidErrorKind::PreviewResourceBudgetExceeded:
      return name + " { estimated_bytes: " + std::to_string(error.first) +
             ", max_bytes: " + std::to_string(error.second) + " }";
    case RapidErrorKind::StaleRevision:
      return name + " { expected: " + std::to_string(error.first) + ", actual: " + std::to_string(error.second) +
             " }";
    default: return name;
  }
}

// Hashes a file, or returns the remembered hash if its metadata has not changed. The memory lives
// as long as the process and holds one entry per path asked for, with no eviction.
std::expected<std::string, std::string> cached_file_blob_hash(const std::filesystem::path& path) {
  static std::mutex mutex;
  static std::map<std::filesystem::path, HashMemory> memory;
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) {
    return std::unexpected("cannot read " + path.string() + ": " + std::error_code(errno, std::generic_category()).message());
  }
  {
    std::lock_guard lock(mutex);
    if (auto found = memory.find(path); found != memory.end()) {
      const HashMemory& known = found->second;
      if (known.device == info.st_dev && known.inode == info.st_ino && known.length == info.st_size &&
          same_time(known.modified, info.st_mtim) && same_time(known.changed, info.st_ctim)) {
        // The string is copied while the lock is still held, so another thread replacing the entry
        // cannot disturb it.
        return known.hash;
      }
    }
  }
  // Runs without the lock, so a long read does not hold up other files; two threads may then hash
  // the same file and the later one's entry stays. The metadata was taken before reading, so a
  // change during the read will not match next time and causes a new hash.
  auto digest = platform::sha256_file(path);
  if (!digest) return std::unexpected("cannot read " + path.string() + ": " + digest.error().message());
  std::lock_guard lock(mutex);
  memory.insert_or_assign(path, HashMemory{info.st_dev, info.st_ino, info.st_size, info.st_mtim, info.st_ctim,
                                           digest->sha256});
  return digest->sha256;
}

// The error_code form does not throw. A directory, or a path that cannot be examined, counts as no
// file.
bool is_existing_file(const std::filesystem::path& path) {
  std::error_code error;
  return std::filesystem::is_regular_file(path, error);
}

// The original file decides whenever it exists: if its hash differs, the check fails even when the
// proxy would match. The proxy is consulted only when there is no regular file at the original
// path. The size checks come first because they need no disk access.
std::expected<void, std::string> verify_source_snapshot(const editing::ZevirEditDocument& document) {
  const auto& source = document.source;
  if (source.width == 0 || source.height == 0) return std::unexpected("the source size is zero");
  if (source.resource_dimensions &&
      (source.resource_dimensions->first == 0 || source.resource_dimensions->second == 0)) {
    return std::unexpected("the stored resource size is zero");
  }
  std::filesystem::path original = source.path.text;
  if (is_existing_file(original)) {
    auto hash = cached_file_blob_hash(original);
    if (!hash) return std::unexpected(hash.error());
    if (*hash != source.source_blob) return std::unexpected("the source file changed since the edit was saved");
    return {};
  }
  // A proxy is usable only with both its path and the hash to compare it with. If its file is gone
  // too, the hashing below reports that it cannot be read.
  if (!source.proxy_path || !source.proxy_blob) return std::unexpected("the source file is missing");
  auto hash = cached_file_blob_hash(source.proxy_path->text);
  if (!hash) return std::unexpected(hash.error());
  if (*hash != *source.proxy_blob) return std::unexpected("the smart preview changed since the edit was saved");
  return {};
}

}  // namespace ambrisa::render
