#pragma once

// HEIF-family originals (heic, heif, avif) are rendered from a PNG that the
// libvips command-line tool makes of them in the render staging folder.

#include <expected>
#include <filesystem>
#include <string>

namespace ambrisa::desktop {

// Whether `source` is rendered through a transcode: its extension, without
// regard to ASCII case, is heic, heif or avif, and it is an existing regular file.
bool heif_render_source(const std::filesystem::path& source);

// Creates `staging` with its parents and answers a new output path
// ".ambrisa-heif-render-<uuid>.png" in it, or the file system's error text.
std::expected<std::filesystem::path, std::string> heif_render_output(const std::filesystem::path& staging);

// Runs `vips copy <source> <output>` to its end (blocking, no shell, no time
// limit) and answers `output`, or one of the task's failure texts.
std::expected<std::filesystem::path, std::string> transcode_heif_for_render(const std::filesystem::path& vips,
                                                                            const std::filesystem::path& source,
                                                                            const std::filesystem::path& output);

}  // namespace ambrisa::desktop
