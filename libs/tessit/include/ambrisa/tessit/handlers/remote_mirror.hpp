#pragma once

// A library source in a remote store (S3-compatible, WebDAV) is scanned
// through a mirror of its media files below the cache root
// ("remote-sources/<library id>"): the store is listed once, new and changed
// files are downloaded in ranges of at most 8 MiB, unchanged copies stay, and
// files the store no longer lists are removed at the end of a complete pass.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "ambrisa/db/jobs.hpp"
#include "ambrisa/library/errors.hpp"
#include "ambrisa/library/source_operator.hpp"
#include "ambrisa/tessit/discovery.hpp"
#include "ambrisa/tessit/handlers/context.hpp"

namespace ambrisa::tessit::handlers {

struct RemoteMirror {
  std::filesystem::path root;
  std::vector<DiscoveredFile> files;  // in listing order
};

// The media extensions a mirror copies (ASCII case ignored).
bool is_remote_media_file(std::string_view path);

std::expected<RemoteMirror, library::LibraryError> download_remote_source(const HandlerContext& context,
                                                                          const db::Job& job,
                                                                          library::SourceOperator& source,
                                                                          const platform::Uuid& library_id);

// Removes every file below the root that is neither kept nor a ".partial"
// download; folders stay. Never fails.
void prune_remote_mirror(const std::filesystem::path& root, const std::unordered_set<std::string>& kept);

}  // namespace ambrisa::tessit::handlers
