// The export commands through the dispatcher, over a real catalog, the real
// renderer and real vips runs: sizing, screen sharpening and the watermark
// between the render and the published file, stage failures as the export's
// failure, and no staging file left behind either way.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>

#include <nlohmann/json.hpp>

#include "ambrisa/desktop/export_engine.hpp"
#include "ambrisa/desktop/shell/app_state.hpp"
#include "ambrisa/platform/sha256.hpp"
#include "ambrisa/render/overlay_images.hpp"
#include "ipc_test_support.hpp"
#include "space_catalog_test.hpp"

namespace ambrisa::desktop::ipc {
namespace {

namespace fs = std::filesystem;
using platform::Uuid;
using nlohmann::json;

// Only standard output is captured, and the exit status from pclose is dropped, so a command that
// fails to start or prints nothing comes back as an empty string. The buffer size is no limit on
// the output: a longer line arrives in pieces that are appended in turn.
std::string run(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return out;
  char buffer[256];
  while (std::fgets(buffer, sizeof buffer, pipe)) out += buffer;
  ::pclose(pipe);
  return out;
}

// The tool prints one number, which stod parses. Empty output makes stod throw, so a failed vips
// run ends the test instead of yielding a figure. The single quotes are needed because the export
// folder's name holds a space.
double vips_figure(const char* operation, const fs::path& image) {
  return std::stod(run(std::string("vips ") + operation + " '" + image.string() + "'"));
}

// Returns bare names, in whatever order the directory gives them. The error code overload turns a
// missing folder into an empty list, so a staging folder that was never created counts as holding
// no files.
std::vector<fs::path> files_in(const fs::path& folder) {
  std::vector<fs::path> names;
  std::error_code ignored;
  for (const auto& entry : fs::directory_iterator(folder, ignored)) names.push_back(entry.path().filename());
  return names;
}

// Each test catalogues a generated photo, sends a command through the dispatcher and then inspects
// the reply, the output folder and the staging folder.
class ExportCommands : public desktop_test::SpaceCatalogTest {
 protected:
  ExportCommands() : SpaceCatalogTest("export") {}

  void SetUp() override {
    SpaceCatalogTest::SetUp();
    // canonical() throws on a path that does not exist, so the base SetUp has to run first.
    // Everything below is built from the resolved path, which keeps the paths compared with
    // replies in one form.
    dir = fs::canonical(dir);
    root = dir / "library";
    // The space in the name sends such a path through each export. The folder is deliberately left
    // uncreated: successful exports must make it, and the refusal test checks that it is still
    // absent.
    out = dir / "out folder";
    fs::create_directories(root);
    app->cache_root = dir / "cache";
    app->data_root = dir / "data";
    app->space_id = space;
    app->catalog = database.pool();
    // The context takes the cache root as an argument, so cache_root must be assigned before this
    // line.
    app->library_context = std::make_shared<library::LibraryContext>(database.pool(), app->cache_root);
    // The dispatcher received the address of `states` when the fixture was constructed. The app is
    // registered here, before a test makes its first call.
    states.manage(app);
    sql("INSERT INTO managed_libraries (library_id, space_id, root_path, provider_kind, provider_config) "
        "VALUES ($1, $2, $3, 'filesystem', '{\"type\":\"filesystem\"}'::jsonb)",
        {library, space, root.string()});
  }

