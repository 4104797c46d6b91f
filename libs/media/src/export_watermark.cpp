/*
 * Lays a text or logo watermark over a rendered export frame. Both public entry points end in
 * compose_watermark: the text one passes on the caller's SVG, while the logo one first wraps a PNG
 * in an SVG, so a single path handles both. That path checks its input, then run_composition
 * writes the SVG to disk, renders it to PNG, composites it over the source and encodes the result
 * into the staging file. Each step reads the previous step's file, and compose_watermark removes
 * the working files whatever the outcome.
 */
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

#include "ambrisa/media/export_stages.hpp"
#include "ambrisa/platform/base64.hpp"
#include "ambrisa/platform/uuid.hpp"
#include "export_stage_run.hpp"

namespace ambrisa::media {

namespace fs = std::filesystem;
using namespace export_stage;

namespace {

// Inclusive limit on the x and y offsets of text and logo watermarks alike: 32768 passes, 32769 is
// refused.
constexpr std::uint32_t kPlacementLimit = 32768;
// Inclusive limit on a logo's width and height. Text placements skip it and need only non-zero
// sides.
constexpr std::uint32_t kLogoSideLimit = 4096;

std::expected<void, std::string> write_drawing(const fs::path& file, std::string_view drawing) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  if (!out) return std::unexpected(std::string("Cannot write watermark drawing: ") + std::strerror(errno));
  // Output is buffered, so a full disk may show up only when close flushes it. That is why the
  // stream is tested again after close and not just after write.
  out.write(drawing.data(), static_cast<std::streamsize>(drawing.size()));
  out.close();
  if (!out) return std::unexpected(std::string("Cannot write watermark drawing: ") + std::strerror(errno));
  return {};
}

// Working files of one call. They share kind and uuid, so only the suffix tells them apart.
struct Intermediates {
  fs::path svg, png, composed;
};

StageResult run_composition(const MediaEngine& tools, const fs::path& source, const fs::path& staging,
                            std::uint8_t jpeg_quality, std::string_view drawing, const WatermarkPlacement& placement,
                            ImageFamily family, const Intermediates& files) {
  // The renderer takes a file, so the drawing has to be on disk and closed before the first run.
  if (auto written = write_drawing(files.svg, drawing); !written) return written;
  // PNG keeps the drawing's transparency, which the "over" blend below needs to let the frame show
  // through.
  if (auto run = run_vips(tools, {"svgload", files.svg.string(), files.png.string()}); !run) {
    return std::unexpected(run.error().started ? std::string("Watermark vector rendering failed: ") + run.error().text
                                               : std::string("Cannot start the bundled vector renderer: ") + run.error().text);
  }
  // The offsets place the drawing's top left corner on the frame. The result goes to libvips' own
  // format, so a JPEG export is compressed once, in the last step, and not here as well.
  if (auto run = run_vips(tools, {"composite2", source.string(), files.png.string(), files.composed.string(), "over",
                                  "--x", std::to_string(placement.x), "--y", std::to_string(placement.y)});
      !run) {
    return std::unexpected(run.error().started
                               ? std::string("Watermark composition failed: ") + run.error().text
                               : std::string("Cannot start the bundled watermark compositor: ") + run.error().text);
  }
  std::vector<std::string> encode{encoder_operation(family), files.composed.string(), staging.string()};
  // The quality option belongs to the JPEG encoder alone.
  if (family == ImageFamily::jpeg) {
    encode.push_back("--Q");
    encode.push_back(std::to_string(jpeg_quality));
  }
  if (auto run = run_vips(tools, std::move(encode)); !run) {
    return std::unexpected(run.error().started ? std::string("Watermarked output encoding failed: ") + run.error().text
                                               : std::string("Cannot encode watermarked output: ") + run.error().text);
  }
  // Success is reported only once the file is there, even if the encoder exited with zero.
  if (!file_exists(staging)) return std::unexpected(std::string("Watermark renderer produced no output file"));
  return {};
}

StageResult compose_watermark(const MediaEngine& tools, const fs::path& source, const fs::path& staging,
                              std::uint8_t jpeg_quality, std::string_view drawing, std::size_t drawing_limit,
                              const WatermarkPlacement& placement) {
  // This check also protects existing files: the staging path is empty now, so the removal after a
  // failure can only hit output of this call.
  if (!fresh_stage_for(source, staging)) {
    return std::unexpected(std::string("Watermark composition requires a rendered source and a new absolute stage"));
  }
  if (jpeg_quality < 1 || jpeg_quality > 100) return std::unexpected(std::string("JPEG quality must be between 1 and 100"));
  const auto family = image_family(source);
  if (!family) return std::unexpected(std::string("Text watermarking requires a resized JPEG, PNG or TIFF stage"));
  // A cheap check of the outer shape, not a parse: the text must be longer than the 5 characters
  // of "<svg ", fit the caller's limit, and begin and end as one svg element. The space after
  // "<svg" means the root tag must carry something after its name, as the one from
  // logo_watermark_svg does.
  if (drawing.size() <= 5 || drawing.size() > drawing_limit || !drawing.starts_with("<svg ") ||
      !drawing.ends_with("</svg>")) {
    return std::unexpected(std::string("Invalid or oversized Ambrisa watermark SVG"));
  }
  // Width and height are only tested here; run_composition uses just x and y, and the drawn size
  // comes from the SVG itself.
  if (placement.x > kPlacementLimit || placement.y > kPlacementLimit || placement.width == 0 || placement.height == 0) {
    return std::unexpected(std::string("Invalid Ambrisa watermark placement"));
  }
  if (!staging.has_parent_path()) return std::unexpected(std::string("Watermark output has no parent directory"));

  const std::string uuid = platform::Uuid::random_v4().to_string();
  const Intermediates files{intermediate(staging, "watermark", uuid, ".svg"),
                            intermediate(staging, "watermark", uuid, ".png"),
                            intermediate(staging, "watermark", uuid, ".v")};
  auto result = run_composition(tools, source, staging, jpeg_quality, drawing, placement, *family, files);
  // run_composition returns at the first failing step without cleaning up, so some of these may
  // not exist.
  remove_files({files.svg, files.png, files.composed});
  if (!result) remove_files({staging});
  return result;
}

}  // namespace

