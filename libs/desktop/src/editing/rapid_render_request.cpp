/*
 * Renders one frame of an asset with its edit operations and returns it as base64 PNG, with
 * optional HDR data and linear samples. A request is first turned into a source snapshot: which
 * file the pixels come from, its digest, frame size and pixel stage, and a smaller proxy if one
 * exists. That snapshot and the operations form a document made for this render, which is hashed
 * and then handed to the shared preview worker. Failures come back as text, and the first one ends
 * the request. The result can also be written out as JSON.
 */
#include "ambrisa/desktop/rapid_render_request.hpp"

#include <cctype>
#include <chrono>

#include <vips/vips.h>

#include "ambrisa/commands/media/original_source.hpp"
#include "ambrisa/db/catalog/assets.hpp"
#include "ambrisa/db/catalog/originals.hpp"
#include "ambrisa/db/catalog/thumbnail_tier_path.hpp"
#include "ambrisa/desktop/preview_render_worker.hpp"
#include "ambrisa/editing/managed_assets.hpp"
#include "ambrisa/editing/recipe_hash.hpp"
#include "ambrisa/json/format.hpp"
#include "ambrisa/library/errors.hpp"
#include "ambrisa/platform/base64.hpp"
#include "ambrisa/platform/sha256.hpp"
#include "ambrisa/render/overlay_images.hpp"
#include "ambrisa/render/raw_source.hpp"

