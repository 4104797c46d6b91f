/*
 * Makes a PNG from a HEIF or AVIF original by running the vips program's copy command. The source
 * test and the fresh output path come first, and the transcode then takes both paths and answers
 * the output path once a file exists there. Nothing here deletes that file.
 */
#include "ambrisa/desktop/heif_render_transcode.hpp"

#include "ambrisa/media/tool_command.hpp"
#include "ambrisa/platform/utf8.hpp"
#include "ambrisa/platform/uuid.hpp"

namespace ambrisa::desktop {

namespace fs = std::filesystem;

bool heif_render_source(const fs::path& source) {
  std::string extension = source.extension().string();
  // Folds ASCII letters only, whatever the locale: ".HEIC" becomes ".heic" and matches.
  for (char& c : extension)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (extension != ".heic" && extension != ".heif" && extension != ".avif") return false;
  // With an error code passed in, a missing source answers false instead of throwing.
  std::error_code error;
  return fs::is_regular_file(source, error);
}

std::expected<fs::path, std::string> heif_render_output(const fs::path& staging) {
  std::error_code error;
  fs::create_directories(staging, error);
  if (error) return std::unexpected(error.message());
  // The random part keeps renders that share the folder apart; libvips picks the written format
  // from the ".png" ending.
  return staging / (".ambrisa-heif-render-" + platform::Uuid::random_v4().to_string() + ".png");
}

std::expected<fs::path, std::string> transcode_heif_for_render(const fs::path& vips, const fs::path& source,
                                                               const fs::path& output) {
  auto command = media::new_media_tool_command(vips);
  command.arg("copy").arg(source.string()).arg(output.string());
  auto ran = media::run_media_command(command, std::nullopt, std::nullopt);
  if (!ran) return std::unexpected("cannot start libvips HEIF transcode: " + ran.error().message);
  if (ran->status != 0) {
    const std::string diagnostic = platform::utf8_lossy(ran->stderr_bytes);
    return std::unexpected("libvips HEIF transcode failed: " + std::string(platform::trim_unicode_whitespace(diagnostic)));
  }
  // Exit status 0 alone does not count as success, since the caller goes on to open this path.
  std::error_code error;
  if (!fs::is_regular_file(output, error)) return std::unexpected(std::string("libvips HEIF transcode produced no render file"));
  return output;
}

}  // namespace ambrisa::desktop
