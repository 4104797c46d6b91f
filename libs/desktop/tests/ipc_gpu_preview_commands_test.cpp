// The editor's preview commands over a migrated catalog: an asset's original
// on disk rendered by the desktop's preview worker, and RAW denoise through
// the RawNIND pack once it is installed (stand-in graphs of the model tests).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "ambrisa/db/connection.hpp"
#include "ambrisa/desktop/shell/app_state.hpp"
#include "ambrisa/editing/write.hpp"
#include "ambrisa/library/context.hpp"
#include "ambrisa/ml/execution_provider.hpp"
#include "ambrisa/ml/rawnind_denoiser.hpp"
#include "ambrisa/platform/process.hpp"
#include "ambrisa/platform/sha256.hpp"
#include "ambrisa/render/overlay_images.hpp"
#include "ambrisa/testsupport/migrated_database.hpp"
#include "desktop_test_support.hpp"
#include "ipc_test_support.hpp"
#include "raw_denoise_test_profile.hpp"
#include "support/standin_models.hpp"

namespace ambrisa::desktop::ipc {
namespace {

namespace fs = std::filesystem;
namespace ops = editing::operations;
using nlohmann::json;
using platform::Uuid;

// Builds its own space, library and fixture photos for each test. Tests catalogue one of those
// photos with asset_for, render it with preview and read the pixels back with frame_of.
class GpuPreviewCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    app_ = std::make_shared<shell::AppState>();
    app_->space_id = Uuid::random_v4();
    app_->catalog = database_.pool();
    app_->data_root = folder_.path / "data";
    app_->cache_root = folder_.path / "cache";
    app_->runtime_root = folder_.path / "runtime";
    // Takes the cache root as an argument, so the paths above must be set first.
    app_->library_context = std::make_shared<library::LibraryContext>(database_.pool(), app_->cache_root);
    sql("INSERT INTO spaces (space_id) VALUES ($1)", {app_->space_id});
    sql("INSERT INTO managed_libraries (library_id, space_id, root_path) VALUES ($1, $2, $3)",
        {library_, app_->space_id, photos_.string()});
    // A Python script writes the fixture images into the photos folder. Tests hash and stat those
    // files, so a non-zero exit stops the setup and shows the script's error output.
    platform::ProcessRequest request;
    request.program = "/usr/bin/python3";
    request.args = {AMBRISA_RENDER_FIXTURE_SCRIPT, photos_.string()};
    const auto made = platform::run_process(request);
    ASSERT_TRUE(made && made->exit_code == 0) << (made ? made->stderr_bytes : "");
    states_.manage(app_);
    // Built last, once the app is registered with the states the environment points to. The event
    // callback is left empty because these tests look at replies only.
    dispatcher_.emplace(build_handlers(), tasks_.runner(), CommandEnvironment{&states_, nullptr, {}});
  }

  // Returns void because ASSERT needs that. A missing connection ends only this helper, and a
  // failed query is reported with its text while the test goes on.
  void sql(std::string_view text, const db::Params& params = {}) {
    auto conn = database_.pool().acquire();
    ASSERT_TRUE(conn);
    auto rows = (*conn)->query(text, params);
    EXPECT_TRUE(rows) << text << ": " << (rows ? "" : rows.error().message());
  }