  // A flat grey PNG of the size (with `step`, dark left half and light
  // right half), catalogued as a new asset.
  Uuid add_grey_photo(const std::string& relative, int width, int height, bool step = false) {
    const fs::path file = root / relative;
    {
      // The inner scope closes the stream, which flushes the pixels to disk before vips opens the
      // file.
      std::ofstream ppm(dir / "grey.ppm", std::ios::binary);
      ppm << "P6\n" << width << " " << height << "\n255\n";
      for (int y = 0; y < height; ++y) {
        // Three equal bytes make one grey pixel. With a width of 64 and `step`, x from 0 to 31
        // gets 64 and x from 32 to 63 gets 192; without it each pixel is 128.
        for (int x = 0; x < width; ++x) ppm << std::string(3, char(!step ? 128 : x < width / 2 ? 64 : 192));
      }
    }
    // vips picks the output format from the file extension. The checks here are EXPECT because the
    // ASSERT macros cannot be used in a function that returns a value.
    EXPECT_EQ(std::system(("vips copy '" + (dir / "grey.ppm").string() + "' '" + file.string() + "'").c_str()), 0);
    struct stat st {};
    EXPECT_EQ(::stat(file.c_str(), &st), 0);
    // Widened to 64 bits before multiplying, since nanoseconds since the epoch do not fit in 32.
    // For example, 2 s and 5 ns become 2,000,000,005.
    const std::int64_t mtime = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
    const Uuid asset = Uuid::random_v4();
    const std::string hash = platform::sha256_file(file).value().sha256;
    // Photos with identical bytes share one hash, so a second insert of the same blob must be a
    // no-op.
    sql("INSERT INTO blobs (blob_hash) VALUES ($1) ON CONFLICT DO NOTHING", {hash});
    sql("INSERT INTO assets (asset_id, space_id, original_blob_hash, media_kind) VALUES ($1, $2, $3, 'image')",
        {asset, space, hash});
    sql("INSERT INTO asset_metadata (asset_id, mime_type) VALUES ($1, 'image/png')", {asset});
    // Size and time come from the stat of the finished PNG, so the row agrees with the file on
    // disk.
    sql("INSERT INTO library_files (library_id, relative_path, observed_byte_length, observed_modified_unix_nanos, "
        "state) VALUES ($1, $2, $3, $4, 'discovered')",
        {library, relative, static_cast<std::int64_t>(st.st_size), mtime});
    // Ties the asset to its file through the library and relative path, the same pair the row
    // above was stored under.
    sql("INSERT INTO asset_sources (library_id, relative_path, asset_id) VALUES ($1, $2, $3)",
        {library, relative, asset});
    return asset;
  }

  // The smallest valid request: no edit operations and no output stages. Tests add optional keys
  // such as `exportSizing` or `watermark` to the returned object.
  json export_args(const Uuid& asset, const fs::path& destination, int width, int height) {
    return json{{"assetId", asset.to_string()}, {"operations", json::array()}, {"width", width},
                {"height", height},             {"destinationPath", destination.string()}};
  }

  // The reply's value is text either way: JSON to be parsed when `ok` is set, the bare error
  // message when it is not.
  ipc::Reply call(std::string name, const json& args) {
    return testing::call(dispatcher, tasks, std::move(name), args.dump());
  }

  std::vector<fs::path> staging_files() { return files_in(app->cache_root / "edit-staging"); }

