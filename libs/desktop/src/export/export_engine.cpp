/*
 * Exports an edited asset to an image file. The request is checked first, then a renderer supplies
 * the frame as PNG bytes, and a separate thread turns it into the finished file. There the frame
 * is resized and encoded, then sharpened and watermarked if asked, with a staging file for each
 * stage. The finished file is copied beside the destination, hashed and renamed into place.
 * Cancellation is a shared flag looked at between steps, and staging files are removed however the
 * job ends.
 */
#include "ambrisa/desktop/export_engine.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <future>
#include <system_error>

#include "ambrisa/db/catalog/edit_documents.hpp"
#include "ambrisa/desktop/shell/app_state.hpp"
#include "ambrisa/editing/managed_assets.hpp"
#include "ambrisa/library/original.hpp"
#include "ambrisa/media/export_main_stage.hpp"
#include "ambrisa/media/watermark_layout.hpp"
#include "ambrisa/platform/private_file.hpp"
#include "ambrisa/platform/sha256.hpp"
#include "ambrisa/platform/utf8.hpp"
#include "ambrisa/render/export_sizing.hpp"
#include "ambrisa/desktop/rapid_render_request.hpp"
#include "ambrisa/render/overlay_images.hpp"

namespace ambrisa::desktop {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kCanceled = "export canceled";

// A null flag means the export cannot be canceled.
bool cancelled(const std::shared_ptr<const std::atomic<bool>>& flag) { return flag && flag->load(); }

// A dot at the start of the name does not begin an extension: ".png" gives an empty string,
// "a.b.JPG" gives "jpg". Letters are lowered by hand for ASCII, so the locale has no influence.
std::string lower_extension(const fs::path& file) {
  const std::string name = file.filename().string();
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return {};
  std::string ext = name.substr(dot + 1);
  for (char& c : ext) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return ext;
}

// Carries the sizing over to the renderer's own types; a choice that is neither a long edge nor a
// box keeps the original size.
render::ExportSizing render_sizing(const media::ZevirExportSizing& sizing) {
  if (const auto* edge = std::get_if<media::ExportSizingLongEdge>(&sizing)) {
    return render::LongEdge{edge->pixels, edge->allow_upscale};
  }
  if (const auto* box = std::get_if<media::ExportSizingFitInside>(&sizing)) {
    return render::FitInside{box->width, box->height, box->allow_upscale};
  }
  return render::OriginalSize{};
}

// The random id keeps exports that run at the same time from sharing a staging file. A kind of
// "sharp-" and "jpg" give ".ambrisa-export-sharp-", the id and ".jpg".
std::string stage_name(std::string_view kind, const std::string& extension) {
  return ".ambrisa-export-" + std::string(kind) + platform::Uuid::random_v4().to_string() + "." + extension;
}

// Every staging file of one export; whatever exists of them is removed when
// the export ends, on every path.
struct StagingPlan {
  // An empty path means that the stage was not reached or has nothing left to remove. The first
  // three lie in the staging folder, `commit` in the folder of the destination.
  fs::path main, sharpen, watermark, commit;
  ~StagingPlan() {
    // Removal errors are ignored: a destructor must not throw, and a planned file may not exist
    // yet.
    std::error_code ec;
    for (const fs::path* file : {&main, &commit, &sharpen, &watermark}) {
      if (!file->empty()) fs::remove(*file, ec);
    }
  }
};

std::string errno_text(int error) { return std::error_code(error, std::generic_category()).message(); }

// Copies `from` into the new file `to` and flushes it to disk.
std::expected<void, std::string> copy_flushed(const fs::path& from, const fs::path& to) {
  const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return std::unexpected("Cannot read the finished export " + from.string() + ": " + errno_text(errno));
  // `O_EXCL` refuses a name that already exists and `O_NOFOLLOW` a symbolic link, so the copy goes
  // into a file created by this call.
  const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (out < 0) {
    // Saved at once, because closing the input may overwrite `errno`.
    const int error = errno;
    ::close(in);
    return std::unexpected("Cannot create the export file " + to.string() + ": " + errno_text(error));
  }
  std::vector<char> buffer(1 << 20);
  int error = 0;
  for (;;) {
    const ssize_t got = ::read(in, buffer.data(), buffer.size());
    if (got < 0) {
      // A signal interrupted the read before any data arrived; that is no failure, so it is tried
      // again.
      if (errno == EINTR) continue;
      error = errno;
      break;
    }
    if (got == 0) break;
    // A write may take less than it was given. If 400,000 of 1,048,576 bytes are accepted, the
    // next round starts at that offset with 648,576 left.
    for (ssize_t done = 0; done < got;) {
      const ssize_t put = ::write(out, buffer.data() + done, static_cast<std::size_t>(got - done));
      if (put < 0) {
        if (errno == EINTR) continue;
        error = errno;
        break;
      }
      done += put;
    }
    // The break above leaves just the inner loop, so a write error has to end the outer one here.
    if (error != 0) break;
  }
  // Flushing is skipped after a failed copy, and the first error is the one reported.
  if (error == 0 && ::fsync(out) != 0) error = errno;
  ::close(in);
  // Closing can itself report a failed write, so its result counts unless an earlier error is
  // already held.
  if (::close(out) != 0 && error == 0) error = errno;
  if (error != 0) return std::unexpected("Cannot write the export file " + to.string() + ": " + errno_text(error));
  return {};
}

// The stage's failure, or the cancellation seen after it.
std::expected<void, std::string> after_stage(media::StageResult result,
                                             const std::shared_ptr<const std::atomic<bool>>& cancel) {
  // A failure of the stage takes precedence over a cancellation, so its message is not hidden by
  // "export canceled".
  if (!result) return std::unexpected(std::move(result.error()));
  if (cancelled(cancel)) return std::unexpected(std::string(kCanceled));
  return {};
}

// The caller must have checked that the job has a watermark. One with a logo id is drawn as an
// image and needs the logo's path in the job; any other is drawn as text. Both are laid out for
// the size of the written file, not for that of the rendered frame.
std::expected<void, std::string> draw_watermark(const ExportPixelJob& job, const fs::path& from, const fs::path& to,
                                                media::FrameSize written) {
  const auto& watermark = *job.watermark;
  if (watermark.logo_id) {
    if (!job.logo) return std::unexpected(std::string("Logo watermark must resolve to an installed local PNG"));
    auto logo_size = media::read_image_size(*job.logo);
    if (!logo_size) return std::unexpected(std::move(logo_size.error()));
    auto placement =
        media::logo_watermark_geometry(watermark, written.width, written.height, logo_size->width, logo_size->height);
    if (!placement) return std::unexpected(std::move(placement.error()));
    return media::compose_logo_watermark(job.tools, from, to, job.jpeg_quality, *job.logo, watermark.opacity_percent,
                                         *placement);
  }
  auto layout = media::text_watermark_layout(watermark, written.width, written.height);
  if (!layout) return std::unexpected(std::move(layout.error()));
  return media::compose_text_watermark(job.tools, from, to, job.jpeg_quality, layout->svg, layout->placement);
}

}  // namespace

