/*
 * Classifies paths by extension and gathers the XML files of a lens database. The extension tests
 * share lower_extension and look only at the name, while the HEIF render check and the folder walk
 * also ask the disk for file types, without following links found there. Problems reading a folder
 * come back as an error string.
 */
#include "ambrisa/editing/preview_file_rules.hpp"

#include <algorithm>
#include <optional>
#include <string_view>

#include "ambrisa/platform/utf8.hpp"

namespace ambrisa::editing {
namespace {

namespace fs = std::filesystem;

// The extension of the final component in lower-case ASCII, or none.
std::optional<std::string> lower_extension(const fs::path& path) {
  const std::string name = path.filename().string();
  const auto dot = name.rfind('.');
  // A leading dot does not start an extension, so ".xml" has none, while "a." has an empty one.
  if (dot == std::string::npos || dot == 0) return std::nullopt;
  std::string extension = name.substr(dot + 1);
  if (!platform::is_valid_utf8(extension)) return std::nullopt;
  for (char& c : extension) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return extension;
}

}  // namespace

bool is_xml_file_name(const fs::path& path) {
  const auto extension = lower_extension(path);
  return extension && *extension == "xml";
}

bool is_heif_family_path(const fs::path& path) {
  const auto extension = lower_extension(path);
  return extension && (*extension == "heic" || *extension == "heif" || *extension == "avif");
}

bool is_direct_heif_render_path(const fs::path& path) {
  if (!is_heif_family_path(path)) return false;
  std::error_code error;
  // A failed status query gives a type other than regular, so errors answer false, as does a link
  // to a regular file.
  return fs::symlink_status(path, error).type() == fs::file_type::regular;
}

std::vector<fs::path> lensfun_single_source(const fs::path& path) { return {path}; }

std::string lensfun_directory_read_error(const fs::path& folder, const std::error_code& error) {
  return "cannot read Lensfun directory " + folder.string() + ": " + error.message();
}

std::expected<std::vector<fs::path>, std::string> lensfun_database_sources(const fs::path& path) {
  // The name alone decides here; the file need not exist yet.
  if (is_xml_file_name(path)) return lensfun_single_source(path);
  std::vector<fs::path> sources;
  // Folders still to visit sit on this stack. Linked folders are not pushed, so a link cycle
  // cannot keep the walk going.
  std::vector<fs::path> folders{path};
  while (!folders.empty()) {
    const fs::path folder = std::move(folders.back());
    folders.pop_back();
    std::error_code error;
    fs::directory_iterator entries(folder, error);
    if (error) return std::unexpected(lensfun_directory_read_error(folder, error));
    // A failed increment turns the iterator into the end iterator, so the loop just stops; the
    // check after it tells that apart from a finished folder.
    for (const fs::directory_iterator end; entries != end; entries.increment(error)) {
      const auto type = entries->symlink_status(error).type();
      if (error) break;
      if (type == fs::file_type::directory) {
        folders.push_back(entries->path());
      } else if (type == fs::file_type::regular && is_xml_file_name(entries->path())) {
        sources.push_back(entries->path());
      }
    }
    if (error) return std::unexpected(lensfun_directory_read_error(folder, error));
  }
  // Directory order is unspecified; sorting makes the result repeatable.
  std::sort(sources.begin(), sources.end());
  return sources;
}

}  // namespace ambrisa::editing