StageResult compose_text_watermark(const MediaEngine& tools, const fs::path& source, const fs::path& staging,
                                   std::uint8_t jpeg_quality, std::string_view drawing,
                                   const WatermarkPlacement& placement) {
  // Differs from the logo path only in the size limit and in taking the drawing ready made.
  return compose_watermark(tools, source, staging, jpeg_quality, drawing, kTextWatermarkSvgLimit, placement);
}

std::string logo_watermark_svg(std::string_view png_bytes, std::uint32_t width, std::uint32_t height,
                               std::uint8_t opacity_percent) {
  char opacity[16];
  // Turns percent into the 0 to 1 scale of SVG: 35 gives "0.350". Even 255, the type's maximum,
  // gives "2.550" and fits the buffer.
  std::snprintf(opacity, sizeof opacity, "%.3f", static_cast<double>(opacity_percent) / 100.0);
  const std::string w = std::to_string(width);
  const std::string h = std::to_string(height);
  // The PNG is embedded as a data URI, so the renderer has no second file to find. Base64 uses no
  // quotes, ampersands or angle brackets, so it needs no escaping inside the attribute. With
  // preserveAspectRatio "none" the logo fills width by height exactly, and a caller that wants its
  // proportions kept must pass a matching size.
  return "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + w + "\" height=\"" + h + "\" viewBox=\"0 0 " + w +
         " " + h + "\"><image x=\"0\" y=\"0\" width=\"" + w + "\" height=\"" + h +
         "\" preserveAspectRatio=\"none\" opacity=\"" + opacity + "\" href=\"data:image/png;base64," +
         platform::base64_encode(png_bytes) + "\"/></svg>";
}

StageResult compose_logo_watermark(const MediaEngine& tools, const fs::path& source, const fs::path& staging,
                                   std::uint8_t jpeg_quality, const fs::path& logo, std::uint8_t opacity_percent,
                                   const WatermarkPlacement& placement) {
  if (!logo.is_absolute() || !file_exists(logo)) {
    return std::unexpected(std::string("Logo watermark must resolve to an installed local PNG"));
  }
  const std::string size_message = "Logo watermark must be a PNG no larger than 5 MB";
  // Judged by the file's extension; the content is not inspected here.
  if (image_family(logo) != ImageFamily::png) return std::unexpected(size_message);
  std::error_code ec;
  // The size is checked before reading, so an oversized logo is never loaded into memory. A file
  // of exactly the limit passes.
  const auto size = fs::file_size(logo, ec);
  if (ec) return std::unexpected(ec.message());
  if (size > kLogoWatermarkFileLimit) return std::unexpected(size_message);
  // Checked before the SVG is built, because these values are written straight into it. Zero
  // opacity is refused too, as it would draw nothing.
  if (opacity_percent < 1 || opacity_percent > 100 || placement.width < 1 || placement.width > kLogoSideLimit ||
      placement.height < 1 || placement.height > kLogoSideLimit) {
    return std::unexpected(std::string("Logo watermark dimensions or opacity are outside supported bounds"));
  }
  std::ifstream in(logo, std::ios::binary);
  if (!in) return std::unexpected(std::string("Cannot read the logo watermark: ") + std::strerror(errno));
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::unexpected(std::string("Cannot read the logo watermark: the file could not be read"));
  const std::string drawing = logo_watermark_svg(bytes, placement.width, placement.height, opacity_percent);
  // Base64 makes 4 characters from every 3 bytes, so the drawing is about a third larger than the
  // file and has a limit of its own.
  return compose_watermark(tools, source, staging, jpeg_quality, drawing, kLogoWatermarkSvgLimit, placement);
}

}  // namespace ambrisa::media