  fs::path root, out;
  Uuid library = Uuid::random_v4();
  std::shared_ptr<shell::AppState> app = std::make_shared<shell::AppState>();
  StateRegistry states;
  testing::QueuedTasks tasks;
  std::mutex events_mutex;
  std::vector<std::pair<std::string, json>> events;
  // Declared after `states` and `tasks` because its initializer uses both, and members are
  // initialized in declaration order. The event callback captures `this` and appends to `events`.
  Dispatcher dispatcher{build_handlers(), tasks.runner(),
                        CommandEnvironment{&states, nullptr, [this](std::string_view name, std::string payload) {
                                             // The lock keeps the list intact should events arrive
                                             // from more than one thread.
                                             std::lock_guard lock(events_mutex);
                                             events.emplace_back(std::string(name), json::parse(payload));
                                           }}};
};

// Opaque white in the centre, so that drawing it clearly moves the image's maximum. Tests change
// copies of it to make invalid variants.
const json kCentreMark = {{"text", "AB"},          {"position", "center"},  {"color", "white"},
                          {"opacityPercent", 100}, {"sizePercent", 20},     {"marginPercent", 0}};

// Exports the same photo twice, first with sizing alone and then with all stages, so the first
// file serves as the baseline for the second.
TEST_F(ExportCommands, SizesSharpensAndWatermarksBeforePublishing) {
  const Uuid asset = add_grey_photo("grey.png", 96, 64);
  // Without stages: the sized frame itself, flat grey.
  json plain = export_args(asset, out / "plain.jpg", 96, 64);
  // The long edge goes from 96 to 48, a factor of 0.5, so 96x64 becomes the 48x32 checked below.
  plain["exportSizing"] = {{"mode", "longEdge"}, {"pixels", 48}, {"allowUpscale", false}};
  ipc::Reply first = call("rapid_gpu_export", plain);
  ASSERT_TRUE(first.ok) << first.value;
  // The source is 128 throughout; the margin up to 140 allows for encoding differences while
  // ruling out anything bright in the frame.
  EXPECT_LT(vips_figure("max", out / "plain.jpg"), 140);

  json marked = plain;
  marked["destinationPath"] = (out / "marked.jpg").string();
  marked["outputSharpening"] = "screenHigh";
  marked["watermark"] = kCentreMark;
  ipc::Reply reply = call("rapid_gpu_export", marked);
  ASSERT_TRUE(reply.ok) << reply.value;
  const json result = json::parse(reply.value);
  const fs::path written = out / "marked.jpg";
  EXPECT_EQ(result["path"], written.string());
  EXPECT_EQ(result["mimeType"], "image/jpeg");
  EXPECT_EQ(result["width"], 48);
  EXPECT_EQ(result["height"], 32);
  // The reported hash must be that of the published file, so it has to be taken after the last
  // stage has changed the bytes.
  EXPECT_EQ(result["outputBlob"], platform::sha256_file(written).value().sha256);
  EXPECT_EQ(result["outputBitDepth"], 8);
  // Reads the width from the file itself rather than trusting the reply. The newline is part of
  // the tool's output.
  EXPECT_EQ(run("vipsheader -f width '" + written.string() + "'"), "48\n");
  // The white text with its dark outline is drawn over the grey.
  EXPECT_GT(vips_figure("max", written), 200);
  EXPECT_LT(vips_figure("min", written), 100);
  // Only the two exports remain: no stage, commit or intermediate file.
  EXPECT_EQ(staging_files(), std::vector<fs::path>{});
  auto published = files_in(out);
  // Directory order is unspecified, so the names are sorted before the comparison.
  std::sort(published.begin(), published.end());
  EXPECT_EQ(published, (std::vector<fs::path>{"marked.jpg", "plain.jpg"}));
}

TEST_F(ExportCommands, ScreenSharpeningOvershootsTheEdge) {
  const Uuid asset = add_grey_photo("step.png", 64, 32, true);
  // JPEG at full quality: colour bands only, so max and min see the edge.
  json plain = export_args(asset, out / "plain.jpg", 64, 32);
  plain["jpegQuality"] = 100;
  ipc::Reply first = call("rapid_gpu_export", plain);
  ASSERT_TRUE(first.ok) << first.value;
  json sharp = plain;
  sharp["destinationPath"] = (out / "sharp.jpg").string();
  sharp["outputSharpening"] = "screenHigh";
  ipc::Reply second = call("rapid_gpu_export", sharp);
  ASSERT_TRUE(second.ok) << second.value;
  // The source levels are 64 and 192. Comparing with an unsharpened export discounts ringing from
  // the JPEG encoder, and the margin of 10 on either side must come from the sharpening.
  EXPECT_GT(vips_figure("max", out / "sharp.jpg"), vips_figure("max", out / "plain.jpg") + 10);
  EXPECT_LT(vips_figure("min", out / "sharp.jpg"), vips_figure("min", out / "plain.jpg") - 10);
  EXPECT_EQ(staging_files(), std::vector<fs::path>{});
}

// Covers three ways for an export to stop: a watermark that does not fit, a tool that cannot start
// and a cancellation. Each must leave the staging folder empty.
TEST_F(ExportCommands, AStageFailureIsTheExportsFailureAndLeavesNothing) {
  const Uuid asset = add_grey_photo("small.png", 40, 30);
  fs::create_directories(out);
  // The temporary stream is destroyed at the end of the statement, so the old content is on disk
  // before the export begins.
  std::ofstream(out / "kept.png") << "previous export";
  // A 15-pixel short edge is too small for a text watermark.
  json args = export_args(asset, out / "kept.png", 40, 30);
  // Fitting 40x30 inside 20x15 scales by 0.5 and gives exactly 20x15.
  args["exportSizing"] = {{"mode", "fitInside"}, {"width", 20}, {"height", 15}, {"allowUpscale", false}};
  args["outputSharpening"] = "screenLow";
  args["watermark"] = kCentreMark;
  ipc::Reply reply = call("rapid_gpu_export", args);
  ASSERT_FALSE(reply.ok);
  EXPECT_EQ(reply.value, "This export is too small for a readable watermark");
  std::ifstream kept(out / "kept.png");
  // The destination is replaced only by a finished export, so the earlier file must keep its
  // content.
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "previous export");
  EXPECT_EQ(files_in(out), std::vector<fs::path>{"kept.png"});
  EXPECT_EQ(staging_files(), std::vector<fs::path>{});