  // An asset whose original is the fixture file, catalogued as it is on disk.
  Uuid asset_for(const std::string& name, const std::string& kind, int width, int height) {
    // Size, modification time and hash are read from the file itself, so the catalog describes the
    // original exactly as it lies on disk. The fixture script must already have written it.
    const Uuid asset = Uuid::random_v4();
    const fs::path file = photos_ / name;
    const std::string blob = platform::sha256_file(file)->sha256;
    struct stat st {};
    EXPECT_EQ(::stat(file.c_str(), &st), 0);
    // Whole nanoseconds in 64 bits: 3 s and 7 ns become 3,000,000,007.
    const std::int64_t modified = std::int64_t{st.st_mtim.tv_sec} * 1'000'000'000 + st.st_mtim.tv_nsec;
    sql("INSERT INTO blobs (blob_hash) VALUES ($1) ON CONFLICT DO NOTHING", {blob});
    sql("INSERT INTO assets (asset_id, space_id, original_blob_hash, media_kind, timeline_at) VALUES ($1, $2, $3, "
        "$4::text, now())",
        {asset, app_->space_id, blob, kind});
    sql("INSERT INTO asset_metadata (asset_id, mime_type, pixel_width, pixel_height) VALUES ($1, 'image/png', $2, $3)",
        {asset, width, height});
    // The row is stored as already hashed, with the same blob as the asset's original.
    sql("INSERT INTO library_files (library_id, relative_path, observed_byte_length, observed_modified_unix_nanos, "
        "blob_hash, state) VALUES ($1, $2, $3, $4, $5, 'hashed')",
        {library_, name, std::int64_t(st.st_size), modified, blob});
    sql("INSERT INTO asset_sources (library_id, relative_path, asset_id) VALUES ($1, $2, $3)", {library_, name, asset});
    return asset;
  }

  // The operations are serialized by the editor's own writer and parsed again, so they are
  // embedded as JSON and not as a quoted string. `more` is merged last and can therefore override
  // the standard arguments.
  Reply preview(const Uuid& asset, const std::vector<editing::ZevirOperation>& operations, std::string quality,
                int width, int height, const std::string& command = "rapid_gpu_preview", const json& more = {}) {
    json args = {{"assetId", asset.to_string()}, {"operations", json::parse(*editing::write_operations(operations))},
                 {"width", width}, {"height", height}, {"quality", quality}};
    // The default for `more` is a JSON null, and update() throws on anything but an object.
    if (more.is_object()) args.update(more);
    return testing::call(*dispatcher_, tasks_, command, args.dump());
  }

  // The reply's frame as 8-bit RGBA.
  static std::vector<std::uint8_t> frame_of(const json& reply) {
    auto png = render::overlays::base64_decode(reply["pngBase64"].get<std::string>());
    EXPECT_TRUE(png);
    // An undecodable reply gives an empty vector and not an abort, so callers check the size
    // before they index into it.
    if (!png) return {};
    auto image = render::overlays::decode_image_bytes(
        std::span(reinterpret_cast<const std::uint8_t*>(png->data()), png->size()));
    EXPECT_TRUE(image) << (image ? "" : image.error());
    std::vector<std::uint8_t> out;
    if (image) {
      // Scales floats between 0 and 1 to bytes with rounding: 0.5 gives 127.5, which becomes 128.
      for (float v : image->pixels) out.push_back(static_cast<std::uint8_t>(std::lround(v * 255)));
    }
    return out;
  }

  // The order of the members matters. `photos_` is derived from `folder_`, so the folder comes
  // first; destruction runs backwards, so the dispatcher goes before the states and tasks it uses,
  // and the folder goes last.
  desktop_test::TempFolder folder_;
  fs::path photos_ = folder_.path / "photos";
  Uuid library_ = Uuid::random_v4();
  testsupport::MigratedDatabase database_;
  std::shared_ptr<shell::AppState> app_;
  StateRegistry states_;
  testing::QueuedTasks tasks_;
  std::optional<Dispatcher> dispatcher_;
};

