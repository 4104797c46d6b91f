#pragma once

// The export of one edited photo: the request is checked, the edit rendered
// once at full quality, and the frame handed to one blocking job that writes
// the staging files (the sized frame, screen sharpening, the watermark) in the
// desktop's "edit-staging" folder and publishes the last of them at the
// destination. Every failure is one message for the page; no staging file
// survives an export, finished or not.

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ambrisa/editing/operation.hpp"
#include "ambrisa/media/export_options.hpp"
#include "ambrisa/media/probe.hpp"
#include "ambrisa/platform/uuid.hpp"

namespace ambrisa::desktop {

namespace shell {
struct AppState;
}

// The rendered frame an export starts from: the display-referred (sRGB)
// frame as PNG bytes, and its size.
struct ExportFrame {
  std::string png;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// The blocking part of an export, from the rendered frame to the published file.
struct ExportPixelJob {
  ExportFrame frame;
  media::ZevirExportSizing sizing = media::ExportSizingOriginal{};
  std::filesystem::path staging_folder;
  std::filesystem::path destination;
  std::uint8_t jpeg_quality = 95;
  media::ZevirOutputSharpening sharpening = media::ZevirOutputSharpening::off;
  std::optional<media::ZevirExportWatermark> watermark;
  // The stored logo file of a logo watermark.
  std::optional<std::filesystem::path> logo;
  media::MediaEngine tools;
  std::shared_ptr<const std::atomic<bool>> cancel;
};

struct ExportWritten {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  // The published file's SHA-256, 64 lower-case hexadecimal characters.
  std::string output_blob;
};

// Writes the sized frame, sharpens it and draws the watermark when asked,
// each into a staging file of its own, then copies the last one beside the
// destination, flushes it and renames it into place (a file already there is
// replaced only by the finished one). Stage failures are the export's failure.
std::expected<ExportWritten, std::string> run_export_pixel_job(ExportPixelJob job);

// One export as the page asks for it (`rapid_gpu_export`, a batch item).
struct ExportRequest {
  std::string asset_id;
  std::vector<editing::ZevirOperation> operations;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::string destination;
  std::optional<std::uint8_t> jpeg_quality;
  std::optional<std::string> display_profile;
  std::optional<std::string> soft_proof_profile;
  std::optional<std::string> intent;
  std::optional<bool> black_point_compensation;
  std::optional<std::uint8_t> output_bit_depth;
  std::optional<std::string> export_id;
  std::optional<std::string> metadata_policy;
  std::optional<media::ZevirExportSizing> sizing;
  std::optional<media::ZevirOutputSharpening> sharpening;
  std::optional<media::ZevirExportWatermark> watermark;
  std::optional<std::uint64_t> jpeg_size_limit;
  // A batch names the saved revision the operations came from.
  std::optional<std::int64_t> revision;
  // A batch's cancellation, seen between the steps.
  std::shared_ptr<const std::atomic<bool>> cancel;
};

// Renders the asset's edit at full quality at the given size.
using ExportRenderer = std::function<std::expected<ExportFrame, std::string>(
    shell::AppState& app, const std::string& asset, std::vector<editing::ZevirOperation> operations,
    std::uint32_t width, std::uint32_t height)>;

// The desktop's render road (`run_rapid_render`) as an export asks it: full
// quality, from the original (a proxy is refused), as an export that no
// preview supersedes.
ExportRenderer engine_export_renderer();

// The result record of one export, as the page gets it.
nlohmann::ordered_json export_result_json(const std::string& path, const std::string& mime_type,
                                          const ExportWritten& written, std::uint64_t revision,
                                          std::uint8_t bit_depth);

// Checks the request, renders, runs the pixel job on a blocking task and
// answers the result record (or the first failure's message).
std::expected<nlohmann::ordered_json, std::string> run_export(shell::AppState& app, ExportRequest request,
                                                              const ExportRenderer& renderer);

}  // namespace ambrisa::desktop