  // The same pixels through a vips that cannot start: the sharpening stage's message.
  ExportPixelJob job;
  const std::vector<std::uint8_t> grey(16 * 16 * 4, 128);
  // The job is run directly from here on, without catalog, dispatcher or renderer, so its tools
  // and cancel flag can be set by hand.
  job.frame = {render::overlays::encode_png_rgba8(grey, 16, 16).value(), 16, 16};
  job.staging_folder = app->cache_root / "edit-staging";
  job.destination = out / "kept.png";
  job.sharpening = media::ZevirOutputSharpening::screen_standard;
  job.tools.vips = dir / "no-such-vips";
  auto failed = run_export_pixel_job(job);
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().starts_with("Cannot start bundled libvips output sharpening: ")) << failed.error();
  EXPECT_EQ(files_in(out), std::vector<fs::path>{"kept.png"});
  EXPECT_EQ(staging_files(), std::vector<fs::path>{});

  // A cancelled export stops before it writes anything.
  auto cancel = std::make_shared<std::atomic<bool>>(true);
  job.cancel = cancel;
  // Restores the default tools, so the missing program can no longer be the cause and the error
  // must come from the flag, which is already set when the job starts.
  job.tools = {};
  EXPECT_EQ(run_export_pixel_job(job).error(), "export canceled");
  EXPECT_EQ(staging_files(), std::vector<fs::path>{});
}

TEST_F(ExportCommands, RefusesBadOptionsBeforeRendering) {
  const Uuid asset = add_grey_photo("p.png", 32, 32);
  struct Case {
    const char* key;
    json value;
    std::string error_part;
  };
  // Each row replaces one key of an otherwise valid request, so the refusal can only come from
  // that value. Only part of the message is compared.
  const Case cases[] = {
      {"outputSharpening", 2, "`outputSharpening`: invalid type: integer `2`, expected string or map"},
      {"outputSharpening", "standard", "unknown variant `standard`, expected one of `off`, `screenLow`"},
      {"watermark", json{{"text", "x"}}, "`watermark`"},
      {"exportSizing", json{{"mode", "huge"}}, "`exportSizing`"},
      {"jpegQuality", 0, "JPEG quality must be between 1 and 100"},
      {"destinationPath", "relative.jpg", "export destination must be an absolute path"},
      {"destinationPath", (out / "x.webp").string(), "Rapid export currently supports PNG, JPEG, TIFF, DNG, AVIF, and OpenEXR"},
      {"destinationPath", (root / "p.png").string(), "export destination cannot overwrite the immutable original"},
  };
  for (const Case& c : cases) {
    json args = export_args(asset, out / "o.png", 32, 32);
    args[c.key] = c.value;
    ipc::Reply reply = call("rapid_gpu_export", args);
    ASSERT_FALSE(reply.ok) << c.key;
    EXPECT_NE(reply.value.find(c.error_part), std::string::npos) << reply.value;
  }
  // A logo watermark with text, refused by its checks after the render.
  json args = export_args(asset, out / "o.png", 32, 32);
  args["watermark"] = kCentreMark;
  args["watermark"]["logoId"] = Uuid::random_v4().to_string();
  ipc::Reply reply = call("rapid_gpu_export", args);
  ASSERT_FALSE(reply.ok);
  EXPECT_EQ(reply.value, "A logo watermark requires a managed logo ID and no text");
  // SetUp does not create this folder, so its absence shows that none of the refused requests got
  // as far as preparing the destination.
  EXPECT_FALSE(fs::exists(out));
  EXPECT_EQ(staging_files(), std::vector<fs::path>{});
}