TEST_F(GpuPreviewCommands, TheOriginalRendersThroughTheDesktopsWorker) {
  const Uuid asset = asset_for("gradient.png", "image", 64, 48);
  const Reply reply = preview(asset, {}, "full", 64, 48);
  ASSERT_TRUE(reply.ok) << reply.value;
  const json body = json::parse(reply.value);
  EXPECT_EQ(body["width"], 64);
  EXPECT_EQ(body["height"], 48);
  // The revision follows the operations sent: 0 for the empty list here, 1 for the single
  // adjustment below.
  EXPECT_EQ(body["revision"], 0);
  EXPECT_EQ(body["sourceBlob"], platform::sha256_file(photos_ / "gradient.png")->sha256);
  EXPECT_EQ(body["usingProxy"], false);
  EXPECT_EQ(body["recipeHash"].get<std::string>().size(), 64u);
  EXPECT_TRUE(body["hdrHistogram"].is_null());
  // No operation: the frame is the PNG's own pixels (R = 4x, G = 5y).
  const auto frame = frame_of(body);
  // Four bytes per pixel, 12,288 in all. A shorter frame would make the indexing below run past
  // the end, hence ASSERT.
  ASSERT_EQ(frame.size(), 64u * 48 * 4);
  // Samples a grid instead of each pixel. At x = 9, y = 7 the index is (7 * 64 + 9) * 4 = 1828,
  // with red near 36 and green near 35. The gradient peaks at 252 and 235, so no value is clipped.
  for (int y = 0; y < 48; y += 7) {
    for (int x = 0; x < 64; x += 9) {
      const std::size_t i = (std::size_t(y) * 64 + x) * 4;
      EXPECT_NEAR(frame[i], x * 4, 2) << x << "," << y;
      EXPECT_NEAR(frame[i + 1], y * 5, 2) << x << "," << y;
      EXPECT_EQ(frame[i + 3], 255);
    }
  }
  // An exposure lift brightens it and moves the revision.
  ops::Global global;
  // One stop brighter, applied to the whole picture.
  global.adjustment.exposure_ev = 1;
  const Reply brighter = preview(asset, {global}, "refined", 64, 48);
  ASSERT_TRUE(brighter.ok) << brighter.value;
  const json lifted = json::parse(brighter.value);
  EXPECT_EQ(lifted["revision"], 1);
  // Compares red at x = 20, y = 10, where the plain frame holds about 80. The margin of 10 exceeds
  // the tolerance of 2 used above, so rounding cannot pass for a lift.
  EXPECT_GT(frame_of(lifted)[(10 * 64 + 20) * 4], frame[(10 * 64 + 20) * 4] + 10);
}

// Interactive renders read a proxy: the tiny thumbnail before the smart
// preview. With the original offline, a refined render reads the smart
// preview and says so.
TEST_F(GpuPreviewCommands, ProxiesStandInForTheOriginal) {
  const Uuid asset = asset_for("gradient.png", "image", 64, 48);
  const std::string blob = platform::sha256_file(photos_ / "gradient.png")->sha256;
  const fs::path tiny = app_->cache_root / "thumbnails" / "tiny.png";
  fs::create_directories(tiny.parent_path());
  fs::copy_file(photos_ / "gradient.png", tiny);
  // The smart preview gets no catalog row: it is found by its file name, made of the asset's ID
  // and the original's hash. The tiny thumbnail is instead found through the row inserted below.
  const fs::path smart = app_->cache_root / "smart-previews" / (asset.to_string() + "-" + blob + ".jpg");
  fs::create_directories(smart.parent_path());
  fs::copy_file(photos_ / "gradient.jpg", smart);
  sql("INSERT INTO thumbnail_artifacts (asset_id, tier, cache_path, byte_length, source_blob_hash) "
      "VALUES ($1, 'tiny', $2, 1, $3)",
      {asset, tiny.string(), blob});
  const Reply interactive = preview(asset, {}, "interactive", 64, 48);
  ASSERT_TRUE(interactive.ok) << interactive.value;
  // The flag is false as long as the original is available, even with both proxies in place.
  EXPECT_EQ(json::parse(interactive.value)["usingProxy"], false);
  EXPECT_EQ(json::parse(interactive.value)["width"], 64);

  // Only the catalog state changes; the PNG stays on disk. The render must therefore go by the
  // state when it decides that the original is offline.
  sql("UPDATE library_files SET state = 'missing' WHERE library_id = $1", {library_});
  const Reply offline = preview(asset, {}, "refined", 64, 48);
  ASSERT_TRUE(offline.ok) << offline.value;
  const json body = json::parse(offline.value);
  EXPECT_EQ(body["usingProxy"], true);
  // Still the hash of the original, although the pixels now come from the JPEG.
  EXPECT_EQ(body["sourceBlob"], blob);
  // The smart preview's pixels: the JPEG of the same gradient.
  const auto frame = frame_of(body);
  ASSERT_EQ(frame.size(), 64u * 48 * 4);
  // Red at x = 20 is 20 * 4 = 80. The tolerance is wider than for the PNG because JPEG is lossy.
  EXPECT_NEAR(frame[(10 * 64 + 20) * 4], 80, 6);
  // Without any proxy there is nothing to render.
  fs::remove(smart);
  // Takes the thumbnail out of the catalog, though tiny.png itself remains in the cache folder.
  sql("DELETE FROM thumbnail_artifacts WHERE asset_id = $1", {asset});
  EXPECT_EQ(preview(asset, {}, "refined", 64, 48).value, "Original source and Smart Preview are unavailable");
}