namespace ambrisa::desktop {
namespace {

namespace ops = editing::operations;

// A clock set before 1970 gives 0, since a negative count would wrap to a huge unsigned number.
std::uint64_t now_unix_seconds() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  return since.count() < 0 ? 0 : static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

// The previews of the editor are one caller: each new one supersedes the
// one before it, while exports and mask work keep running.
const platform::Uuid& editor_preview_caller() {
  // Made on the first call and kept for the life of the process, so successive previews carry the
  // same id.
  static const platform::Uuid caller = platform::Uuid::random_v4();
  return caller;
}

// A `Detail` operation counts when its factor is above 0, while a `RawDenoise` counts by being
// present. A list with a factor of 2 and a `RawDenoise` sets both flags; an empty list sets
// neither.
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

// Gives the extension without its dot, so "scan.EXR" becomes "exr" and a name without one gives an
// empty string. The cast to unsigned char is needed because `tolower` is undefined for negative
// values.
std::string lower_extension(const std::filesystem::path& path) {
  std::string extension = path.extension().string();
  if (!extension.empty()) extension.erase(0, 1);
  for (char& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return extension;
}

// A file's pixel size from its header, the format taken from its leading
// bytes (libvips reads no pixels for this).
std::expected<std::pair<std::uint32_t, std::uint32_t>, std::string> image_header_size(const std::filesystem::path& path) {
  // The library is started once, on the first call. A failure is remembered too, so later calls
  // report it without trying again.
  static const bool ready = VIPS_INIT("ambrisa") == 0;
  if (!ready) return std::unexpected(std::string("libvips could not be started"));
  VipsImage* image = vips_image_new_from_file(path.c_str(), nullptr);
  if (!image) {
    std::string message = vips_error_buffer();
    // The message was copied first, because clearing empties the shared buffer. Without the
    // clearing, this text would still be there when a later failure is reported.
    vips_error_clear();
    while (!message.empty() && std::isspace(static_cast<unsigned char>(message.back()))) message.pop_back();
    return std::unexpected("cannot read the image header of " + path.string() + ": " + message);
  }
  const auto size = std::pair{static_cast<std::uint32_t>(vips_image_get_width(image)),
                              static_cast<std::uint32_t>(vips_image_get_height(image))};
  // The image is released once both numbers are copied out; `size` holds no reference to it.
  g_object_unref(image);
  return size;
}

bool is_existing_file(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::is_regular_file(path, ec);
}

// <cache root>/smart-previews/<asset id>-<original blob hash>.jpg, when it exists.
std::optional<std::filesystem::path> smart_preview_path(const std::filesystem::path& cache_root,
                                                        const platform::Uuid& asset, const std::string& blob) {
  // The hash in the name ties the preview to the bytes it was made from: when the original's hash
  // changes, the old preview is no longer found.
  auto path = cache_root / "smart-previews" / (asset.to_string() + "-" + blob + ".jpg");
  if (!is_existing_file(path)) return std::nullopt;
  return path;
}

// The stored thumbnail of the tier when its file exists.
std::expected<std::optional<std::filesystem::path>, std::string> thumbnail_proxy(const shell::AppState& app,
                                                                                 const platform::Uuid& asset,
                                                                                 std::string_view tier) {
  auto path = db::catalog::current_thumbnail_path(*app.catalog, asset, tier);
  if (!path) return std::unexpected(path.error().message());
  // A thumbnail the catalog records but whose file is gone counts as absent, not as a failure, so
  // the caller can go on to another proxy.
  if (!*path || !is_existing_file(**path)) return std::optional<std::filesystem::path>{};
  return std::optional<std::filesystem::path>(**path);
}

// Interactive renders prefer the smallest proxy, the others the largest.
std::expected<std::optional<std::filesystem::path>, std::string> choose_proxy(
    const shell::AppState& app, const platform::Uuid& asset, render::ZevirPreviewQuality quality,
    const std::optional<std::filesystem::path>& smart_preview) {
  // Outside interactive quality the order is the smart preview, then the "preview" tier.
  // Interactive quality tries "tiny", the smart preview, then "grid". Finding none is an empty
  // result, not an error.
  const bool interactive = quality == render::ZevirPreviewQuality::Interactive;
  if (!interactive) {
    if (smart_preview) return smart_preview;
    return thumbnail_proxy(app, asset, "preview");
  }
  auto tiny = thumbnail_proxy(app, asset, "tiny");
  // Returns in two cases: the lookup failed, or it found a file. An empty success falls through to
  // the next choice.
  if (!tiny || *tiny) return tiny;
  if (smart_preview) return smart_preview;
  return thumbnail_proxy(app, asset, "grid");
}

std::expected<std::string, std::string> file_digest(const std::filesystem::path& path) {
  auto digest = platform::sha256_file(path);
  if (!digest) return std::unexpected("I/O error: " + digest.error().message());
  return digest->sha256;
}

std::string size_text(std::uint32_t width, std::uint32_t height) {
  return std::to_string(width) + "x" + std::to_string(height);
}

// What the pixels of the asset come from: its original when it is reachable
// (with a proxy beside it when there is one), else the proxy alone.
struct ResolvedSource {
  editing::SourceSnapshot snapshot;
  // Stays false when a proxy merely accompanies a reachable original. The export relies on this to
  // refuse frames made from a proxy alone.
  bool using_proxy = false;
};

// Gathers the catalog row, the proxy, the original and the size first, then fills the snapshot in
// one of two ways. With a reachable original the file itself is hashed and any proxy is checked
// against the frame. Without one the proxy is required, and the catalog supplies the identity of
// the original.
std::expected<ResolvedSource, std::string> resolve_render_source(const shell::AppState& app, const platform::Uuid& asset,
                                                                 render::ZevirPreviewQuality quality) {
  if (!app.catalog || !app.library_context) return std::unexpected(std::string("the catalog is not open"));
  auto row = db::catalog::fetch_asset_original(*app.catalog, app.space_id, asset);
  if (!row) return std::unexpected(row.error().message());
  if (!*row) return std::unexpected(std::string("Asset no longer exists"));
  // A reference into `row`, which therefore has to stay alive and unchanged until the offline
  // branch has copied the hash.
  const std::string& blob = (*row)->original_blob_hash.hex;
  auto proxy = choose_proxy(app, asset, quality, smart_preview_path(app.cache_root, asset, blob));
  if (!proxy) return std::unexpected(proxy.error());
  auto original = commands::resolve_space_original(*app.library_context, app.space_id, asset);
  if (!original) return std::unexpected(library::format_library_error(original.error()));
  auto cards = db::catalog::fetch_asset_details(*app.catalog, app.space_id, {asset});
  if (!cards) return std::unexpected(cards.error().message());
  std::optional<std::pair<std::uint32_t, std::uint32_t>> catalog_size;
  // Both sides must be present and positive; a missing or zero value makes the size come from a
  // file header instead.
  if (!cards->empty() && (*cards)[0].pixel_width.value_or(0) > 0 && (*cards)[0].pixel_height.value_or(0) > 0) {
    catalog_size = std::pair{static_cast<std::uint32_t>(*(*cards)[0].pixel_width),
                             static_cast<std::uint32_t>(*(*cards)[0].pixel_height)};
  }
  // Tells an original that is merely out of reach from a lookup that failed, which has already
  // returned above.
  const bool reachable = original->has_value();

  // The frame size: the catalog's, else the header of the original (outside
  // interactive quality) or of the proxy.
  std::optional<std::filesystem::path> size_source;
  // Interactive quality takes its size from a proxy, not from the original. Without a proxy such a
  // request ends at the check below, even if the catalog knows the size.
  if (quality != render::ZevirPreviewQuality::Interactive && reachable) {
    size_source = (**original).path;
  } else if (*proxy) {
    size_source = **proxy;
  }
  if (!size_source) return std::unexpected(std::string("Original source and Smart Preview are unavailable"));
  std::pair<std::uint32_t, std::uint32_t> size;
  if (catalog_size) {
    size = *catalog_size;
  } else {
    auto read = image_header_size(*size_source);
    if (!read) return std::unexpected(read.error());
    size = *read;
  }
  const auto [width, height] = size;
  if (width == 0 || height == 0) return std::unexpected("invalid dimensions: " + size_text(width, height));

  ResolvedSource out;
  editing::SourceSnapshot& s = out.snapshot;
  s.width = width, s.height = height;
  s.resource_dimensions = size;
  s.input_stage = editing::PixelStage::display_rgb;
  if (reachable) {
    const std::filesystem::path& path = (**original).path;
    // Files with a raw name skip this comparison. For others, a header that cannot be read does
    // not fail here, but a different size does: with 6000x4000 expected, a header of 4000x6000 is
    // refused.
    if (!render::is_raw_file_name(path)) {
      // A header that disagrees with the catalog means another file.
      if (auto found = image_header_size(path); found && *found != size) {
        return std::unexpected("source dimensions mismatch: " + path.string() + " expected " + size_text(width, height) +
                               ", found " + size_text(found->first, found->second));
      }
    }
    // The digest is taken from the file as it is now, not from the hash in the catalog, so the
    // snapshot names the bytes on disk.
    auto digest = file_digest(path);
    if (!digest) return std::unexpected(digest.error());
    s.path.text = path.string();
    s.source_blob = std::move(*digest);
    const std::string extension = lower_extension(path);
    // The media kind in the catalog goes before the extension. Files that match neither test keep
    // the display stage set above.
    if ((*row)->media_kind == platform::MediaKind::RawImage) {
      s.input_stage = editing::PixelStage::raw_mosaic;
    } else if (extension == "exr" || extension == "hdr" || extension == "pfm") {
      s.input_stage = editing::PixelStage::linear_rgb;
    }
    if (*proxy) {
      auto proxy_size = image_header_size(**proxy);
      if (!proxy_size) return std::unexpected("I/O error: " + proxy_size.error());
      // A proxy may be no larger than the frame on either side. For a 6000x4000 frame a 2048x1365
      // proxy passes, while 2048x4500 fails on its height.
      if (proxy_size->first == 0 || proxy_size->second == 0 || proxy_size->first > width ||
          proxy_size->second > height) {
        return std::unexpected("invalid dimensions: " + size_text(proxy_size->first, proxy_size->second));
      }
      auto proxy_digest = file_digest(**proxy);
      if (!proxy_digest) return std::unexpected(proxy_digest.error());
      s.proxy_path = editing::RecordedPath{(*proxy)->string()};
      s.proxy_blob = std::move(*proxy_digest);
    }
    return out;
  }
  // Offline: the proxy stands in, under the first recorded source's path.
  if (!*proxy) return std::unexpected(std::string("Smart Preview is unavailable"));
  auto sources = db::catalog::fetch_asset_original_sources(*app.catalog, asset);
  if (!sources) return std::unexpected(sources.error().message());
  // With no recorded source, a path under the cache root is made from the asset id, so the
  // snapshot still has a path. Nothing here opens it.
  s.path.text = sources->empty()
                    ? (app.cache_root / "offline-originals" / (asset.to_string() + ".source")).string()
                    : (std::filesystem::path((*sources)[0].root_path) / (*sources)[0].relative_path).string();
  // The original cannot be read to be hashed, so the catalog's hash identifies it. The proxy is
  // present and is hashed itself.
  s.source_blob = blob;
  auto proxy_digest = file_digest(**proxy);
  if (!proxy_digest) return std::unexpected(proxy_digest.error());
  s.proxy_path = editing::RecordedPath{(*proxy)->string()};
  s.proxy_blob = std::move(*proxy_digest);
  out.using_proxy = true;
  return out;
}

}  // namespace

// Cheap checks come first, then source, worker and render. Values needed from the request or the
// document are taken before either is moved on, so the order of the statements matters in several
// places.
std::expected<GpuPreviewResult, std::string> run_rapid_render(shell::AppState& app, RapidRenderRequest request) {
  if (request.width == 0 || request.height == 0) return std::unexpected(std::string("preview dimensions must be positive"));
  // Done before anything else reads the operations, so the document and the recipe hash are built
  // from the rebound paths.
  request.operations = editing::rebind_edit_asset_paths(app.data_root / "edit-assets", std::move(request.operations));
  // Has to come before the operations are moved into the document, after which the request's list
  // can no longer be relied on.
  const PreviewModelsAsked asked = models_asked(request.operations);
  // HDR is dropped without an error above 8,000,000 pixels: 2560x1440 is 3,686,400 and keeps it,
  // while 3840x2160 is 8,294,400 and gets the ordinary output. The product is taken in 64 bits
  // because two 32-bit sides could overflow.
  const bool hdr_output = request.hdr && std::uint64_t{request.width} * request.height <= 8'000'000;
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
  // Without operations the document keeps its default revision, and that value is what the options
  // and the result report.
  if (!request.operations.empty()) {
    document.operations = std::move(request.operations);
    document.revision = 1;
  }

  auto worker = ensure_preview_render_worker(app, asked);
  if (!worker) return std::unexpected(worker.error());
  // The hash needs the finished document and must be taken before the document is moved to the
  // worker.
  auto recipe = editing::edit_recipe_hash(document);
  if (!recipe) return std::unexpected(recipe.error().text());

  render::RapidPreviewOptions options;
  options.request_id = platform::Uuid::random_v4();
  options.caller_id =
      request.kind == render::RapidRenderKind::Preview ? editor_preview_caller() : platform::Uuid::random_v4();
  options.revision = document.revision;
  options.width = request.width, options.height = request.height;
  options.roi = request.roi;
  // HDR output raises the render to full quality, but the source was already chosen with the
  // quality the request asked for.
  options.quality = hdr_output ? render::ZevirPreviewQuality::Full : request.quality;
  // Linear pixels are requested when either the HDR fields or the luminance samples will be made
  // from them.
  options.linear_output = hdr_output || request.luminance_sampling;
  if (!render::preview_options_are_valid(options)) return std::unexpected(std::string("rapid preview request is invalid"));
  // Copied, like the document id below, because the document is moved into the render call and the
  // result needs both.
  const std::string source_blob = document.source.source_blob;
  const platform::Uuid document_id = document.document_id;
  auto output = render::submit_rapid_render(*worker, std::move(document), options, {}, request.kind);
  if (!output) return std::unexpected(output.error().message());
  // Four bytes per pixel are required: a 1920x1080 frame needs 8,294,400. A longer buffer is
  // accepted, and the encoder then gets just the first part of that length.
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
  // The histogram and the encoded pixels are set together, as the JSON writer expects both or
  // neither. If no linear pixels came back, both stay unset and the PNG is still returned.
  if (hdr_output && output->linear_pixels) {
    auto histogram = compute_hdr_histogram(output->linear_pixels->pixels);
    if (!histogram) return std::unexpected(histogram.error());
    result.hdr_histogram = *histogram;
    result.hdr_rgba16f_base64 = encode_rgba16f_base64(output->linear_pixels->pixels);
  }
  // Must follow the HDR block: the pixels are moved out here, and the block above still reads
  // them.
  if (request.luminance_sampling && output->linear_pixels) {
    result.linear_samples = std::move(output->linear_pixels->pixels);
  }
  return result;
}

// The object is built by hand in a fixed key order. Text goes through `append_string`, which
// writes it as a JSON string, while numbers and booleans are added directly.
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
  out += ",\"autoEnhanceSuggestion\":null";
  // This key is left out when there is no proxy, whereas the HDR keys below are written as null.
  if (const auto& proxy = r.luminance_sampling_proxy) {
    out += ",\"luminanceSamplingProxy\":{\"width\":" + std::to_string(proxy->width) +
           ",\"height\":" + std::to_string(proxy->height) + ",\"rgba16fBase64\":";
    json::append_string(out, proxy->rgba16f_base64);
    out += '}';
  }
  // The three HDR keys are filled together or are null together. Either branch also writes the
  // brace that closes the object, so a new key has to go before this point.
  if (r.hdr_rgba16f_base64 && r.hdr_histogram) {
    out += ",\"hdrRgba16fBase64\":";
    json::append_string(out, *r.hdr_rgba16f_base64);
    out += ",\"hdrColorSpace\":\"linear-srgb\",\"hdrHistogram\":" + hdr_histogram_json(*r.hdr_histogram) + "}";
  } else {
    out += ",\"hdrRgba16fBase64\":null,\"hdrColorSpace\":null,\"hdrHistogram\":null}";
  }
  return out;
}

}  // namespace ambrisa::desktop
