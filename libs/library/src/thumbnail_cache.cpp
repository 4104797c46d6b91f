/*
 * Classifies a path as a finished thumbnail, a temporary file or something foreign, by its text
 * alone and without touching the disk.
 */
#include "ambrisa/library/thumbnail_cache.hpp"

#include "ambrisa/platform/environment.hpp"

#include <algorithm>
#include <array>
#include <string>
#include <vector>

namespace ambrisa::library {
namespace {

constexpr std::array<std::string_view, 6> kTierFileNames = {"tiny.jpg",  "grid.jpg",  "preview.jpg",
                                                           "tiny.webp", "grid.webp", "preview.webp"};

bool is_hex_hash(std::string_view text) {
  return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

}  // namespace

bool is_temporary_cache_name(std::string_view name) { return name.find(".tmp.") != std::string_view::npos; }

ThumbnailCacheEntryKind parse_thumbnail_cache_entry(const std::filesystem::path& path,
                                                    const std::filesystem::path& thumbnails_folder) {
  using Kind = ThumbnailCacheEntryKind;
  // The part of the path below the folder, compared component by component.
  auto p = path.begin();
  // Comparing whole components keeps "thumbnails2" from matching "thumbnails", as a string prefix
  // would. A trailing slash yields an empty component, which is skipped.
  for (const auto& component : thumbnails_folder) {
    if (component.empty()) continue;
    if (p == path.end() || *p != component) return Kind::NotCacheEntry;
    ++p;
  }
  std::vector<std::string> rest;
  for (; p != path.end(); ++p) {
    std::string component = p->string();
    if (component.empty()) continue;
    if (!platform::is_valid_utf8(component)) return Kind::NotCacheEntry;
    rest.push_back(std::move(component));
  }
  // Both "v3/ab/<hash>/grid.webp" and the same path without "v3" are accepted, so the optional
  // first part is dropped before the count.
  if (rest.size() == 4 && rest[0] == "v3") rest.erase(rest.begin());
  if (rest.size() != 3) return Kind::NotCacheEntry;
  const std::string& shard = rest[0];
  const std::string& hash = rest[1];
  const std::string& name = rest[2];
  // The shard must repeat the first two characters of the hash exactly, including their case. This
  // is tested before the file name, so a ".tmp." file in any other place is not reported as
  // temporary.
  if (!is_hex_hash(hash) || shard.size() != 2 || shard != hash.substr(0, 2)) return Kind::NotCacheEntry;
  if (is_temporary_cache_name(name)) return Kind::Temporary;
  if (std::find(kTierFileNames.begin(), kTierFileNames.end(), name) != kTierFileNames.end()) return Kind::Thumbnail;
  return Kind::NotCacheEntry;
}

}  // namespace ambrisa::library