// Takes the job by value and works on files alone, without the app state, so it can run on another
// thread. Both folders are created when missing, before any pixel work begins.
std::expected<ExportWritten, std::string> run_export_pixel_job(ExportPixelJob job) {
  if (cancelled(job.cancel)) return std::unexpected(std::string(kCanceled));
  const std::string extension = lower_extension(job.destination);
  if (!job.destination.is_absolute() || !job.destination.has_parent_path()) {
    return std::unexpected(std::string("export destination has no parent directory"));
  }
  std::error_code ec;
  fs::create_directories(job.staging_folder, ec);
  if (ec) return std::unexpected(ec.message());
  const fs::path folder = job.destination.parent_path();
  fs::create_directories(folder, ec);
  if (ec) return std::unexpected(ec.message());

  // Sizing starts from the frame that was actually rendered, not from the size the request named.
  auto target = render::export_target_size(job.frame.width, job.frame.height, render_sizing(job.sizing));
  if (!target) return std::unexpected(std::move(target.error()));
  const media::FrameSize written{target->width, target->height};

  StagingPlan plan;
  // The path is recorded in the plan before the file is written, so a partly written file is
  // removed too. The later stages keep the same order.
  plan.main = job.staging_folder / stage_name("", extension);
  if (auto main = media::write_export_main_stage(job.frame.png, written, plan.main, job.jpeg_quality);
      !main) {
    return std::unexpected(std::move(main.error()));
  }
  job.frame.png = {};
  if (cancelled(job.cancel)) return std::unexpected(std::string(kCanceled));
  // Points to the newest finished stage. An optional stage reads from it, writes its own file and
  // then moves it forward, so skipping one needs no special case.
  fs::path current = plan.main;

  if (job.sharpening != media::ZevirOutputSharpening::off) {
    plan.sharpen = job.staging_folder / stage_name("sharp-", extension);
    auto sharpened = after_stage(
        media::sharpen_export_output(job.tools, current, plan.sharpen, job.jpeg_quality, job.sharpening), job.cancel);
    if (!sharpened) return std::unexpected(std::move(sharpened.error()));
    current = plan.sharpen;
  }
  // Drawn after sharpening, so the watermark itself is not sharpened.
  if (job.watermark) {
    plan.watermark = job.staging_folder / stage_name("watermark-", extension);
    auto drawn = after_stage(draw_watermark(job, current, plan.watermark, written), job.cancel);
    if (!drawn) return std::unexpected(std::move(drawn.error()));
    current = plan.watermark;
  }

  // Publication: the finished file is copied beside the destination and
  // flushed, then renamed over it, so the destination holds either the
  // previous file or the whole new one.
  plan.commit = folder / stage_name("commit-", extension);
  if (auto copied = copy_flushed(current, plan.commit); !copied) return std::unexpected(std::move(copied.error()));
  // Hashes the flushed copy that is about to be renamed, so the digest describes the published
  // bytes.
  auto digest = platform::sha256_file(plan.commit);
  if (!digest) return std::unexpected("Cannot read the export file " + plan.commit.string() + ": " + digest.error().message());
  // The last point at which a cancellation counts; after the rename the export is in place.
  if (cancelled(job.cancel)) return std::unexpected(std::string(kCanceled));
  fs::rename(plan.commit, job.destination, ec);
  if (ec) return std::unexpected("Cannot publish the export at " + job.destination.string() + ": " + ec.message());
  // The file no longer has this name, so the plan must not try to remove it.
  plan.commit.clear();
  // The rename is an entry in the folder, which has to be flushed as well to survive a power loss.
  // If this fails, an error is returned although the new file is already at the destination.
  if (auto synced = platform::sync_folder(folder); !synced) {
    return std::unexpected("The export at " + job.destination.string() + " could not be flushed to disk: " +
                           errno_text(synced.error()));
  }
  return ExportWritten{written.width, written.height, std::move(digest->sha256)};
}