TEST_F(ExportCommands, BatchExportsEachItemToAFreeNameAndReportsIt) {
  const Uuid asset = add_grey_photo("b.png", 32, 24);
  json item = export_args(asset, out / "same.png", 32, 24);
  // A null is accepted here and the item exports normally.
  item["outputSharpening"] = nullptr;
  json sharpened = item;
  // The map spelling of a variant: an object whose single key is the variant's name, with null as
  // its value.
  sharpened["outputSharpening"] = {{"screenStandard", nullptr}};
  json broken = item;
  broken["watermark"] = kCentreMark;
  broken["watermark"]["opacityPercent"] = 0;
  const std::string batch = "6F1C7B52-2D0A-4E8B-9C3D-5A6B7C8D9E0F";
  // All three items ask for the same destination, which makes the batch choose names. Results come
  // back in request order, and a failed item does not fail the reply.
  ipc::Reply reply = call("rapid_gpu_export_batch", json{{"requests", {item, sharpened, broken}}, {"batchId", batch}});
  ASSERT_TRUE(reply.ok) << reply.value;
  const json results = json::parse(reply.value);
  ASSERT_EQ(results.size(), 3u);
  EXPECT_EQ(results[0]["result"]["path"], (out / "same.png").string());
  // `same.png` belongs to the first item, so the second gets the suffix -2. The failed third item
  // must not leave a -3 file.
  EXPECT_EQ(results[1]["result"]["path"], (out / "same-2.png").string());
  EXPECT_EQ(results[2]["error"], "Invalid watermark settings");
  EXPECT_EQ(results[2]["uncertain"], false);
  EXPECT_TRUE(fs::exists(out / "same-2.png"));
  EXPECT_FALSE(fs::exists(out / "same-3.png"));
  // One event per item. The last one carries the failure and a finished count of 3, so failed
  // items count as finished too.
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].first, "ambrisa://rapid-batch-export-progress");
  EXPECT_EQ(events[2].second["batchId"], batch);
  EXPECT_EQ(events[2].second["state"], "failed");
  EXPECT_EQ(events[2].second["finished"], 3);
  EXPECT_EQ(staging_files(), std::vector<fs::path>{});

  // A request item's sharpening is read by its own reader.
  json bad = item;
  // A value of the wrong type refuses the whole batch, unlike the zero opacity above, which failed
  // only its own item.
  bad["outputSharpening"] = 2;
  ipc::Reply refused = call("rapid_gpu_export_batch", json{{"requests", {bad}}});
  ASSERT_FALSE(refused.ok);
  EXPECT_NE(refused.value.find("expected string or map"), std::string::npos) << refused.value;

  // The empty list is answered before the lane count is looked at: the same `maxInFlight` of 5 is
  // refused once there is an item.
  EXPECT_EQ(call("rapid_gpu_export_batch", json{{"requests", json::array()}, {"maxInFlight", 5}}).value, "[]");
  EXPECT_EQ(call("rapid_gpu_export_batch", json{{"requests", {item}}, {"maxInFlight", 5}}).value,
            "batch export currently supports exactly two in-flight lanes");
  json pinned = item;
  pinned["branchId"] = Uuid::random_v4().to_string();
  pinned["branchRevision"] = 0;
  // An empty list, an item without a branch and an item pinned to revision 0 all get the same
  // refusal.
  for (const json& requests : {json::array(), json{item}, json{pinned}}) {
    ipc::Reply branches = call("zevir_export_edit_branches", json{{"requests", requests}});
    EXPECT_FALSE(branches.ok);
    EXPECT_EQ(branches.value, "Select saved versions before exporting");
  }
  // Still the three events of the first batch: the refused and empty calls reported no progress.
  EXPECT_EQ(events.size(), 3u);
}

}  // namespace
}  // namespace ambrisa::desktop::ipc
