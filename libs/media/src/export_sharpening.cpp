
/*
 * Sharpens an already rendered export frame for screen viewing by running the bundled `vips` tool
 * in several passes. sharpen_export_output checks the request, picks working file names beside the
 * staging file and calls run_sharpening, which sharpens, rebuilds the alpha band if the source has
 * one, and encodes into the staging file. The passes hand pixels on through files, so their order
 * matters. Cleanup sits in the outer function, so every early return from run_sharpening still
 * gets its working files removed.
 */
#include "ambrisa/media/export_stages.hpp"
#include "ambrisa/platform/uuid.hpp"
#include "export_stage_run.hpp"
#include "vips_in_process.hpp"

namespace ambrisa::media {

namespace fs = std::filesystem;
using namespace export_stage;

namespace {

// The unsharp amount (`--m2`) of each screen level; the other options are fixed.
const char* sharpen_amount(ZevirOutputSharpening level) {
  switch (level) {
    case ZevirOutputSharpening::screen_low:
      return "1.5";
    case ZevirOutputSharpening::screen_standard:
      return "3";
    case ZevirOutputSharpening::screen_high:
      return "4.5";
    case ZevirOutputSharpening::off:
      break;
  }
  // For `off`, which sharpen_export_output refuses before it asks for an amount.
  return "0";
}

// One path of bandjoin's image list: "/" for "\", and "\ " for a space.
std::string image_list_entry(const fs::path& file) {
  std::string out;
  for (char c : file.string()) {
    if (c == '\\') {
      out += '/';
    } else if (c == ' ') {
      out += "\\ ";
    } else {
      out += c;
    }
  }
  return out;
}

// Working files of one call; color, alpha and joined are written only when the source has an alpha
// band.
struct Intermediates {
  fs::path sharpened, color, alpha, joined;
};

StageResult run_sharpening(const MediaEngine& tools, const fs::path& source, const fs::path& staging,
                           std::uint8_t jpeg_quality, ZevirOutputSharpening sharpening, ImageFamily family,
                           const Intermediates& files) {
  // Read from the source before the first pass, since the band layout decides whether the split
  // and join below are needed.
  auto bands = read_image_bands(source);
  if (!bands) return std::unexpected(bands.error());

  // `--m1` of 0 adds no sharpening to flat areas, so raising the level strengthens edges without
  // raising noise there.
  if (auto run = run_vips(tools, {"sharpen", source.string(), files.sharpened.string(), "--sigma", "0.5", "--x1", "2",
                                  "--y2", "10", "--y3", "20", "--m1", "0", "--m2", sharpen_amount(sharpening)});
      !run) {
    return std::unexpected(run.error().started
                               ? std::string("Bundled libvips output sharpening failed: ") + run.error().text
                               : std::string("Cannot start bundled libvips output sharpening: ") + run.error().text);
  }
  // A zero exit status alone is not taken as proof of output, because the next pass has to open
  // this file.
  if (!file_exists(files.sharpened)) {
    return std::unexpected(std::string("Bundled libvips sharpening operation produced no working image"));
  }

  fs::path encode_input = files.sharpened;
  if (bands->alpha) {
    // Colour bands from the sharpened image, the alpha band from the source.
    const std::string alpha_index = std::to_string(bands->count - 1);
    // With RGBA the count is 4 and alpha_index is 3: "color" takes 3 bands starting at band 0,
    // "alpha" takes band 3, and "join" puts them back in that order. With grey plus alpha the
    // count is 2, so each side gives one band. The join must stay last, as it reads what the other
    // two wrote. The names also go into the error texts.
    const std::pair<const char*, std::vector<std::string>> stages[] = {
        {"color", {"extract_band", files.sharpened.string(), files.color.string(), "0", "--n", alpha_index}},
        {"alpha", {"extract_band", source.string(), files.alpha.string(), alpha_index}},
        {"join",
         {"bandjoin", image_list_entry(files.color) + " " + image_list_entry(files.alpha), files.joined.string()}},
    };
    for (const auto& [name, args] : stages) {
      if (auto run = run_vips(tools, args); !run) {
        return std::unexpected(run.error().started
                                   ? "Bundled libvips " + std::string(name) + " stage failed: " + run.error().text
                                   : "Cannot start bundled libvips " + std::string(name) + " stage: " + run.error().text);
      }
    }
    encode_input = files.joined;
  }

  std::vector<std::string> encode{encoder_operation(family), encode_input.string(), staging.string()};
  // Only the JPEG encoder is given a quality; jpeg_quality has no effect on PNG and TIFF.
  if (family == ImageFamily::jpeg) {
    encode.push_back("--Q");
    encode.push_back(std::to_string(jpeg_quality));
  }
  if (auto run = run_vips(tools, std::move(encode)); !run) {
    return std::unexpected(run.error().started
                               ? std::string("Bundled libvips sharpened output encoder failed: ") + run.error().text
                               : std::string("Cannot start bundled libvips sharpened image encoder: ") + run.error().text);
  }
  if (!file_exists(staging)) return std::unexpected(std::string("Bundled libvips output sharpening produced no file"));
  return {};
}

}  // namespace

StageResult sharpen_export_output(const MediaEngine& tools, const fs::path& source, const fs::path& staging,
                                  std::uint8_t jpeg_quality, ZevirOutputSharpening sharpening) {
  if (sharpening == ZevirOutputSharpening::off) return std::unexpected(std::string("No output sharpening was requested"));
  // The staging path has to be unused here, because the failure path below deletes whatever it
  // holds.
  if (!fresh_stage_for(source, staging)) {
    return std::unexpected(std::string("Output sharpening requires a rendered source and a new absolute staging file"));
  }
  if (jpeg_quality < 1 || jpeg_quality > 100) return std::unexpected(std::string("JPEG quality must be between 1 and 100"));
  const auto family = image_family(source);
  if (!family) return std::unexpected(std::string("The sharpen stage requires a resized JPEG, PNG or TIFF frame"));
  // The encoder follows the source's family, so a .png stage for a .jpg source would hold JPEG
  // data under the wrong name. A .jpeg stage for a .jpg source passes, as both are one family.
  if (image_family(staging) != family) {
    return std::unexpected(std::string("Screen sharpening must keep the staging image format"));
  }

  // A random id for each call keeps exports that run side by side in one folder from sharing
  // working files.
  const std::string uuid = platform::Uuid::random_v4().to_string();
  const Intermediates files{intermediate(staging, "output-sharpen", uuid, ".v"),
                            intermediate(staging, "output-color", uuid, ".v"),
                            intermediate(staging, "output-alpha", uuid, ".v"),
                            intermediate(staging, "output-joined", uuid, ".v")};
  auto result = run_sharpening(tools, source, staging, jpeg_quality, sharpening, *family, files);
  // Runs after success and failure alike, and covers names that were never written.
  remove_files({files.sharpened, files.color, files.alpha, files.joined});
  // A failed encoder may leave a partial file, which must not be mistaken for a finished stage.
  if (!result) remove_files({staging});
  return result;
}

}  // namespace ambrisa::media