// Gives `run_export` its renderer as a function value, so another can be passed in its place. This
// one goes through the same render path as the previews.
ExportRenderer engine_export_renderer() {
  return [](shell::AppState& app, const std::string& asset, std::vector<editing::ZevirOperation> operations,
            std::uint32_t width, std::uint32_t height) -> std::expected<ExportFrame, std::string> {
    RapidRenderRequest request;
    request.asset_id = asset;
    request.operations = std::move(operations);
    request.width = width;
    request.height = height;
    request.quality = render::ZevirPreviewQuality::Full;
    // This kind gets a caller id of its own for the render, so a new preview in the editor does
    // not supersede the export.
    request.kind = render::RapidRenderKind::Export;
    auto rendered = run_rapid_render(app, std::move(request));
    if (!rendered) return std::unexpected(std::move(rendered.error()));
    // Known once the render has returned. A full-quality render with a proxy beside a reachable
    // original passes, since the flag is set for offline originals alone.
    if (rendered->using_proxy) {
      return std::unexpected(
          std::string("full export is unavailable while the original source is offline; reconnect the source first"));
    }
    // The render result carries its PNG as base64 text, while the pixel job needs the bytes.
    auto png = render::overlays::base64_decode(rendered->png_base64);
    if (!png) return std::unexpected("Invalid display PNG payload: " + png.error());
    return ExportFrame{std::move(*png), rendered->width, rendered->height};
  };
}

