// Sources: the list with fresh availability, rescans, folder imports,
// rebinding a moved root, managed folders, remote sources and removals.
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "ambrisa/db/catalog/originals.hpp"
#include "ambrisa/db/catalog/source_admin.hpp"
#include "ambrisa/db/catalog/sources.hpp"
#include "ambrisa/library/catalog.hpp"
#include "ambrisa/library/readiness.hpp"
#include "ambrisa/library/remote_files.hpp"
#include "ambrisa/library/scans.hpp"
#include "ambrisa/library/source_imports.hpp"
#include "ambrisa/platform/utf8.hpp"
#include "sources/source_json.hpp"
#include "sources/source_operations.hpp"

namespace ambrisa::commands::sources {
namespace {

namespace library = ambrisa::library;

CommandError invalid(std::string message) { return command_errors::InvalidRequest{std::move(message)}; }

// A command that queued work for the worker wakes the job queue once.
void job_queue_changed(const CommandContext& context) {
  // The hook is optional; a context without one skips the wake-up and the command still succeeds.
  if (context.job_queue_changed) context.job_queue_changed();
}

// Probes every source of the space in order and records the outcome on its
// row: online, or offline with the probe's reason.
std::expected<void, library::LibraryError> refresh_availability(const library::LibraryContext& context,
                                                                const db::Pool& pool, const Uuid& space_id) {
  // A source that is not ready is a normal outcome and is recorded as offline. Only a failing
  // probe or a failing write ends the loop, and then the rows already handled keep their new
  // state.
  auto sources = library::catalog::list_managed_libraries(pool, space_id);
  if (!sources) return std::unexpected(sources.error());
  for (const auto& source : *sources) {
    auto readiness = library::probe_source_readiness(context, space_id, source.library_id);
    if (!readiness) return std::unexpected(readiness.error());
    const bool online = readiness->ready;
    // An online source is recorded with no reason, so the error argument carries text only for an
    // offline one.
    auto recorded = library::catalog::set_library_availability(pool, space_id, source.library_id,
                                                               online ? "online" : "offline",
                                                               online ? std::nullopt : readiness->error);
    if (!recorded) return std::unexpected(recorded.error());
  }
  return {};
}

// Borrowed pointers to the library context and its catalog pool; nothing here owns or frees them.
// parts() hands the struct out only after checking both, so callers dereference them directly.
struct Parts {
  const library::LibraryContext* library;
  const db::Pool* pool;
};

std::expected<Parts, CommandError> parts(const CommandContext& context) {
  auto library = command_library(context);
  if (!library) return std::unexpected(library.error());
  const db::Pool* pool = (*library)->catalog();
  if (!pool) return std::unexpected(command_errors::Catalog{"the catalog is not open"});
  return Parts{*library, pool};
}

// A pool that stayed exhausted for its whole wait leaves the import half-done
// from the user's point of view; say so in words they can act on.
CommandError import_failure(const library::LibraryError& error) {
  // The case is recognised by searching the formatted text, not by an error kind. If the library's
  // wording changes, the match stops working and the raw text goes to the user. Other errors pass
  // through with their text unchanged.
  std::string text = library::format_library_error(error);
  if (text.find("pool timed out while waiting for an open connection") != std::string::npos) {
    text =
        "Ambrisa's catalog is busy and could not finish adding this folder. The folder was not imported; wait a "
        "moment and choose it again. If this keeps happening, restart Ambrisa so its local database connections "
        "can recover.";
  }
  return command_errors::Library{std::move(text)};
}

// Shared by the single and the multiple import. All paths go to the library in one call and the
// job queue is woken once for the whole batch, only when that call succeeds. The result may be an
// empty vector, so a caller that needs an element has to check.
std::expected<std::vector<library::ImportScanQueued>, CommandError> import_paths(
    const CommandContext& context, const std::vector<std::filesystem::path>& paths) {
  auto library = command_library(context);
  if (!library) return std::unexpected(library.error());
  auto queued = library::import_library_roots(**library, context.space, paths);
  if (!queued) return std::unexpected(import_failure(queued.error()));
  job_queue_changed(context);
  return std::move(*queued);
}

// The relative path of a folder to create: no empty, "." or ".." segment, no
// "\" or control character, not inside the trash at the top of the root.
bool valid_managed_relative_path(std::string_view path) {
  if (path.empty() || path.find('\\') != std::string_view::npos) return false;
  for (std::size_t i = 0; i < path.size();) {
    std::size_t next = i + 1;
    const unsigned char c = static_cast<unsigned char>(path[i]);
    // Bytes are tested one at a time. This is sound for UTF-8 because the continuation bytes of a
    // longer character are 0x80 or above and cannot be mistaken for an ASCII control character or
    // DEL.
    if (c < 0x20 || c == 0x7F) return false;
    // In UTF-8 the second control range is the byte C2 followed by 80 to 9F. U+0085 is C2 85 and
    // is refused, while a no-break space, C2 A0, passes, and so does an accented e, C3 A9, since
    // its lead byte differs.
    if (c == 0xC2 && i + 1 < path.size()) {
      const unsigned char d = static_cast<unsigned char>(path[i + 1]);
      if (d >= 0x80 && d <= 0x9F) return false;  // U+0080 to U+009F
    }
    i = next;
  }
  // Walks the segments between slashes. "a//b" yields "a", then an empty part, and is refused;
  // "a/" fails the same way on its last part. The loop ends because each round either returns or
  // moves start past one more slash.
  std::size_t start = 0;
  bool first = true;
  while (true) {
    std::size_t slash = path.find('/', start);
    std::string_view part = path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (part.empty() || part == "." || part == "..") return false;
    // The trash name is refused only as the first segment: ".ambrisa-trash/x" fails, but
    // "x/.ambrisa-trash" is an ordinary folder.
    if (first && part == ".ambrisa-trash") return false;
    first = false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

// "/a/b/" becomes "a/b", and "///" becomes empty, which valid_managed_relative_path then refuses.
// Double slashes in the middle stay, so they are refused as well. The result is a copy and does
// not depend on the caller's buffer.
std::string trim_slashes(std::string_view text) {
  while (!text.empty() && text.front() == '/') text.remove_prefix(1);
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  return std::string(text);
}

// Compares whole path components, not characters, so /m/photos2 is not inside /m/photos although
// the text starts the same. A path equal to the root counts as inside. The test is purely lexical,
// so links and ".." have to be resolved in both arguments first.
bool inside(const std::filesystem::path& path, const std::filesystem::path& root) {
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    if (p == path.end() || *p != *r) return false;
  }
  return true;
}

// Turns a filesystem error code into a library error, so these failures reach the caller in the
// same form as those from the library itself.
CommandError io_failure(const std::error_code& ec) {
  return library_failure(library::LibraryError::from_io(library::IoError{ec, ec.message()}));
}

}  // namespace

CommandResult library_sources(const CommandCall& call) {
  COMMAND_TRY(p, parts(call.context));
  // Refreshing comes before the listing below, so the reply carries the availability just
  // recorded. If the refresh fails, the command fails and no older list is returned.
  if (auto refreshed = refresh_availability(*p->library, *p->pool, call.context.space); !refreshed) {
    return std::unexpected(library_failure(refreshed.error()));
  }
  auto listed = db::catalog::list_managed_libraries(*p->pool, call.context.space);
  if (!listed) return std::unexpected(catalog_failure(listed.error()));
  return array_value(*listed, managed_library_value);
}

CommandResult rescan_source(const CommandCall& call) {
  COMMAND_TRY(library_id, required_uuid_input(call.input, "libraryId"));
  COMMAND_TRY(context, command_library(call.context));
  auto queued = library::rescan_library_source(**context, call.context.space, *library_id);
  if (!queued) return std::unexpected(library_failure(queued.error()));
  // Reached only once the scan is queued, so the worker is not woken for a request that failed.
  job_queue_changed(call.context);
  return queued_scan_value(*queued);
}

CommandResult rescan_all_sources(const CommandCall& call) {
  COMMAND_TRY(p, parts(call.context));
  if (auto refreshed = refresh_availability(*p->library, *p->pool, call.context.space); !refreshed) {
    return std::unexpected(library_failure(refreshed.error()));
  }
  // Read after the refresh, because the loop decides by the availability column that the refresh
  // has just written.
  auto rows = db::catalog::list_managed_libraries(*p->pool, call.context.space);
  if (!rows) return std::unexpected(catalog_failure(rows.error()));
  std::uint64_t scheduled = 0;
  std::uint64_t skipped = 0;
  // One source cannot stop the others: a failed rescan is logged and counted as skipped. Every row
  // raises exactly one counter, so with four sources, one offline and one failing, the reply is
  // scheduled 2 and skipped 2.
  for (const auto& source : *rows) {
    if (source.availability == "offline") {
      ++skipped;
      continue;
    }
    auto queued = library::rescan_library_source(*p->library, call.context.space, source.library_id);
    if (queued) {
      ++scheduled;
    } else {
      ++skipped;
      command_log(call.context, "rescan of source " + source.library_id.to_string() +
                                    " failed: " + library::format_library_error(queued.error()));
    }
  }
  // One wake-up after the loop covers all scans queued in it; it is also sent when nothing was
  // scheduled.
  job_queue_changed(call.context);
  return nlohmann::json{{"scheduled", scheduled}, {"skipped", skipped}};
}

CommandResult import_library(const CommandCall& call) {
  COMMAND_TRY(path, required_string_input(call.input, "path"));
  COMMAND_TRY(queued, import_paths(call.context, {std::filesystem::path(*path)}));
  // The library can succeed and still return no scan. This check has to stand before front(),
  // which is undefined on an empty vector.
  if (queued->empty()) return std::unexpected(command_errors::Library{"no folder was imported"});
  return queued_scan_value(queued->front());
}

CommandResult import_libraries(const CommandCall& call) {
  if (!call.input.is_object()) return std::unexpected(invalid("command input must be an object"));
  auto found = call.input.find("paths");
  // A missing key and an explicit null get the same answer.
  if (found == call.input.end() || found->is_null()) return std::unexpected(invalid("paths is required"));
  if (!found->is_array()) return std::unexpected(invalid("paths must be an array of strings"));
  std::vector<std::filesystem::path> paths;
  // The whole list is checked before anything is imported, so one item that is not a string
  // refuses the request without importing the valid ones. An empty array passes and goes on to
  // import_paths.
  for (const auto& item : *found) {
    if (!item.is_string()) return std::unexpected(invalid("paths must be an array of strings"));
    paths.emplace_back(item.get<std::string>());
  }
  COMMAND_TRY(queued, import_paths(call.context, paths));
  return array_value(*queued, queued_scan_value);
}

CommandResult rebind_source_root(const CommandCall& call) {
  COMMAND_TRY(source_id, required_uuid_input(call.input, "sourceId"));
  COMMAND_TRY(path, required_string_input(call.input, "path"));
  COMMAND_TRY(context, command_library(call.context));
  // The path is handed to the library as given. rapid_reconnect_original ends in the same library
  // call, but first compares a known file under the new root.
  auto rebound = library::rebind_library_root(**context, call.context.space, *source_id, *path);
  if (!rebound) return std::unexpected(library_failure(rebound.error()));
  job_queue_changed(call.context);
  return managed_library_value(*rebound);
}

// Uses one asset as evidence that a moved source now lives under rootPath. The asset's single
// source mapping gives a relative path; the file at that path under the new root must have the
// SHA-256 held in the catalog. Only then is the source, and not just this asset, bound to the new
// root. Every check comes before the rebind, so a refused request leaves the binding as it was.
CommandResult rapid_reconnect_original(const CommandCall& call) {
  COMMAND_TRY(asset_id, required_uuid_input(call.input, "assetId"));
  COMMAND_TRY(root_text, required_string_input(call.input, "rootPath"));
  COMMAND_TRY(p, parts(call.context));
  const std::filesystem::path root(*root_text);
  std::error_code ec;
  // The error_code overload makes a missing or unreadable path answer false instead of throwing,
  // so it gets the same message as a relative path.
  if (!root.is_absolute() || !std::filesystem::is_directory(root, ec)) {
    return std::unexpected(invalid("reconnect root must be an existing absolute directory"));
  }
  auto original = library::catalog::fetch_asset_original(*p->pool, *asset_id);
  if (!original) return std::unexpected(library_failure(original.error()));
  // An asset of another space gets the same answer as one that does not exist, so the reply does
  // not reveal it.
  if (!*original || (*original)->space_id != call.context.space) {
    return std::unexpected(command_errors::NotFound{"Asset no longer exists"});
  }
  auto sources = library::catalog::fetch_asset_original_sources(*p->pool, *asset_id);
  if (!sources) return std::unexpected(library_failure(sources.error()));
  // With no mapping there is no path to look for, and with several it would be unclear which
  // source has moved, so both cases are refused.
  if (sources->size() != 1) {
    return std::unexpected(command_errors::Conflict{
        "reconnect requires exactly one active source mapping; use Sources to resolve multiple mappings"});
  }
  const std::string relative = sources->front().relative_path;
  // Checked before the join below, because joining with an absolute right-hand side discards the
  // left: "/new" / "/x/y" is "/x/y", not a path under "/new".
  if (!library::validate_source_relative_path(relative)) {
    return std::unexpected(command_errors::Conflict{"the selected root does not contain the expected relative file"});
  }
  const std::filesystem::path candidate = root / relative;
  struct stat st {};
  // lstat does not follow a link in the final name, so a symbolic link there is refused even when
  // it points to the right file.
  if (::lstat(candidate.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return std::unexpected(command_errors::Conflict{"the selected root does not contain the expected relative file"});
  }
  // Hashing has to read the file, so it comes after the cheaper checks. A file with the right name
  // but other content is stopped by the comparison that follows.
  auto digest = library::ingest_file_sha256(candidate);
  if (!digest) return std::unexpected(library_failure(library::LibraryError::from_io(digest.error())));
  if (*digest != (*original)->original_blob_hash) {
    return std::unexpected(command_errors::Conflict{"the selected root contains a file with a different Blob identity"});
  }
  // Finds the source to rebind from the asset, the space and the relative path together. An empty
  // result is a conflict and not a missing asset, since the asset itself was found above.
  auto source = db::catalog::fetch_asset_source_library(*p->pool, *asset_id, call.context.space, relative);
  if (!source) return std::unexpected(catalog_failure(source.error()));
  if (!*source) return std::unexpected(command_errors::Conflict{"the asset source mapping is ambiguous or unavailable"});
  auto rebound = library::rebind_library_root(*p->library, call.context.space, **source, root);
  if (!rebound) return std::unexpected(library_failure(rebound.error()));
  job_queue_changed(call.context);
  return managed_library_value(*rebound);
}

// Creates the missing folders along relativePath below the source's root, then queues a rescan of
// that source. Folders that already exist are accepted, so repeating a request succeeds again. If
// a later segment fails, folders made for earlier segments stay.
CommandResult create_managed_folder(const CommandCall& call) {
  COMMAND_TRY(library_id, required_uuid_input(call.input, "libraryId"));
  COMMAND_TRY(relative_text, required_string_input(call.input, "relativePath"));
  COMMAND_TRY(p, parts(call.context));
  auto source = library::catalog::fetch_managed_library(*p->pool, call.context.space, *library_id);
  if (!source) return std::unexpected(library_failure(source.error()));
  if (!*source) {
    return std::unexpected(library_failure(
        library::LibraryError::make(library::LibraryError::Kind::SourceNotFound, library_id->to_string())));
  }
  const std::string relative = trim_slashes(*relative_text);
  if (!valid_managed_relative_path(relative)) {
    return std::unexpected(
        library_failure(library::LibraryError::make(library::LibraryError::Kind::InvalidMoveTarget, relative)));
  }
  std::error_code ec;
  // The root is resolved once because inside() compares it with resolved paths; a root reached
  // through a link would otherwise never match. canonical also fails when the root does not exist,
  // so a missing root is not created.
  const std::filesystem::path root = std::filesystem::canonical((*source)->root_path, ec);
  if (ec) return std::unexpected(io_failure(ec));
  std::filesystem::path current = root;
  std::size_t start = 0;
  // For "a/b" the first round takes "a" and sets start to 2; the second finds no slash, takes "b"
  // and leaves through the break. The earlier validation guarantees that no segment is empty.
  while (start <= relative.size()) {
    std::size_t slash = relative.find('/', start);
    current /= relative.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    struct stat st {};
    // stat follows links, so a link to an existing folder goes to the other branch. Any failure
    // here is treated as a missing folder, and create_directory reports the error if it cannot
    // make one.
    if (::stat(current.c_str(), &st) != 0) {
      std::filesystem::create_directory(current, ec);
      if (ec) return std::unexpected(io_failure(ec));
    } else {
      // An existing entry may be a link, so its real location is tested. With root /m and /m/a
      // linking to /other, the resolved path is not inside /m and the request is refused before
      // anything is created there.
      std::filesystem::path canonical = std::filesystem::canonical(current, ec);
      if (ec) return std::unexpected(io_failure(ec));
      if (!inside(canonical, root) || !std::filesystem::is_directory(canonical, ec)) {
        return std::unexpected(
            library_failure(library::LibraryError::make(library::LibraryError::Kind::PathEscapedRoot, relative)));
      }
      // Continues from the resolved path, so the next segment is joined to the real folder and not
      // to the link.
      current = canonical;
    }
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  auto queued = library::rescan_library_source(*p->library, call.context.space, *library_id);
  if (!queued) return std::unexpected(library_failure(queued.error()));
  return queued_scan_value(*queued);
}

CommandResult create_remote_source(const CommandCall& call) {
  COMMAND_TRY(root_text, required_string_input(call.input, "rootPath"));
  COMMAND_TRY(kind, required_string_input(call.input, "sourceKind"));
  COMMAND_TRY(pool, command_pool(call.context));
  // Trimming comes before the empty check, so a root of nothing but whitespace is refused. The
  // kind is compared exactly: "Cloud" is not accepted.
  const std::string root(platform::trim_unicode_whitespace(*root_text));
  if (root.empty() || (*kind != "cloud" && *kind != "network")) {
    return std::unexpected(invalid("remote source configuration is invalid"));
  }
  auto id = db::catalog::register_remote_source(**pool, call.context.space, root, *kind);
  if (!id) return std::unexpected(catalog_failure(id.error()));
  // The reply is the new source's id as a plain string, not an object. No scan is queued here.
  return id->to_string();
}

CommandResult delete_managed_library(const CommandCall& call) {
  COMMAND_TRY(source_id, required_uuid_input(call.input, "sourceId"));
  COMMAND_TRY(pool, command_pool(call.context));
  // Goes through delete_unbound_source, while remove_library_source_from_ambrisa uses
  // remove_source_from_catalog; keep the two apart. Each replies with the value its catalog call
  // returns.
  auto deleted = db::catalog::delete_unbound_source(**pool, call.context.space, *source_id);
  if (!deleted) return std::unexpected(catalog_failure(deleted.error()));
  return *deleted;
}

CommandResult remove_library_source_from_ambrisa(const CommandCall& call) {
  COMMAND_TRY(source_id, required_uuid_input(call.input, "sourceId"));
  COMMAND_TRY(pool, command_pool(call.context));
  auto removed = db::catalog::remove_source_from_catalog(**pool, call.context.space, *source_id);
  if (!removed) return std::unexpected(catalog_failure(removed.error()));
  return *removed;
}

}  // namespace ambrisa::commands::sources
