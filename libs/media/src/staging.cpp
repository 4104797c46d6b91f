/*
 * Copies sources on network storage into a local cache folder for processing, and hands other
 * sources back unchanged. A copy is written under a temporary name, compared with the source as it
 * was before and after copying, and renamed into place only if nothing changed. Acquiring also
 * writes a hidden marker beside the copy, which release_processing_source removes. While the
 * marker exists, select_staging_prune_candidate does not offer the copy for pruning.
 */
#include "ambrisa/media/staging.hpp"
#include "ambrisa/platform/utf8.hpp"

#include <system_error>

#include "ambrisa/media/error.hpp"
#include "ambrisa/platform/uuid.hpp"

namespace ambrisa::media {

namespace fs = std::filesystem;

namespace {


// The result keeps its dot, since it is appended directly to the staged name. An extension that is
// not valid UTF-8 is dropped.
std::string extension_text(const fs::path& source) {
  auto ext = source.extension().string();  // ".jpg", or "" for "clip" and "clip."
  if (ext.size() <= 1 || !platform::is_valid_utf8(ext)) return {};
  return ext;
}

// For "images/a.jpg" the marker is "images/.a.jpg.active". Staging, release and pruning all derive
// it here and must agree on the name. Names that are not valid UTF-8 share ".source.active" within
// their folder.
fs::path marker_path(const fs::path& path) {
  auto name = path.filename().string();
  if (name.empty() || !platform::is_valid_utf8(name)) name = "source";
  return path.parent_path() / ("." + name + ".active");
}

StagingError io(const std::error_code& ec, const std::string& what) { return StagingError{ec.message() + ": " + what}; }

// Size and modification time together serve to notice a source that changed while it was copied.
struct Stamp {
  std::uintmax_t size;
  fs::file_time_type modified;
};

std::expected<Stamp, std::error_code> stamp(const fs::path& path) {
  std::error_code ec;
  auto size = fs::file_size(path, ec);
  if (ec) return std::unexpected(ec);
  auto modified = fs::last_write_time(path, ec);
  if (ec) return std::unexpected(ec);
  return Stamp{size, modified};
}

// Compares whole path components, so "/c/staging-old" is not within "/c/staging", while a path
// equal to the root is. The test is on the text alone: ".." is folded and symlinks are not
// resolved.
bool lies_within(const fs::path& inner, const fs::path& root) {
  auto r = root.lexically_normal();
  auto i = inner.lexically_normal();
  auto ri = r.begin();
  auto ii = i.begin();
  for (; ri != r.end(); ++ri, ++ii) {
    if (ri->empty()) continue;
    if (ii == i.end() || *ii != *ri) return false;
  }
  return true;
}

}  // namespace

std::expected<fs::path, StagingError> stage_processing_source(const fs::path& source,
                                                             const std::optional<std::string>& staged_name,
                                                             const StagingOptions& options, StagingKind kind, bool mark) {
  // Without an is_network callback every source counts as local; it is returned as is, with no
  // copy and no marker.
  if (!options.is_network || !options.is_network(source)) return source;
  auto before = stamp(source);
  if (!before) return std::unexpected(io(before.error(), source.string()));
  if (options.cache_root.empty()) return std::unexpected(StagingError{"thumbnail cache root is unavailable"});
  auto folder = options.cache_root / "processing-staging" / (kind == StagingKind::video ? "videos" : "images");
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return std::unexpected(io(ec, folder.string()));
  auto ext = extension_text(source);
  // A generated name is new on each call, so only a caller that passes staged_name can find an
  // earlier copy again.
  auto name = staged_name.value_or("stage-" + platform::Uuid::random_v4().to_string());
  auto staged = folder / (name + ext);
  // The marker is written before the copy gets its final name, so pruning does not see that copy
  // unmarked.
  if (mark) {
    auto marker = marker_path(staged);
    std::FILE* f = std::fopen(marker.c_str(), "wb");
    if (!f) return std::unexpected(io(std::error_code(errno, std::generic_category()), marker.string()));
    std::fclose(f);
  }
  if (auto existing = stamp(staged); existing && existing->size == before->size) return staged;

  // The temporary file is in the same folder, so the rename stays within one file system. The
  // ".stage-" part makes pruning pass over it.
  auto temporary = folder / (name + ".stage-" + platform::Uuid::random_v4().to_string() + ext);
  fs::copy_file(source, temporary, fs::copy_options::overwrite_existing, ec);
  if (ec) {
    std::error_code ignored;
    fs::remove(temporary, ignored);
    return std::unexpected(io(ec, source.string()));
  }
  auto copied = stamp(temporary);
  if (!copied) return std::unexpected(io(copied.error(), temporary.string()));
  auto after = stamp(source);
  if (!after) return std::unexpected(io(after.error(), source.string()));
  // If a 100-byte source grows to 120 bytes during the copy, the second stamp differs. A rewrite
  // of equal size is noticed by its modification time.
  if (copied->size != before->size || after->size != before->size || after->modified != before->modified) {
    std::error_code ignored;
    fs::remove(temporary, ignored);
    return std::unexpected(StagingError{"file changed after discovery and must be scanned again: " + source.string()});
  }
  fs::rename(temporary, staged, ec);
  if (ec) return std::unexpected(io(ec, staged.string()));
  return staged;
}

// Pair this with release_processing_source on the returned path once processing is done.
std::expected<fs::path, StagingError> acquire_processing_source(const fs::path& source,
                                                               const std::optional<std::string>& staged_name,
                                                               const StagingOptions& options, StagingKind kind) {
  return stage_processing_source(source, staged_name, options, kind, true);
}

// The path may be an untouched local source, which the folder test turns into a no-op. Only the
// marker goes; the copy stays for reuse or pruning.
void release_processing_source(const fs::path& path, const fs::path& cache_root) {
  if (cache_root.empty() || !lies_within(path, cache_root / "processing-staging")) return;
  std::error_code ec;
  fs::remove(marker_path(path), ec);
}

// A file whose status, size or time cannot be read is not offered, and neither are markers, marked
// files and unfinished copies.
std::optional<StagingPruneCandidate> select_staging_prune_candidate(const fs::path& file) {
  std::error_code ec;
  auto status = fs::status(file, ec);
  if (ec) return std::nullopt;
  auto size = fs::file_size(file, ec);
  if (ec) return std::nullopt;
  auto modified = fs::last_write_time(file, ec);
  if (ec) return std::nullopt;
  auto name = file.filename().string();
  if (platform::is_valid_utf8(name) && name.ends_with(".active")) return std::nullopt;
  if (fs::exists(marker_path(file), ec)) return std::nullopt;
  if (file.extension() == ".partial") return std::nullopt;
  if (name.find(".stage-") != std::string::npos) return std::nullopt;
  bool video = false;
  // "videos" is the folder name that staging chooses for StagingKind::video.
  for (const auto& part : file) video = video || part == "videos";
  return StagingPruneCandidate{file, size, modified, video};
}

}  // namespace ambrisa::media
