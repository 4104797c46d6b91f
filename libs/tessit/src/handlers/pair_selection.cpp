/*
 * Finds files that belong together: a still with its movie as a live photo, and a JPEG or HEIC
 * image with its RAW file. One function is a cheap filter on discovered files that looks only at
 * extensions within a folder; the other decides the actual pairs from probed evidence and returns
 * them as indices into its input. Evidence inside the files goes before names: a shared content
 * identifier makes live pairs, a RawFileName makes RAW pairs, and equal stems are only a fallback.
 * Wherever more than one partner would fit, no pair is made.
 */
#include "ambrisa/tessit/handlers/pair_selection.hpp"

#include <map>
#include <set>
#include <unordered_map>

#include "ambrisa/platform/utf8.hpp"

#include "path_names.hpp"

namespace ambrisa::tessit::handlers {

namespace {

using namespace path_names;
using media::MediaKind;

std::string trimmed(std::string_view text) { return std::string(platform::trim_unicode_whitespace(text)); }

// Parent folder with "\" as "/" and ASCII lower-cased, "/", then the trimmed
// lower-cased stem; none when the stem is empty.
std::optional<std::string> pair_stem_key(std::string_view relative_path) {
  const auto parts = split(relative_path);
  const auto stem = platform::trim_unicode_whitespace(parts.stem);
  // A stem that is blank after trimming, or not valid UTF-8, gives no key, so such a file takes no
  // part in stem matching. For comparison, "Album/IMG_1.JPG" and "album/img_1.cr2" both give
  // "album/img_1".
  if (stem.empty() || !platform::is_valid_utf8(stem)) return std::nullopt;
  std::string parent = lowered(parts.parent);
  for (auto& c : parent) {
    if (c == '\\') c = '/';
  }
  return parent + "/" + lowered(stem);
}

bool is_jpeg_or_heic_mime(const std::optional<std::string>& mime) {
  return mime && (*mime == "image/jpeg" || *mime == "image/heic");
}

}  // namespace

// The result lists live pairs first, then pairs by RawFileName, then pairs by stem. In each pair
// the first index is the primary (the still or the image) and the second its companion, so the
// indices hold only as long as the entries keep their order.
std::vector<SelectedMediaPair> select_media_pair_candidates(const std::vector<PairSelectionEntry>& entries,
                                                            bool group_raw_jpeg_pairs) {
  std::vector<SelectedMediaPair> pairs;

  // Live photos: one still and one movie per shared identifier.
  std::map<std::string, std::vector<std::size_t>> by_identifier;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const auto& evidence = entries[i].evidence;
    std::optional<std::string> identifier;
    if (evidence.kind == MediaKind::Image) identifier = evidence.image_content_identifier;
    if (evidence.kind == MediaKind::Video) identifier = evidence.video_content_identifier;
    // Entries of other kinds never get an identifier and drop out here. A blank identifier is
    // dropped just below, as otherwise unrelated files would all fall into one group.
    if (!identifier) continue;
    auto key = trimmed(*identifier);
    if (key.empty()) continue;
    by_identifier[key].push_back(i);
  }
  for (const auto& [identifier, members] : by_identifier) {
    std::vector<std::size_t> stills, movies;
    for (auto i : members) {
      const auto parts = split(entries[i].relative_path);
      // Members with other extensions are ignored rather than counted, so a PNG with the same
      // identifier does not spoil an otherwise clear pair.
      if (entries[i].evidence.kind == MediaKind::Image && extension_in(parts, kLiveStillExtensions)) stills.push_back(i);
      if (entries[i].evidence.kind == MediaKind::Video && extension_in(parts, {"mov"})) movies.push_back(i);
    }
    // Two copies of the still under one identifier, say a JPG and a HEIC, leave the primary
    // undecided, so the whole group goes unpaired.
    if (stills.size() != 1 || movies.size() != 1) continue;
    const auto& still = entries[stills[0]];
    const auto& movie = entries[movies[0]];
    pairs.push_back(SelectedMediaPair{stills[0], movies[0], "live_zevir",
                                      nlohmann::json{{"appleTiming", media::live_zevir_timing_json(
                                                                         movie.evidence.live_zevir_timing)},
                                                     {"companionBlobSha256", movie.blob_hash},
                                                     {"identifier", identifier},
                                                     {"method", "content_identifier"},
                                                     {"primaryBlobSha256", still.blob_hash}}});
  }
  if (!group_raw_jpeg_pairs) return pairs;

