#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

// Which files the edit preview may hand to the renderer as they are, and how
// a Lensfun database given as a path becomes the list of its XML sources.
namespace ambrisa::editing {

// True when the final component's extension (the text after its last dot;
// none when it has no dot or its only dot comes first) is "heic", "heif" or
// "avif" in any ASCII letter case. A non-UTF-8 extension gives false.
bool is_heif_family_path(const std::filesystem::path& path);

// True when the path is of the HEIF family and names an existing regular
// file itself (not a folder, not a symbolic link): the renderer may then read
// it directly.
bool is_direct_heif_render_path(const std::filesystem::path& path);

// True when the final component's extension is "xml" in any ASCII letter case.
bool is_xml_file_name(const std::filesystem::path& path);

// The sources of a database given as one XML file: that path alone.
std::vector<std::filesystem::path> lensfun_single_source(const std::filesystem::path& path);

// "cannot read Lensfun directory <folder>: <the system's error text>".
std::string lensfun_directory_read_error(const std::filesystem::path& folder, const std::error_code& error);

// The XML files of a database path: a path whose extension is "xml" in any
// ASCII letter case is the single source; otherwise the folder is walked and
// its ".xml" files (any case) come back in path order. A folder that cannot
// be listed stops the walk with its directory message.
std::expected<std::vector<std::filesystem::path>, std::string> lensfun_database_sources(
    const std::filesystem::path& path);

}  // namespace ambrisa::editing
