#pragma once

// The two libvips operations of a still thumbnail run inside the process,
// with the same operations and options as the `vips` tool's
// "thumbnail IN OUT EDGE --height EDGE --size down --auto-rotate" and
// "colourspace IN OUT srgb". Each answers like a tool run: status 0, or
// status 1 with libvips' error text as its standard error; the deadline and
// the token stop the evaluation and answer the runner's interrupt texts.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "ambrisa/media/error.hpp"
#include "ambrisa/media/tool_command.hpp"

namespace ambrisa::media {

using InProcessStep = std::expected<MediaCommandOutput, std::string>;

InProcessStep vips_thumbnail_in_process(const std::filesystem::path& input, const std::filesystem::path& output,
                                        std::uint32_t edge, Deadline deadline,
                                        const std::optional<CancellationToken>& token);
InProcessStep vips_srgb_in_process(const std::filesystem::path& input, const std::filesystem::path& output,
                                   Deadline deadline, const std::optional<CancellationToken>& token);

// The bands of the image in the file, its format found from the content;
// only the header is read. The alpha band, when there is one, is the last.
struct ImageBands {
  int count = 0;
  bool alpha = false;
};
// The error is libvips' own text.
std::expected<ImageBands, std::string> read_image_bands(const std::filesystem::path& file);

}  // namespace ambrisa::media
