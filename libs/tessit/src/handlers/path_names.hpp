#pragma once

// Name rules of library-relative paths ("/"-joined) that the pairing, the
// sidecar matching and the grouping share. Comparisons ignore ASCII case.

#include <array>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

namespace ambrisa::tessit::handlers::path_names {

inline char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

inline std::string lowered(std::string_view text) {
  std::string out(text);
  for (auto& c : out) c = lower(c);
  return out;
}

inline bool iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

struct PathParts {
  std::string_view parent;
  std::string_view name;
  std::string_view stem;
  std::optional<std::string_view> extension;
};

// The last component's extension is the text after its last "."; a name
// without one, or with only a leading one, has none.
inline PathParts split(std::string_view path) {
  PathParts parts;
  const auto slash = path.rfind('/');
  parts.parent = slash == std::string_view::npos ? std::string_view{} : path.substr(0, slash);
  parts.name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const auto dot = parts.name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) {
    parts.stem = parts.name;
  } else {
    parts.stem = parts.name.substr(0, dot);
    parts.extension = parts.name.substr(dot + 1);
  }
  return parts;
}

template <class Names = std::initializer_list<std::string_view>>
bool extension_in(const PathParts& parts, const Names& allowed) {
  if (!parts.extension) return false;
  const auto ext = lowered(*parts.extension);
  for (std::string_view a : allowed) {
    if (ext == a) return true;
  }
  return false;
}

inline constexpr std::array<std::string_view, 28> kRawExtensions = {
    "3fr", "arw", "crw", "cr2", "cr3", "dcr", "dng", "erf", "fff", "iiq", "k25", "kdc", "mdc", "mef",
    "mos", "mrw", "nef", "nrw", "orf", "pef", "raf", "raw", "rw2", "rwl", "sr2", "srf", "srw", "x3f"};

inline bool is_raw_extension(const PathParts& parts) {
  if (!parts.extension) return false;
  const auto ext = lowered(*parts.extension);
  for (auto a : kRawExtensions) {
    if (ext == a) return true;
  }
  return false;
}

inline constexpr std::array<std::string_view, 6> kStillExtensions = {"jpeg", "heic", "heif", "avif", "jpg", "jpe"};
inline constexpr std::array<std::string_view, 5> kLiveStillExtensions = {"jpg", "jpe", "jpeg", "heic", "heif"};
inline constexpr std::array<std::string_view, 4> kJpegHeicExtensions = {"jpeg", "heic", "jpg", "jpe"};

// A RawFileName that names a file beside its image: no folder, no drive.
inline bool is_bare_file_name(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  if (name.find('/') != std::string_view::npos || name.find('\\') != std::string_view::npos) return false;
  return !(name.size() >= 2 && name[1] == ':');
}

}  // namespace ambrisa::tessit::handlers::path_names
