/*
 * Walks a local folder tree and lists the media files to ingest, leaving out dot-names, links and
 * whatever the root's .ambrisaignore excludes. discover_local_files checks the root, loads the
 * rules once and then goes through the tree with its own stack instead of recursion, asking
 * is_ignored_path and is_supported_media_file about the entries. A folder it cannot list or a
 * fault in the rules ends the whole discovery with an IngestError, so the caller does not get a
 * partial list. The canceled flag is read at the start and again for entries that pass the name
 * and ignore filters.
 */
#include "ambrisa/tessit/discovery.hpp"

#include "ambrisa/platform/environment.hpp"
#include "ambrisa/platform/folder_listing.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <fstream>
#include <sstream>
#include <system_error>

namespace ambrisa::tessit {
namespace fs = std::filesystem;
namespace {

constexpr std::uintmax_t kMaxIgnoreFileBytes = 65536;
constexpr std::size_t kMaxIgnoreRules = 256;

// Lower case only, since the lookup lowers just the file's extension. The size must equal the
// number of entries: a larger one would add empty strings, and a name ending in a dot, whose
// extension is empty, would then match.
constexpr std::array<std::string_view, 56> kCataloguedExtensions = {
    "3fr", "3g2",  "3gp",  "aae",  "arw", "avi", "avif", "bmp",  "cr2", "cr3",  "crw", "dcr", "dng", "erf",
    "fff", "gif",  "heic", "heif", "iiq", "jpe", "jpeg", "jpg",  "jxl", "k25",  "kdc", "m2ts", "m4v", "mef",
    "mkv", "mos",  "mov",  "mp4",  "mpeg", "mpg", "mrw", "mts",  "nef", "nrw",  "orf", "pef", "png", "psd",
    "raf", "raw",  "rw2",  "rwl",  "sr2",  "srf", "srw", "tif",  "tiff", "webm", "webp", "wmv", "x3f", "xmp",
};

std::string lower_ascii(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

std::string trim(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n\v\f");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n\v\f");
  return std::string(text.substr(first, last - first + 1));
}

// Looks at whole segments between slashes, so "a/../b" is found and "a..b" is not.
bool has_dotdot_segment(std::string_view pattern) {
  std::size_t start = 0;
  while (start <= pattern.size()) {
    const auto end = std::min(pattern.find('/', start), pattern.size());
    if (pattern.substr(start, end - start) == "..") return true;
    start = end + 1;
  }
  return false;
}

// The root-relative path with "/" separators; the full path when the entry
// does not lie below the root.
std::string relative_text(const fs::path& root, const fs::path& entry) {
  std::error_code ec;
  fs::path relative = entry.lexically_relative(root);
  if (relative.empty() || *relative.begin() == "..") return entry.generic_string();
  return relative.generic_string();
}

// Dot-names are this platform's hidden entries; metadata that cannot be read keeps the entry visible.
bool is_visible(const fs::path& entry, int depth) {
  if (depth == 0) return true;
  const std::string name = entry.filename().string();
  if (platform::is_valid_utf8(name) && name.starts_with('.')) return false;
  return true;
}

}  // namespace

std::string IngestError::message() const {
  switch (kind) {
    case Kind::Io:
    case Kind::Walk: return detail;
    case Kind::RootNotDirectory: return "selected ingest root is not a directory: " + detail;
    case Kind::Canceled: return "ingest discovery was canceled";
  }
  return detail;
}

std::expected<IgnoreRules, std::string> load_ignore_rules(const fs::path& root) {
  const fs::path file = root / ".ambrisaignore";
  std::error_code ec;
  // symlink_status does not follow links, so a linked rules file is seen as a link and refused
  // below; a missing file means no rules.
  const auto status = fs::symlink_status(file, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return IgnoreRules{};
    return std::unexpected(ec.message());
  }
  if (status.type() == fs::file_type::not_found) return IgnoreRules{};
  if (fs::is_symlink(status) || fs::is_directory(status)) return std::unexpected(std::string("invalid .ambrisaignore file"));
  const auto size = fs::file_size(file, ec);
  if (ec) return std::unexpected(ec.message());
  if (size > kMaxIgnoreFileBytes) return std::unexpected(std::string("invalid .ambrisaignore file"));

  std::ifstream in(file, std::ios::binary);
  if (!in) return std::unexpected("cannot read " + file.string());
  std::ostringstream buffer;
  buffer << in.rdbuf();
  const std::string text = buffer.str();
  if (!platform::is_valid_utf8(text)) return std::unexpected(std::string("stream did not contain valid UTF-8"));

  IgnoreRules rules;
  std::size_t start = 0;
  while (start <= text.size()) {
    const auto end = std::min(text.find('\n', start), text.size());
    const std::string line = trim(std::string_view(text).substr(start, end - start));
    start = end + 1;
    if (line.empty() || line.starts_with('#')) continue;
    if (rules.rules.size() >= kMaxIgnoreRules) return std::unexpected(std::string("too many .ambrisaignore rules"));
    std::string pattern = line;
    // The "!" is taken off first, so that the checks below see the bare pattern: "!/a" is refused
    // like "/a", and "!" alone is refused as empty.
    const bool negated = pattern.starts_with('!');
    if (negated) pattern.erase(0, 1);
    if (pattern.empty() || pattern.starts_with('/') || has_dotdot_segment(pattern)) {
      return std::unexpected(std::string("invalid .ambrisaignore pattern"));
    }
    if (pattern.ends_with('/')) pattern += "**";
    auto glob = Glob::compile(pattern);
    if (!glob) return std::unexpected(glob.error());
    rules.rules.push_back({std::move(*glob), negated});
    rules.has_negation = rules.has_negation || negated;
    if (end == text.size()) break;
  }
  return rules;
}

// Expects "/" between components, as relative_text gives it. The last matching rule decides, so
// with "*.png" followed by "!keep.png" the path keep.png stays. Such a rule can also bring back
// the recycle folders, which only start out ignored, but not the two .ambrisa- folders, which
// return at once at any depth.
bool is_ignored_path(const IgnoreRules& rules, std::string_view relative_path) {
  bool ignored = false;
  std::size_t start = 0;
  while (start <= relative_path.size()) {
    const auto end = std::min(relative_path.find('/', start), relative_path.size());
    const std::string component = lower_ascii(relative_path.substr(start, end - start));
    if (component == ".ambrisa-library" || component == ".ambrisa-trash") return true;
    if (component == "$recycle.bin" || component == "#recycle" || component == "@eadir") ignored = true;
    start = end + 1;
  }
  for (const auto& rule : rules.rules) {
    if (rule.glob.matches(relative_path)) ignored = !rule.negated;
  }
  return ignored;
}

bool is_supported_media_file(const fs::path& path) {
  const std::string name = path.filename().string();
  const auto dot = name.rfind('.');
  // A leading dot starts no extension, so ".jpg" is no media file, while "a.JPG" is one.
  if (dot == std::string::npos || dot == 0) return false;
  const std::string_view extension = std::string_view(name).substr(dot + 1);
  if (!platform::is_valid_utf8(extension)) return false;
  const std::string lowered = lower_ascii(extension);
  return std::find(kCataloguedExtensions.begin(), kCataloguedExtensions.end(), lowered) != kCataloguedExtensions.end();
}

std::expected<std::vector<DiscoveredFile>, IngestError> discover_local_files(const fs::path& root,
                                                                             const std::atomic<bool>& canceled) {
  using Kind = IngestError::Kind;
  if (canceled.load()) return std::unexpected(IngestError{Kind::Canceled, {}});
  std::error_code ec;
  // Follows links, so the root itself may be a link to a folder, unlike the entries below it.
  const auto root_status = fs::status(root, ec);
  if (ec) return std::unexpected(IngestError{Kind::Io, ec.message()});
  if (!fs::is_directory(root_status)) return std::unexpected(IngestError{Kind::RootNotDirectory, root.string()});
  { fs::directory_iterator probe(root, ec); }
  // The iterator above only tests whether the root can be opened, so that this failure is reported
  // as Io and not as Walk.
  if (ec) return std::unexpected(IngestError{Kind::Io, ec.message()});
  auto rules = load_ignore_rules(root);
  if (!rules) return std::unexpected(IngestError{Kind::Io, rules.error()});

  // Depth first. Each folder is read whole and closed before its children
  // are walked, so one directory handle is open at a time. The listing reads
  // each entry's status once, relative to its open folder.
  struct Level {
    fs::path folder;
    std::vector<platform::FolderEntry> entries;
    std::size_t next = 0;
    int depth = 0;
  };
  const auto walk_error = [](const fs::path& path, const std::error_code& error) {
    return IngestError{Kind::Walk, "IO error for operation on " + path.string() + ": " + error.message()};
  };
  std::vector<DiscoveredFile> found;
  std::vector<Level> stack;
  auto read_folder = [&](const fs::path& folder, int depth) -> std::expected<void, IngestError> {
    auto listed = platform::list_folder(folder);
    if (!listed) return std::unexpected(walk_error(folder, listed.error()));
    stack.push_back(Level{folder, std::move(*listed), 0, depth});
    return {};
  };
  if (auto opened = read_folder(root, 1); !opened) return std::unexpected(opened.error());

  while (!stack.empty()) {
    Level& level = stack.back();
    if (level.next == level.entries.size()) {
      stack.pop_back();
      continue;
    }
    // next moves on before the entry is handled, so each continue below goes on to the following
    // entry.
    const platform::FolderEntry& entry = level.entries[level.next++];
    const fs::path path = level.folder / entry.name;
    const int depth = level.depth;
    // An entry whose status could not be read counts as neither link nor folder, and is judged as
    // a file until entry.error is tested further down.
    const bool is_link = !entry.error && entry.kind == platform::EntryKind::Symlink;
    const bool is_dir = !entry.error && entry.kind == platform::EntryKind::Directory;
    if (!is_visible(path, depth)) continue;
    const std::string relative = relative_text(root, path);
    // With a negated rule present an ignored folder is still entered, because a "!" rule may keep
    // something inside it; its files are then tested one by one. Without one, the whole folder is
    // cut off here.
    if (!(is_dir && rules->has_negation) && is_ignored_path(*rules, relative)) continue;

    if (canceled.load()) return std::unexpected(IngestError{Kind::Canceled, {}});
    if (is_dir) {
      // read_folder pushes onto stack, which may move its elements and leave level dangling, so
      // nothing may use level after this call.
      if (auto opened = read_folder(path, depth + 1); !opened) return std::unexpected(opened.error());
      continue;
    }
    // Comes before the error test, so an unreadable entry with an unsupported extension does not
    // fail the walk.
    if (entry.name == ".ambrisa-trash" || is_link || !is_supported_media_file(path)) continue;
    // A file's status could not be read, or it is no regular file (a pipe,
    // a device): its size cannot be taken, which fails the walk.
    if (entry.error) return std::unexpected(walk_error(path, entry.error));
    if (entry.kind != platform::EntryKind::Regular) {
      return std::unexpected(walk_error(path, std::make_error_code(std::errc::not_supported)));
    }
    found.push_back({path, entry.size, entry.modified});
  }
  return found;
}

}  // namespace ambrisa::tessit
