#pragma once

#include <compare>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "ambrisa/editing/error.hpp"

namespace ambrisa::editing {

// A file path as a document wrote it (a `*Path` field, `source.path`). Kept
// byte for byte so documents round-trip. Documents arrive in foreign recipe
// files and presets, so such a path is never opened as it stands: see
// resolve_recorded_path.
struct RecordedPath {
  std::string text;
  friend bool operator==(const RecordedPath&, const RecordedPath&) = default;
};

// The file a recorded path names, links resolved, when the path is absolute,
// names an existing file and lies inside one of the managed roots; otherwise
// a full-sentence error. The content is not read.
std::expected<std::filesystem::path, EditingError> locate_recorded_file(
    const RecordedPath& recorded, std::span<const std::filesystem::path> managed_roots);

// The file a recorded path names, fit to be opened: an absolute path to an
// existing file that lies, links resolved, inside one of the managed roots,
// and whose content's SHA-256 equals `blob` (the blob the document names
// beside the path; hexadecimal, either case). Otherwise a full-sentence error.
std::expected<std::filesystem::path, EditingError> resolve_recorded_path(
    const RecordedPath& recorded, std::span<const std::filesystem::path> managed_roots, std::string_view blob);

}  // namespace ambrisa::editing