// The optional parts of a reply differ in how they are left out: the sampling proxy's key is
// absent when not requested, while the HDR keys stay and hold null when HDR is off.
TEST_F(GpuPreviewCommands, HdrOutputAndLuminanceSampling) {
  const Uuid asset = asset_for("gradient.png", "image", 64, 48);
  const Reply hdr = preview(asset, {}, "refined", 64, 48, "rapid_gpu_preview", {{"hdr", true}});
  ASSERT_TRUE(hdr.ok) << hdr.value;
  const json body = json::parse(hdr.value);
  EXPECT_FALSE(body.contains("luminanceSamplingProxy"));
  EXPECT_EQ(body["hdrColorSpace"], "linear-srgb");
  // Four 16-bit floats make 8 bytes per pixel, so 64 * 48 * 8 = 24,576 bytes. Base64 turns each 3
  // bytes into 4 characters, rounded up to a full group: 8,192 groups, 32,768 characters.
  EXPECT_EQ(body["hdrRgba16fBase64"].get<std::string>().size(), (64u * 48 * 8 + 2) / 3 * 4);
  std::uint64_t counted = 0;
  for (const auto& bin : body["hdrHistogram"]["bins"]) counted += bin.get<std::uint64_t>();
  EXPECT_EQ(body["hdrHistogram"]["bins"].size(), 64u);
  // The bins add up to 3,072, one count per pixel, so no pixel is dropped or counted twice.
  EXPECT_EQ(counted, 64u * 48);
  EXPECT_EQ(body["hdrHistogram"]["minEv"], -16.0);
  // Luminance sampling switches HDR output off and sends its own small copy.
  const Reply sampled =
      preview(asset, {}, "refined", 64, 48, "rapid_gpu_preview", {{"hdr", true}, {"luminanceSampling", true}});
  ASSERT_TRUE(sampled.ok) << sampled.value;
  const json both = json::parse(sampled.value);
  EXPECT_EQ(both["luminanceSamplingProxy"]["width"], 64);
  EXPECT_EQ(both["luminanceSamplingProxy"]["height"], 48);
  EXPECT_TRUE(both["hdrRgba16fBase64"].is_null());
  EXPECT_TRUE(both["hdrHistogram"].is_null());
  // A region given as three numbers is refused.
  EXPECT_FALSE(preview(asset, {}, "refined", 64, 48, "rapid_gpu_preview", {{"roi", {0, 0, 100}}}).ok);
}

TEST_F(GpuPreviewCommands, Refusals) {
  const Uuid asset = asset_for("gradient.png", "image", 64, 48);
  EXPECT_EQ(preview(asset, {}, "full", 0, 48).value, "preview dimensions must be positive");
  // The dimensions are valid here, so the unknown ID is the only thing left to refuse.
  EXPECT_EQ(preview(Uuid::random_v4(), {}, "full", 64, 48).value, "Asset no longer exists");
  // Interactive renders read a proxy; this asset has none.
  EXPECT_EQ(preview(asset, {}, "interactive", 64, 48).value, "Original source and Smart Preview are unavailable");
  // The recipe command gives this answer even at full quality and with the original on disk.
  EXPECT_EQ(preview(asset, {}, "full", 64, 48, "rapid_gpu_preview_recipe").value,
            "Original source and Smart Preview are unavailable");
  // Only the field's name is checked, since the rest of the message is the reader's own wording.
  const Reply medium = preview(asset, {}, "medium", 64, 48);
  EXPECT_FALSE(medium.ok);
  EXPECT_NE(medium.value.find("quality"), std::string::npos) << medium.value;
  // The picture has only 16,385 pixels, so it is the length of the side that is refused and not
  // the area.
  EXPECT_EQ(preview(asset, {}, "full", 16385, 1).value, "rapid preview request is invalid");
}