  // RAW+JPEG by the RawFileName the image names.
  std::set<std::string> claimed_stems;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const auto& entry = entries[i];
    if (entry.evidence.kind != MediaKind::Image || !is_jpeg_or_heic_mime(entry.mime_type) ||
        !entry.evidence.raw_file_name) {
      continue;
    }
    // The stem is claimed before the name is checked or looked up. An image that names a RAW file
    // which is not there therefore also keeps its stem out of the fallback below.
    if (auto key = pair_stem_key(entry.relative_path)) claimed_stems.insert(*key);
    const auto& raw_name = *entry.evidence.raw_file_name;
    if (!is_bare_file_name(raw_name)) continue;
    const auto slash = entry.relative_path.rfind('/');
    // The RAW file is looked for in the image's own folder: "a/IMG_1.JPG" naming "IMG_1.CR2"
    // expects "a/IMG_1.CR2". An image without a folder expects the bare name.
    const std::string expected =
        slash == std::string::npos ? raw_name : entry.relative_path.substr(0, slash + 1) + raw_name;
    std::optional<std::size_t> match;
    bool ambiguous = false;
    for (std::size_t j = 0; j < entries.size(); ++j) {
      if (entries[j].evidence.kind != MediaKind::RawImage || !iequal(entries[j].relative_path, expected)) continue;
      // The comparison ignores ASCII case, so "IMG_1.CR2" and "img_1.cr2" in one folder both fit.
      // The flag then discards the match, whichever came last.
      if (match) ambiguous = true;
      match = j;
    }
    if (!match || ambiguous) continue;
    pairs.push_back(SelectedMediaPair{i, *match, "raw_jpeg",
                                      nlohmann::json{{"companionBlobSha256", entries[*match].blob_hash},
                                                     {"method", "raw_file_name"},
                                                     {"primaryBlobSha256", entry.blob_hash},
                                                     {"rawFileName", raw_name}}});
  }

  // RAW+JPEG by folder and stem.
  struct Sides {
    std::vector<std::size_t> images, raws;
  };
  std::map<std::string, Sides> by_stem;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const auto& entry = entries[i];
    auto key = pair_stem_key(entry.relative_path);
    if (!key) continue;
    if (entry.evidence.kind == MediaKind::RawImage) by_stem[*key].raws.push_back(i);
    // Images that carry a RawFileName stay out, since the pass above has already decided about
    // them.
    if (entry.evidence.kind == MediaKind::Image && !entry.evidence.raw_file_name &&
        is_jpeg_or_heic_mime(entry.mime_type)) {
      by_stem[*key].images.push_back(i);
    }
  }
  for (const auto& [key, sides] : by_stem) {
    // Needs exactly one image and one RAW file per key. IMG_1.JPG beside IMG_1.CR2 is paired; add
    // IMG_1.DNG and none of the three is.
    if (claimed_stems.contains(key) || sides.images.size() != 1 || sides.raws.size() != 1) continue;
    pairs.push_back(SelectedMediaPair{sides.images[0], sides.raws[0], "raw_jpeg",
                                      nlohmann::json{{"companionBlobSha256", entries[sides.raws[0]].blob_hash},
                                                     {"method", "same_stem_fallback"},
                                                     {"primaryBlobSha256", entries[sides.images[0]].blob_hash}}});
  }
  return pairs;
}

// Works in two passes: the first notes what each file is and what its folder contains, the second
// keeps files whose folder also holds a possible counterpart. Stems are not compared, so "a.jpg"
// and "b.cr2" in one folder are both kept, while a folder with nothing but movies keeps none.
std::vector<DiscoveredFile> select_pair_candidate_files(const std::vector<DiscoveredFile>& files) {
  struct Flags {
    bool still = false, jpeg_heic = false, raw = false, movie = false;
  };
  struct FileFlags {
    Flags own;
    std::string folder;
  };
  std::unordered_map<std::string, Flags> folders;
  std::vector<FileFlags> flags;
  flags.reserve(files.size());
  for (const auto& file : files) {
    const auto name = file.path.filename().string();
    const auto parts = split(name);
    FileFlags item{{}, file.path.parent_path().string()};
    if (parts.extension && platform::is_valid_utf8(*parts.extension)) {
      item.own.still = extension_in(parts, kStillExtensions);
      item.own.jpeg_heic = extension_in(parts, kJpegHeicExtensions);
      item.own.raw = is_raw_extension(parts) && parts.extension->size() == 3;
      item.own.movie = extension_in(parts, {"mov"});
    }
    auto& folder = folders[item.folder];
    folder.still |= item.own.still;
    folder.jpeg_heic |= item.own.jpeg_heic;
    folder.raw |= item.own.raw;
    folder.movie |= item.own.movie;
    // One item is added per file, even without an extension, so that flags[i] in the second pass
    // describes files[i].
    flags.push_back(std::move(item));
  }
  std::vector<DiscoveredFile> kept;
  for (std::size_t i = 0; i < files.size(); ++i) {
    const auto& own = flags[i].own;
    const auto& folder = folders[flags[i].folder];
    // The file itself must be one of the two sides. A PNG in a folder with RAW and JPEG files is
    // not kept.
    const bool raw_pair = folder.raw && folder.jpeg_heic && (own.jpeg_heic || own.raw);
    const bool live_pair = folder.still && folder.movie && (own.still || own.movie);
    if (raw_pair || live_pair) kept.push_back(files[i]);
  }
  return kept;
}

}  // namespace ambrisa::tessit::handlers
