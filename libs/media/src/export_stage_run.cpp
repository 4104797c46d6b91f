/*
 * Gives the export stages their common ground: classifying a frame by extension, vetting the path
 * pair, running one `vips` command, and naming and deleting working files. A stage calls
 * fresh_stage_for before its first run, so that deleting the staging file after a failure does not
 * remove an older file.
 */
#include "export_stage_run.hpp"

#include <algorithm>
#include <cctype>

#include "ambrisa/media/tool_command.hpp"
#include "ambrisa/platform/utf8.hpp"

namespace ambrisa::media::export_stage {

namespace fs = std::filesystem;

std::optional<ImageFamily> image_family(const fs::path& file) {
  std::string ext = file.extension().string();
  // extension() keeps the dot: ".JPG" becomes "JPG" here and "jpg" below. A name without an
  // extension stays empty and has no family.
  if (!ext.empty()) ext.erase(0, 1);
  std::ranges::transform(ext, ext.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (ext == "jpg" || ext == "jpeg") return ImageFamily::jpeg;
  if (ext == "png") return ImageFamily::png;
  if (ext == "tif" || ext == "tiff") return ImageFamily::tiff;
  return std::nullopt;
}

const char* encoder_operation(ImageFamily family) {
  switch (family) {
    case ImageFamily::jpeg:
      return "jpegsave";
    case ImageFamily::png:
      return "pngsave";
    case ImageFamily::tiff:
      return "tiffsave";
  }
  return "pngsave";
}

bool file_exists(const fs::path& file) {
  std::error_code ec;
  // status follows links, so a dangling link counts as absent, and so does a path whose status
  // cannot be read.
  return fs::exists(fs::status(file, ec));
}

bool fresh_stage_for(const fs::path& source, const fs::path& staging) {
  if (!source.is_absolute() || !staging.is_absolute() || !file_exists(source)) return false;
  std::error_code ec;
  // Looks at the link itself, where file_exists would follow it.
  const auto staged = fs::symlink_status(staging, ec);
  if (!ec && staged.type() != fs::file_type::not_found) return false;
  return source != staging;
}

std::expected<void, VipsRunFailure> run_vips(const MediaEngine& tools, std::vector<std::string> args) {
  MediaCommand command = new_media_tool_command(tools.vips);
  command.args = std::move(args);
  auto output = run_media_command(command, std::nullopt, std::nullopt);
  if (!output) return std::unexpected(VipsRunFailure{false, output.error().message});
  // The tool did run, so `started` is true and callers word their message as a failed operation.
  if (output->status != 0) {
    const std::string detail = platform::utf8_lossy(output->stderr_bytes);
    return std::unexpected(VipsRunFailure{true, std::string(platform::trim_unicode_whitespace(detail))});
  }
  return {};
}

fs::path intermediate(const fs::path& staging, std::string_view kind, const std::string& uuid, std::string_view suffix) {
  // Staging "/out/a.jpg", kind "watermark", uuid U and suffix ".png" give
  // "/out/.ambrisa-watermark-U.png".
  std::string name = ".ambrisa-";
  name.append(kind).append("-").append(uuid).append(suffix);
  return staging.parent_path() / name;
}

void remove_files(std::initializer_list<fs::path> files) {
  for (const auto& file : files) {
    std::error_code ignored;
    // Removing a missing file is no error, so callers may list names they never wrote.
    fs::remove(file, ignored);
  }
}

}  // namespace ambrisa::media::export_stage