// Walks through the pack's states in order: refused while missing, a plain render without it, then
// installed and used. The plain render comes in between so that the later denoise request meets a
// worker started without the denoiser.
TEST_F(GpuPreviewCommands, RawDenoiseRunsTheInstalledRawNindPack) {
  ASSERT_TRUE(ml::testing::load_test_onnx_runtime());
  const Uuid asset = asset_for("bayer.dng", "raw_image", 32, 24);
  const std::vector<editing::ZevirOperation> denoised{ops::RawDenoise{render::testing::raw_denoise_test_profile(1)}};
  // Nothing has been placed under the runtime folder yet, so the models are not found.
  EXPECT_EQ(preview(asset, denoised, "full", 32, 24).value, "RawNIND model variants are not installed");
  // A plain render starts a worker without the denoiser.
  ASSERT_TRUE(preview(asset, {}, "full", 32, 24).ok);
  EXPECT_EQ(app_->model_sessions.preview_raw_denoise.copy().value(), false);

  // The pack installed: both variants and the runtime library's file (the
  // runtime itself is already loaded).
  const ml::RawNindModelPaths paths = ml::rawnind_model_paths(app_->runtime_root);
  fs::create_directories(paths.bayer_model.parent_path());
  // The input holds four planes of 512x512 and the output three of 1024x1024, so this variant
  // doubles each side, as four half-size mosaic planes require.
  ASSERT_TRUE(ml::testing::make_named_graph(paths.bayer_model, {"input:float:1x4x512x512"}, {"output:float:1x3x1024x1024"}));
  ASSERT_TRUE(ml::testing::make_named_graph(paths.linear_model, {"input:float:1x3x512x512"}, {"output:float"}));
  fs::create_directories(ml::cpu_runtime_library(app_->runtime_root).parent_path());
  // An empty file is enough, because only its presence matters once the runtime is loaded in the
  // process.
  std::ofstream(ml::cpu_runtime_library(app_->runtime_root)) << "";
  const Reply reply = preview(asset, denoised, "full", 32, 24);
  ASSERT_TRUE(reply.ok) << reply.value;
  // The flag was false after the plain render, so the denoise request must have switched the
  // preview over to the denoiser.
  EXPECT_EQ(app_->model_sessions.preview_raw_denoise.copy().value(), true);
  auto engine = app_->model_sessions.raw_nind.copy().value();
  ASSERT_TRUE(engine);
  // The session slot holds the engine under a general type, and the static cast is valid only
  // because the denoiser is what was stored. One cache entry means one denoised result was kept.
  EXPECT_EQ(std::static_pointer_cast<ml::RawNindDenoiser>(engine)->cache().entries.size(), 1u);
  // The stand-in answers a flat image that the level matching brings to the
  // mosaic's colours: the same frame as the conventional render.
  const auto plain = frame_of(json::parse(preview(asset, {}, "full", 32, 24).value));
  const auto frame = frame_of(json::parse(reply.value));
  ASSERT_EQ(frame.size(), plain.size());
  // A step of 37 leaves a remainder of 1 when divided by 4, so successive samples move through
  // red, green, blue and alpha: 0, 37, 74 and 111 hit one channel each.
  for (std::size_t i = 0; i < frame.size(); i += 37) EXPECT_NEAR(frame[i], plain[i], 3) << i;
}

}  // namespace
}  // namespace ambrisa::desktop::ipc
