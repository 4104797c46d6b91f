#pragma once

// What the export's sharpening and watermark stages share: the frame's image
// family, the check of the source and staging paths, a `vips` run judged as
// started and exited, and the stage's intermediate file names.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ambrisa/media/probe.hpp"

namespace ambrisa::media::export_stage {

enum class ImageFamily : std::uint8_t { jpeg, png, tiff };

// From the file's extension in lower case: jpg/jpeg, png, tif/tiff.
std::optional<ImageFamily> image_family(const std::filesystem::path& file);
// "jpegsave", "pngsave" or "tiffsave".
const char* encoder_operation(ImageFamily family);

// The source is absolute and exists, the staging file is absolute and does
// not exist (not even as a dangling link), and the two are not one path.
bool fresh_stage_for(const std::filesystem::path& source, const std::filesystem::path& staging);

// A `vips` run that failed: it could not start, or it exited non-zero.
struct VipsRunFailure {
  bool started = false;
  // The start failure's text, or standard error (UTF-8, invalid sequences
  // replaced) trimmed of white space at both ends.
  std::string text;
};
// Runs `vips` with the arguments until it exits (no deadline).
std::expected<void, VipsRunFailure> run_vips(const MediaEngine& tools, std::vector<std::string> args);

// The staging file's sibling ".ambrisa-<kind>-<uuid><suffix>".
std::filesystem::path intermediate(const std::filesystem::path& staging, std::string_view kind, const std::string& uuid,
                                   std::string_view suffix);

bool file_exists(const std::filesystem::path& file);
// Removes every file, ignoring failures.
void remove_files(std::initializer_list<std::filesystem::path> files);

}  // namespace ambrisa::media::export_stage
