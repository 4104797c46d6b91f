/*
 * Plans the jobs that follow a scan: one for each file that needs processing, either to observe a
 * sidecar or to hash an asset. queue_follow_up_chunk converts a chunk of discovered files into a
 * JSON batch and enqueues it in one call. For sidecars it asks SidecarPrimaryIndex which file they
 * belong to; that index is built from the whole scan when the first sidecar turns up and is then
 * kept in the scan object for later chunks.
 */
#include "ambrisa/tessit/handlers/follow_ups.hpp"

#include "ambrisa/db/enqueue.hpp"
#include "ambrisa/tessit/handlers/job_steps.hpp"

#include "path_names.hpp"

#include <string>

namespace ambrisa::tessit::handlers {

namespace {

using path_names::iequal;
using path_names::lowered;

// Folder (empty at the top) and file name of a "/"-joined relative path.
std::pair<std::string_view, std::string_view> split_folder(std::string_view path) {
  // The views point into the caller's string, which must outlive them. "a/b/c.xmp" gives "a/b" and
  // "c.xmp"; "c.xmp" gives an empty folder.
  const auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return {{}, path};
  return {path.substr(0, slash), path.substr(slash + 1)};
}

std::string_view cut_extension(std::string_view name) {
  // Just the last extension goes: "IMG_1.CR2.xmp" becomes "IMG_1.CR2", and a name without a dot is
  // unchanged.
  const auto dot = name.rfind('.');
  return dot == std::string_view::npos ? name : name.substr(0, dot);
}

}  // namespace

std::string sidecar_source_path(std::string_view relative_path) {
  // The folder is split off first, so that a dot in a folder name is never taken for an extension:
  // "trip.one/notes" stays as it is.
  const auto [folder, name] = split_folder(relative_path);
  const auto cut = cut_extension(name);
  if (folder.empty()) return std::string(cut);
  return std::string(folder) + "/" + std::string(cut);
}

std::expected<SidecarPrimaryIndex, library::LibraryError> SidecarPrimaryIndex::build(
    const std::vector<DiscoveredFile>& files, const std::filesystem::path& root) {
  SidecarPrimaryIndex index;
  for (const auto& file : files) {
    if (sidecar_kind(file.path)) continue;
    auto relative = relative_library_path(file.path, root);
    if (!relative) return std::unexpected(relative.error());
    const auto [folder, name] = split_folder(*relative);
    // Folder keys are lowered for lookups that ignore case, while the entry keeps the original
    // spelling to return. Equal names are all kept, because find must notice when a match is
    // ambiguous.
    index.by_folder_[lowered(folder)].push_back(Entry{std::string(name), *relative});
  }
  return index;
}

std::optional<std::string> SidecarPrimaryIndex::find(std::string_view sidecar_relative_path) const {
  const std::string source = sidecar_source_path(sidecar_relative_path);
  const auto [folder, cut] = split_folder(source);
  const auto candidates = by_folder_.find(lowered(folder));
  if (candidates == by_folder_.end()) return std::nullopt;
  // The form of the cut name picks the rule. "IMG_1.CR2.xmp" leaves "IMG_1.CR2", which must equal
  // a whole file name; "IMG_1.xmp" leaves "IMG_1", which is compared with names cut of their
  // extension, so "img_1.jpg" matches.
  const bool cut_has_extension = cut.find('.') != std::string_view::npos;
  const std::string* found = nullptr;
  for (const auto& entry : candidates->second) {
    const bool match = cut_has_extension ? iequal(entry.name, cut) : iequal(cut_extension(entry.name), cut);
    if (!match) continue;
    // A second match makes the answer empty rather than arbitrary: with both IMG_1.CR2 and
    // IMG_1.JPG present, "IMG_1.xmp" gets no primary.
    if (found) return std::nullopt;
    found = &entry.relative_path;
  }
  return found ? std::optional<std::string>(*found) : std::nullopt;
}

std::expected<std::optional<std::string>, library::LibraryError> find_sidecar_primary(
    std::string_view sidecar_relative_path, const std::vector<DiscoveredFile>& files,
    const std::filesystem::path& root) {
  // This builds a full index for a single lookup; for many sidecars, build the index once and call
  // its find.
  auto index = SidecarPrimaryIndex::build(files, root);
  if (!index) return std::unexpected(index.error());
  return index->find(sidecar_relative_path);
}

std::expected<void, library::LibraryError> queue_follow_up_chunk(const FollowUpScan& scan,
                                                                 std::span<const DiscoveredFile> chunk) {
  if (auto interrupted = check_job_interruption(scan.pool, scan.job); !interrupted) {
    return std::unexpected(interrupted.error());
  }
  const std::string library = scan.payload.library_id.to_string();
  nlohmann::json planned = nlohmann::json::array();
  for (const auto& file : chunk) {
    auto relative = relative_library_path(file.path, scan.discovery_root);
    if (!relative) return std::unexpected(relative.error());
    auto length = checked_byte_length(file.size, file.path);
    if (!length) return std::unexpected(length.error());
    auto modified = file_modified_unix_nanos(file.modified, file.path);
    if (!modified) return std::unexpected(modified.error());
    // The conversions above run before this filter, so a file with a bad path, size or time fails
    // the chunk even if it needs no work. Nothing has been enqueued by then.
    if (!scan.needs_processing.contains(*relative)) continue;

    nlohmann::json item;
    item["jobId"] = platform::Uuid::random_v4().to_string();
    if (const auto kind = sidecar_kind(file.path)) {
      if (!scan.sidecar_index) {
        // The index covers scan.files and not just the chunk, since a sidecar's primary may lie in
        // another chunk.
        auto index = SidecarPrimaryIndex::build(scan.files, scan.discovery_root);
        if (!index) return std::unexpected(index.error());
        scan.sidecar_index = std::move(*index);
      }
      const auto primary = scan.sidecar_index->find(*relative);
      const ObserveSidecarPayload payload{.scan_id = scan.payload.scan_id,
                                          .library_id = scan.payload.library_id,
                                          .path = file.path.string(),
                                          .relative_path = *relative,
                                          .primary_relative_path = sidecar_source_path(*relative),
                                          .primary_source_relative_path = primary,
                                          .sidecar_kind = std::string(sidecar_kind_text(*kind)),
                                          .byte_length = *length,
                                          .modified_unix_nanos = *modified};
      item["kind"] = std::string(db::job_kind_text(db::JobKind::ObserveSidecar));
      // Length and modification time are part of a sidecar's key, so an edited sidecar gets a new
      // one; the key of a hash job below holds just library and path.
      item["deduplicationKey"] = "library:" + library + ":sidecar:" + *relative + ":" + std::to_string(*length) + ":" + std::to_string(*modified);
      item["payload"] = json::write_value(payload);
    } else {
      const HashAssetPayload payload{.scan_id = scan.payload.scan_id,
                                     .library_id = scan.payload.library_id,
                                     .path = file.path.string(),
                                     .relative_path = *relative,
                                     .byte_length = *length,
                                     .modified_unix_nanos = *modified};
      item["kind"] = std::string(db::job_kind_text(db::JobKind::HashAsset));
      item["deduplicationKey"] = "library:" + library + ":path:" + *relative;
      item["payload"] = json::write_value(payload);
    }
    planned.push_back(std::move(item));
  }
  // A chunk with nothing to process returns before a connection is taken from the pool.
  if (planned.empty()) return {};
  auto conn = scan.pool.acquire();
  if (!conn) return std::unexpected(catalog_error(conn.error()));
  auto inserted = db::enqueue_job_batch(**conn, scan.job.space_id, db::Json{json::to_text(planned)});
  if (!inserted) return std::unexpected(catalog_error(inserted.error()));
  return {};
}

}  // namespace ambrisa::tessit::handlers
