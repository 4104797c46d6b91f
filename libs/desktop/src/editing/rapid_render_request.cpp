#include "ambrisa/desktop/rapid_render_request.hpp"

#include <chrono>

#include "ambrisa/commands/media/original_source.hpp"
#include "ambrisa/db/catalog/assets.hpp"
#include "ambrisa/db/catalog/originals.hpp"
#include "ambrisa/desktop/preview_render_worker.hpp"
#include "ambrisa/editing/managed_assets.hpp"
#include "ambrisa/editing/recipe_hash.hpp"
#include "ambrisa/json/format.hpp"
#include "ambrisa/library/errors.hpp"
#include "ambrisa/platform/base64.hpp"
#include "ambrisa/platform/sha256.hpp"
#include "ambrisa/render/overlay_images.hpp"

namespace ambrisa::desktop {
namespace {

namespace ops = editing::operations;

std::uint64_t now_unix_seconds() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  return since.count() < 0 ? 0 : static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

// The previews of the editor are one caller: each new one supersedes the
// one before it, while exports and mask work keep running.
const platform::Uuid& editor_preview_caller() {
  static const platform::Uuid caller = platform::Uuid::random_v4();
  return caller;
}

PreviewModelsAsked models_asked(const std::vector<editing::ZevirOperation>& operations) {
  PreviewModelsAsked asked;
  for (const auto& operation : operations) {
    if (const auto* detail = std::get_if<ops::Detail>(&operation); detail && detail->super_resolution > 0) {
      asked.super_resolution = true;
    }
    if (std::holds_alternative<ops::RawDenoise>(operation)) asked.raw_denoise = true;
  }
  return asked;
}

std::string lower_extension(const std::filesystem::path& path) {
  std::string extension = path.extension().string();
  if (!extension.empty()) extension.erase(0, 1);
  for (char& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return extension;
}

// What the pixels of the asset come from: its original, reachable now, at
// the size the catalog records.
struct ResolvedSource {
  editing::SourceSnapshot snapshot;
  bool using_proxy = false;
};

std::expected<ResolvedSource, std::string> resolve_render_source(const shell::AppState& app, const platform::Uuid& asset,
                                                                 render::ZevirPreviewQuality quality) {
  if (!app.catalog || !app.library_context) return std::unexpected(std::string("the catalog is not open"));
  auto row = db::catalog::fetch_asset_original(*app.catalog, app.space_id, asset);
  if (!row) return std::unexpected(row.error().message());
  if (!*row) return std::unexpected(std::string("Asset no longer exists"));
  auto original = commands::resolve_space_original(*app.library_context, app.space_id, asset);
  if (!original) return std::unexpected(library::format_library_error(original.error()));
  // Interactive renders read a proxy, never the original; without one (or
  // without a reachable original) there is nothing to render.
  if (!*original || quality == render::ZevirPreviewQuality::Interactive) {
    return std::unexpected(std::string("Original source and Smart Preview are unavailable"));
  }
  auto cards = db::catalog::fetch_asset_details(*app.catalog, app.space_id, {asset});
  if (!cards) return std::unexpected(cards.error().message());
  std::uint32_t width = 0, height = 0;
  if (!cards->empty() && (*cards)[0].pixel_width.value_or(0) > 0 && (*cards)[0].pixel_height.value_or(0) > 0) {
    width = static_cast<std::uint32_t>(*(*cards)[0].pixel_width);
    height = static_cast<std::uint32_t>(*(*cards)[0].pixel_height);
  }
  if (width == 0 || height == 0) return std::unexpected(std::string("the original's size is not known yet"));
  const std::filesystem::path& path = (*original)->path;
  auto digest = platform::sha256_file(path);
  if (!digest) return std::unexpected("I/O error: " + digest.error().message());
  ResolvedSource out;
  editing::SourceSnapshot& s = out.snapshot;
  s.path.text = path.string();
  s.source_blob = digest->sha256;
  s.width = width, s.height = height;
  s.resource_dimensions = std::pair{width, height};
  const std::string extension = lower_extension(path);
  if ((*row)->media_kind == platform::MediaKind::RawImage) {
    s.input_stage = editing::PixelStage::raw_mosaic;
  } else if (extension == "exr" || extension == "hdr" || extension == "pfm") {
    s.input_stage = editing::PixelStage::linear_rgb;
  } else {
    s.input_stage = editing::PixelStage::display_rgb;
  }
  return out;
}

}  // namespace

std::expected<GpuPreviewResult, std::string> run_rapid_render(shell::AppState& app, RapidRenderRequest request) {
  if (request.width == 0 || request.height == 0) return std::unexpected(std::string("preview dimensions must be positive"));
  request.operations = editing::rebind_edit_asset_paths(app.data_root / "edit-assets", std::move(request.operations));
  const PreviewModelsAsked asked = models_asked(request.operations);
  auto asset = platform::Uuid::parse(request.asset_id);
  if (!asset) return std::unexpected(asset.error());
  auto source = resolve_render_source(app, *asset, request.quality);
  if (!source) return std::unexpected(source.error());

  editing::ZevirEditDocument document;
  document.version = 1;
  document.document_id = platform::Uuid::random_v4();
  document.asset_id = *asset;
  document.source = std::move(source->snapshot);
  document.rapid_build = "rapid-phase1-ui";
  document.saved_at_unix_seconds = now_unix_seconds();
  if (!request.operations.empty()) {
    document.operations = std::move(request.operations);
    document.revision = 1;
  }

  auto worker = ensure_preview_render_worker(app, asked);
  if (!worker) return std::unexpected(worker.error());
  auto recipe = editing::edit_recipe_hash(document);
  if (!recipe) return std::unexpected(recipe.error().text());

  render::RapidPreviewOptions options;
  options.request_id = platform::Uuid::random_v4();
  options.caller_id = editor_preview_caller();
  options.revision = document.revision;
  options.width = request.width, options.height = request.height;
  options.roi = request.roi;
  options.quality = request.quality;
  if (!render::preview_options_are_valid(options)) return std::unexpected(std::string("rapid preview request is invalid"));
  const std::string source_blob = document.source.source_blob;
  const platform::Uuid document_id = document.document_id;
  auto output = render::submit_rapid_render(*worker, std::move(document), options, {}, render::RapidRenderKind::Preview);
  if (!output) return std::unexpected(output.error().message());
  if (output->display_bytes.size() < std::size_t{output->width} * output->height * 4) {
    return std::unexpected(std::string("Rapid GPU returned an invalid RGBA frame"));
  }
  const std::size_t frame_bytes = std::size_t{output->width} * output->height * 4;
  auto png = render::overlays::encode_png_rgba8(std::span(output->display_bytes.data(), frame_bytes), output->width,
                                                output->height);
  if (!png) return std::unexpected(png.error());

  GpuPreviewResult result;
  result.width = output->width, result.height = output->height;
  result.revision = output->revision;
  result.png_base64 = platform::base64_encode(*png);
  result.document_id = document_id;
  result.source_blob = source_blob;
  result.recipe_hash = std::move(*recipe);
  result.using_proxy = source->using_proxy;
  return result;
}

std::string gpu_preview_result_json(const GpuPreviewResult& r) {
  std::string out = "{\"width\":" + std::to_string(r.width) + ",\"height\":" + std::to_string(r.height) +
                    ",\"revision\":" + std::to_string(r.revision) + ",\"pngBase64\":";
  json::append_string(out, r.png_base64);
  out += ",\"documentId\":";
  json::append_string(out, r.document_id.to_string());
  out += ",\"sourceBlob\":";
  json::append_string(out, r.source_blob);
  out += ",\"recipeHash\":";
  json::append_string(out, r.recipe_hash);
  out += std::string(",\"usingProxy\":") + (r.using_proxy ? "true" : "false");
  out += ",\"autoEnhanceSuggestion\":null,\"hdrRgba16fBase64\":null,\"hdrColorSpace\":null,\"hdrHistogram\":null}";
  return out;
}

}  // namespace ambrisa::desktop