nlohmann::ordered_json export_result_json(const std::string& path, const std::string& mime_type,
                                          const ExportWritten& written, std::uint64_t revision,
                                          std::uint8_t bit_depth) {
  // The two profile fields are null because `run_export` turns away requests that name a profile.
  return nlohmann::ordered_json{{"path", path},
                                {"mimeType", mime_type},
                                {"width", written.width},
                                {"height", written.height},
                                {"revision", revision},
                                {"outputBlob", written.output_blob},
                                {"displayProfileBlob", nullptr},
                                {"softProofProfileBlob", nullptr},
                                {"outputBitDepth", bit_depth}};
}

// Checks run before the render, so a request with a bad option fails without using the GPU. The
// watermark is the exception and is checked after it.
std::expected<nlohmann::ordered_json, std::string> run_export(shell::AppState& app, ExportRequest request,
                                                              const ExportRenderer& renderer) {
  const fs::path destination(request.destination);
  if (!destination.is_absolute()) return std::unexpected(std::string("export destination must be an absolute path"));
  const std::string extension = lower_extension(destination);
  static constexpr std::pair<std::string_view, std::string_view> kFormats[] = {
      {"png", "image/png"},          {"jpg", "image/jpeg"},  {"jpeg", "image/jpeg"},
      {"tif", "image/tiff"},         {"tiff", "image/tiff"}, {"dng", "image/x-adobe-dng"},
      {"exr", "image/x-exr"},        {"avif", "image/avif"}};
  // The extension alone decides the format, and the entry found here also supplies the MIME type
  // of the result.
  const auto format = std::find_if(std::begin(kFormats), std::end(kFormats),
                                   [&](const auto& entry) { return entry.first == extension; });
  if (format == std::end(kFormats)) {
    return std::unexpected(std::string("Rapid export currently supports PNG, JPEG, TIFF, DNG, AVIF, and OpenEXR"));
  }
  const bool display_referred = extension != "dng" && extension != "exr" && extension != "avif";
  if (!display_referred) {
    return std::unexpected("This build exports PNG, JPEG and TIFF files only; ." + extension +
                           " export is not available yet.");
  }
  if (request.jpeg_size_limit) {
    if (*request.jpeg_size_limit < 1'000'000 || *request.jpeg_size_limit > 500'000'000 ||
        (extension != "jpg" && extension != "jpeg")) {
      return std::unexpected(std::string("The file-size ceiling applies to JPEG only and must be between 1 and 500 MB"));
    }
    return std::unexpected(std::string("The JPEG file-size ceiling is not available in this build yet."));
  }
  // The range is checked whatever the format, so a PNG export with a quality of 0 is refused as
  // well.
  const std::uint8_t quality = request.jpeg_quality.value_or(95);
  if (quality < 1 || quality > 100) return std::unexpected(std::string("JPEG quality must be between 1 and 100"));
  if (request.display_profile || request.soft_proof_profile) {
    return std::unexpected(std::string("ICC profile conversion of exports is not available in this build yet."));
  }
  const std::string intent = request.intent.value_or("perceptual");
  if (intent != "perceptual" && intent != "saturation" && intent != "relative_colorimetric" &&
      intent != "absolute_colorimetric") {
    return std::unexpected(std::string("unsupported ICC rendering intent"));
  }
  const bool jpeg = extension == "jpg" || extension == "jpeg";
  if (request.output_bit_depth) {
    const std::uint8_t asked = *request.output_bit_depth;
    if ((asked != 8 && asked != 16) || (jpeg && asked != 8)) {
      return std::unexpected(
          std::string("output bit depth must be 32 for OpenEXR, 8 for JPEG/AVIF, or 8/16 for other formats"));
    }
    if (asked != 8) return std::unexpected(std::string("16-bit export is not available in this build yet; choose 8 bits."));
  }
  // Without an asked depth a TIFF is written, like the rest, from the 8-bit
  // display frame.
  if (!destination.has_parent_path() || destination.parent_path() == destination) {
    return std::unexpected(std::string("export destination has no parent directory"));
  }
  auto asset = platform::Uuid::parse(request.asset_id);
  if (!asset) return std::unexpected(std::move(asset.error()));
  if (!app.library_context || !app.catalog) return std::unexpected(std::string("the catalog is not open"));
  auto original = library::resolve_original_source(*app.library_context, *asset);
  if (!original) return std::unexpected(library::format_library_error(original.error()));
  if (*original) {
    std::error_code ec;
    // Compares the files themselves, not their spelling, so a link to the original is caught too.
    // If the destination does not exist yet, the call gives false and the export goes on.
    if (fs::equivalent((*original)->path, destination, ec)) {
      return std::unexpected(std::string("export destination cannot overwrite the immutable original"));
    }
  }
  // The requested revision goes first, then that of the stored edit document, else 0. Negative
  // values become 0, since -1 would turn into a huge unsigned number.
  std::uint64_t revision = 0;
  if (request.revision) {
    revision = static_cast<std::uint64_t>(std::max<std::int64_t>(*request.revision, 0));
  } else {
    auto document = db::catalog::fetch_edit_document(*app.catalog, app.space_id, *asset);
    if (!document) return std::unexpected(document.error().message());
    if (*document) revision = static_cast<std::uint64_t>(std::max<std::int64_t>((*document)->revision, 0));
  }
  if (request.metadata_policy && *request.metadata_policy != "none") {
    return std::unexpected(std::string("Writing metadata into exports is not available in this build yet."));
  }
  if (request.export_id) {
    if (auto id = platform::Uuid::parse(*request.export_id); !id) return std::unexpected(std::move(id.error()));
  }
  // The renderer is given no cancel flag, so the flag is looked at right before and right after
  // it.
  if (cancelled(request.cancel)) return std::unexpected(std::string(kCanceled));

  // The render road binds the operations' managed files itself.
  auto operations = std::move(request.operations);
  auto frame = renderer(app, request.asset_id, std::move(operations), request.width, request.height);
  if (!frame) return std::unexpected(std::move(frame.error()));
  if (cancelled(request.cancel)) return std::unexpected(std::string(kCanceled));

  ExportPixelJob job;
  job.sharpening = request.sharpening.value_or(media::ZevirOutputSharpening::off);
  // The watermark is copied into the job and then tested there. Its logo id is resolved to a file
  // path now, because the pixel job has no access to the app.
  if (job.watermark = request.watermark; job.watermark) {
    if (auto valid = media::validate_export_watermark(*job.watermark); !valid) return std::unexpected(valid.error());
    if (job.watermark->logo_id) {
      auto logo = editing::resolve_watermark_logo_path(app.data_root, *job.watermark->logo_id);
      if (!logo) return std::unexpected(logo.error().text());
      job.logo = std::move(*logo);
    }
  }
  job.frame = std::move(*frame);
  job.sizing = request.sizing.value_or(media::ExportSizingOriginal{});
  job.staging_folder = app.cache_root / "edit-staging";
  job.destination = destination;
  job.jpeg_quality = quality;
  job.cancel = request.cancel;
  // The pixel work blocks on files and tool runs: it has a thread of its own.
  auto written = std::async(std::launch::async, run_export_pixel_job, std::move(job)).get();
  if (!written) return std::unexpected(std::move(written.error()));
  // JSON text has to be valid UTF-8 and a file path need not be, hence the lossy conversion for
  // display. The bit depth is fixed at 8, in line with the frame the file is written from.
  return export_result_json(platform::utf8_lossy(destination.string()), std::string(format->second), *written,
                            revision, 8);
}

}  // namespace ambrisa::desktop
