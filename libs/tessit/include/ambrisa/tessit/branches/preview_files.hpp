#pragma once

// The analysis branches read their previews from the thumbnail cache: a
// payload names the file, so it never leads the worker to read files
// elsewhere.
#include <filesystem>

namespace ambrisa::tessit {

// True for a regular file that lies inside `thumbnail_root` (both resolved).
bool is_thumbnail_cache_file(const std::filesystem::path& preview, const std::filesystem::path& thumbnail_root);

}  // namespace ambrisa::tessit
