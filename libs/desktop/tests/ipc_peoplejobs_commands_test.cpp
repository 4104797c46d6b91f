// The desktop's model-pack and camera commands through the dispatcher: the
// pack statuses of a runtime root, the install registry's answers, and the
// camera commands over a camera that writes real files and over the stand-in
// of a computer without camera interfaces.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "ambrisa/desktop/shell/app_state.hpp"
#include "ambrisa/ml/clip_tokenizer.hpp"
#include "ambrisa/ml/lama_inpainting.hpp"
#include "ambrisa/ml/rawnind_denoiser.hpp"
#include "ambrisa/ml/sd15_sessions.hpp"
#include "ambrisa/platform/sha256.hpp"
#include "ipc_test_support.hpp"
#include "support/clip_standins.hpp"
#include "support/ocr_standins.hpp"
#include "support/pack_server.hpp"
#include "support/standin_models.hpp"

namespace ambrisa::desktop::ipc {
namespace {

namespace fs = std::filesystem;
using testing::QueuedTasks;

// Every test gets its own directory, app state, task queue and dispatcher, so nothing a test
// plants in the runtime root or the session caches reaches another. Tests prepare state through
// app and the files under root, then read back what a command answers through call.
class PeopleJobsCommands : public ::testing::Test {
 protected:
  PeopleJobsCommands() {
    // The random part of the name keeps test processes that run at the same time out of each
    // other's directories.
    root = fs::temp_directory_path() / ("ambrisa-pj-" + platform::Uuid::random_v4().to_string());
    fs::create_directories(root / "runtime");
    app->runtime_root = root / "runtime";
    // The registry is given the same shared state the test holds, so a change made through app
    // later in a test is seen by the next command.
    states.manage(app);
  }
  ~PeopleJobsCommands() override { fs::remove_all(root); }

  // Runs one command to its reply on the fixture's dispatcher and queue. Arguments are JSON text,
  // by default an empty object.
  Reply call(std::string name, std::string args = "{}") {
    return testing::call(dispatcher, tasks, std::move(name), std::move(args));
  }

  fs::path root;
  std::shared_ptr<shell::AppState> app = std::make_shared<shell::AppState>();
  StateRegistry states;
  QueuedTasks tasks;
  // Declared last because its initializer uses the queue's runner and the address of states.
  // Members are built in declaration order and destroyed in reverse, so both exist for as long as
  // the dispatcher does.
  Dispatcher dispatcher{build_handlers(), tasks.runner(), CommandEnvironment{&states, nullptr, {}}};
};

// Only partial download files are planted, one byte too long for the first Pets file and exactly
// full for the last. No finished file exists, so the states come from the partial files alone.
TEST_F(PeopleJobsCommands, ModelPackStatusesOfARuntimeRoot) {
  const ml::ModelArtifact* first = ml::ModelPackCatalogue::shipped().files_of(ml::ModelPack::Pets).front();
  const fs::path target = ml::catalogue_path(app->runtime_root, first->relative_path);
  fs::create_directories(target.parent_path());
  // The stream is a temporary that closes at the end of the statement, so the bytes are on disk
  // before the command looks at them.
  std::ofstream(ml::partial_download_path(target), std::ios::binary) << std::string(first->size + 1, 'x');
  // The last file is checked below as artifacts[1], so this test relies on the Pets pack having
  // exactly two files.
  const ml::ModelArtifact* second = ml::ModelPackCatalogue::shipped().files_of(ml::ModelPack::Pets).back();
  const fs::path other = ml::catalogue_path(app->runtime_root, second->relative_path);
  fs::create_directories(other.parent_path());
  std::ofstream(ml::partial_download_path(other), std::ios::binary) << std::string(second->size, 'x');

  Reply reply = call("model_pack_statuses");
  ASSERT_TRUE(reply.ok) << reply.value;
  const auto reports = nlohmann::json::parse(reply.value);
  // The reports come in a fixed order and the checks below go by position: 0 is semantic, 1 faces,
  // 2 pets. A pack added or moved in the catalogue changes the count or these indexes.
  ASSERT_EQ(reports.size(), 11U);
  EXPECT_EQ(reports[0]["pack"], "semantic");
  EXPECT_EQ(reports[0]["installed"], false);
  EXPECT_EQ(reports[0]["artifacts"][0]["state"], "missing");
  EXPECT_EQ(reports[0]["artifacts"][0]["downloadedBytes"], 0);
  EXPECT_EQ(reports[0]["executionProviders"], nlohmann::json::array({"cpu"}));
  EXPECT_EQ(reports[0]["running"], false);
  EXPECT_EQ(reports[1]["capabilities"], nlohmann::json::array({"face_detection", "face_identity"}));
  EXPECT_EQ(reports[2]["artifacts"][0]["state"], "corrupt");  // a partial file larger than the file
  EXPECT_EQ(reports[2]["artifacts"][1]["state"], "partial");  // still the partial file at its full size
  // With no engine held the key is left out altogether, not sent as null. active_providers relies
  // on the same distinction.
  for (const auto& report : reports) EXPECT_FALSE(report.contains("activeExecutionProvider")) << report["pack"];
  // The raw text is compared because the parsed value cannot show the order of members:
  // nlohmann::json keeps object keys sorted by default.
  EXPECT_TRUE(reply.value.starts_with(R"([{"pack":"semantic","installed":false,"artifacts":[{"relativePath":)"))
      << reply.value.substr(0, 80);
}

// The packs with an active provider in a status answer, by pack.
std::map<std::string, std::string> active_providers(const Reply& reply) {
  std::map<std::string, std::string> active;
  for (const auto& report : nlohmann::json::parse(reply.value)) {
    // Packs without the key stay out of the map, so comparing with a map of one entry also proves
    // that no other pack reports a provider.
    if (report.contains("activeExecutionProvider")) active[report["pack"]] = report["activeExecutionProvider"];
  }
  return active;
}

// An SD 1.5 session set over the stand-in tokenizer files, every session one small graph on the CPU.
std::shared_ptr<ml::Sd15InpaintSessions> standin_sd15_set(const fs::path& folder) {
  const auto files = ml::testing::write_clip_tokenizer_files(folder / "tokenizer");
  auto tokenizer = ml::build_clip_tokenizer(files.vocabulary, files.merges);
  // A single input and output are enough here, since the graph only has to load and is never run
  // by these tests.
  auto graph = ml::testing::make_named_graph(folder / "graph.onnx", {"x:float:1x4"}, {"y"});
  if (!tokenizer || !graph) return nullptr;
  auto session = [&] { return ml::create_sd15_session(*graph, false); };
  // Four separate sessions are opened on the same graph file, because the set takes ownership of
  // each one.
  auto text = session(), encoder = session(), decoder = session(), unet = session();
  // All four must have opened before any is dereferenced below. Failure comes back as a null
  // pointer, which the calling test asserts on.
  if (!text || !encoder || !decoder || !unet) return nullptr;
  return std::make_shared<ml::Sd15InpaintSessions>(
      std::move(*tokenizer),
      ml::Sd15GraphSessions{std::move(*text), std::move(*encoder), std::move(*decoder), std::move(*unet)});
}

// Engines are put into the cache slots by hand, one kind at a time, and the status command is
// asked after each change. Every slot is emptied before the next kind, because the expected maps
// name the complete set of active packs.
TEST_F(PeopleJobsCommands, ModelPackStatusesReportWhatTheHeldEnginesRunOn) {
  ASSERT_TRUE(ml::testing::load_test_onnx_runtime());
  ::unsetenv("AMBRISA_ONNX_EXECUTION_PROVIDER");
  shell::ModelSessionCaches& caches = app->model_sessions;
  using Active = std::map<std::string, std::string>;

  // The RAW denoiser as loaded, after its sessions were dropped, and after
  // the switch to the CPU that a DirectML failure makes.
  const ml::RawNindModelPaths raw_paths = ml::rawnind_model_paths(app->runtime_root);
  fs::create_directories(raw_paths.bayer_model.parent_path());
  // The two models differ in their input: the Bayer graph takes four planes of 512x512, the linear
  // one three.
  ASSERT_TRUE(ml::testing::make_named_graph(raw_paths.bayer_model, {"input:float:1x4x512x512"}, {"output:float"}));
  ASSERT_TRUE(ml::testing::make_named_graph(raw_paths.linear_model, {"input:float:1x3x512x512"}, {"output:float"}));
  auto denoiser = ml::RawNindDenoiser::open(raw_paths, ml::ExecutionProviderPreference::Cpu, false);
  ASSERT_TRUE(denoiser) << denoiser.error().message();
  // The slot gets a copy of the pointer while the test keeps its own, so the calls on denoiser
  // below act on the very engine the command inspects.
  ASSERT_TRUE(caches.raw_nind.with([&](auto& slot) { slot = *denoiser; }));
  EXPECT_EQ(active_providers(call("model_pack_statuses")), (Active{{"raw_denoise", "cpu"}}));
  (*denoiser)->unload_sessions();
  // A held engine without sessions still has a label, "unloaded". That differs from an empty slot,
  // which gives no entry at all.
  EXPECT_EQ(active_providers(call("model_pack_statuses")), (Active{{"raw_denoise", "unloaded"}}));
  (*denoiser)->switch_to_cpu();
  EXPECT_EQ(active_providers(call("model_pack_statuses")), (Active{{"raw_denoise", "cpu"}}));
  // Without this reset raw_denoise would also appear in the maps expected for the engines below.
  ASSERT_TRUE(caches.raw_nind.with([](auto& slot) { slot.reset(); }));

  // The LaMa engine on this machine's CPU runtime.
  const ml::LamaSessionSettings lama{ml::testing::onnx_runtime_library(),
                                     app->runtime_root / "models/generation/ambrisa-inpaint-v1/model.onnx",
                                     std::string(64, 'a')};
  fs::create_directories(lama.model.parent_path());
  ASSERT_TRUE(ml::testing::make_named_graph(lama.model, {"image:float:1x3x512x512", "mask:float:1x1x512x512"},
                                            {"output"}));
  auto engine = ml::LamaEngine::load(lama);
  ASSERT_TRUE(engine) << engine.error().message();
  ASSERT_TRUE(caches.generation.with([&](auto& slot) { slot = *engine; }));
  EXPECT_EQ(active_providers(call("model_pack_statuses")), (Active{{"generation", "cpu"}}));
  ASSERT_TRUE(caches.generation.with([](auto& slot) { slot.reset(); }));

  // prompt_generation: the SD 1.5 set's label wins over a filled second slot,
  // which alone reads "mixed".
  auto set = standin_sd15_set(root / "sd15");
  ASSERT_TRUE(set);
  // The fourth row shows the precedence: the filled second slot alone would read "mixed", as in
  // row two, yet the set's "cpu" is reported. In the first two rows set_mixed has no effect, since
  // the set is not in its slot.
  const struct {
    bool second_filled;
    bool with_set;
    bool set_mixed;
    const char* expected;  // nullptr: no label
  } cases[] = {
      {false, false, true, nullptr}, {true, false, true, "mixed"}, {false, true, true, "mixed"},
      {true, true, false, "cpu"},    {false, true, false, "cpu"},
  };
  for (const auto& c : cases) {
    // One set object serves all rows, so its flag has to be written on each pass before the
    // command reads it.
    set->mixed = c.set_mixed;
    // This slot is type-erased, so a shared int of zero fills it. What counts for the label is
    // that the pointer is not null, not what it points to.
    ASSERT_TRUE(caches.sdxl_generation.with(
        [&](auto& slot) { slot = c.second_filled ? std::make_shared<int>(0) : std::shared_ptr<void>(); }));
    ASSERT_TRUE(caches.prompt_generation.with([&](auto& slot) { slot = c.with_set ? set : nullptr; }));
    const Reply reply = call("model_pack_statuses");
    ASSERT_TRUE(reply.ok) << reply.value;
    const Active expected = c.expected ? Active{{"prompt_generation", c.expected}} : Active{};
    // The flags are printed as words run together, so a failure in the second row ends in
    // "truefalsetrue".
    EXPECT_EQ(active_providers(reply), expected) << c.second_filled << c.with_set << c.set_mixed;
  }
}

// One broken holder fails the whole status command instead of dropping that pack's label. The two
// prompt generation slots share one message, so the reply does not tell which of them broke.
TEST_F(PeopleJobsCommands, ModelPackStatusesFailOnABrokenEngineHolder) {
  const struct {
    // The lambdas capture nothing, which lets them convert to plain function pointers in this
    // table.
    void (*break_holder)(shell::ModelSessionCaches&);
    const char* message;
  } cases[] = {
      {[](shell::ModelSessionCaches& c) { c.raw_nind.mark_broken(); }, "RawNIND provider state is unavailable"},
      {[](shell::ModelSessionCaches& c) { c.generation.mark_broken(); }, "generation provider state is unavailable"},
      {[](shell::ModelSessionCaches& c) { c.prompt_generation.mark_broken(); },
       "prompt generation provider state is unavailable"},
      {[](shell::ModelSessionCaches& c) { c.sdxl_generation.mark_broken(); },
       "prompt generation provider state is unavailable"},
  };
  for (const auto& c : cases) {
    // A fresh state per row keeps a holder broken in one row from deciding the answer in the next.
    // The fixture's dispatcher is bound to its own registry, hence a registry and dispatcher here
    // too.
    auto broken = std::make_shared<shell::AppState>();
    broken->runtime_root = app->runtime_root;
    c.break_holder(broken->model_sessions);
    StateRegistry registry;
    registry.manage(broken);
    Dispatcher own{build_handlers(), tasks.runner(), CommandEnvironment{&registry, nullptr, {}}};
    const Reply reply = testing::call(own, tasks, "model_pack_statuses", "{}");
    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(reply.value, std::string("curation provider failed: ") + c.message);
  }
}

TEST_F(PeopleJobsCommands, InstallRegistryAnswers) {
  const std::string refusal =
      "model pack must be semantic, faces, pets, segmentation, subject_saliency, restoration, raw_denoise, "
      "generation, prompt_generation, depth, or portrait_matting";
  // Pack names must match exactly: case is not folded, spaces are not trimmed and an empty name is
  // refused. This reply lacks the "curation provider failed: " prefix that the later failures
  // carry.
  for (const char* pack : {"Faces", " faces", ""}) {
    Reply bad = call("install_model_pack", nlohmann::json{{"pack", pack}}.dump());
    EXPECT_FALSE(bad.ok);
    EXPECT_EQ(bad.value, refusal) << pack;
  }
  // Pausing a pack that has no running installation is not an error; the answer is simply false.
  EXPECT_EQ(call("pause_model_pack", R"({"pack":"faces"})").value, "false");

  // This flag and its registry entry play an installation already under way, without any download.
  // The test keeps the pointer so it can see the pause arrive.
  auto pause = std::make_shared<std::atomic<bool>>(false);
  ASSERT_TRUE(app->model_pack_installs.with([&](auto& installs) { installs.emplace(ml::ModelPack::Faces, pause); }));
  Reply twice = call("install_model_pack", R"({"pack":"faces"})");
  EXPECT_FALSE(twice.ok);
  EXPECT_EQ(twice.value, "curation provider failed: model pack installation is already running");
  const auto statuses = nlohmann::json::parse(call("model_pack_statuses").value);
  // The running mark follows from the registry entry alone, as no installation is really at work.
  // Index 1 is the faces pack.
  EXPECT_EQ(statuses[1]["running"], true);
  EXPECT_EQ(call("pause_model_pack", R"({"pack":"faces"})").value, "true");
  // The pause command answers true and sets the shared flag; the entry itself stays until it is
  // cleared below.
  EXPECT_TRUE(pause->load());
  ASSERT_TRUE(app->model_pack_installs.with([](auto& installs) { installs.clear(); }));

  // The shipped pins point at no server: the installation fails and its entry goes with it.
  Reply unreachable = call("install_model_pack", R"({"pack":"pets"})");
  EXPECT_FALSE(unreachable.ok);
  EXPECT_TRUE(unreachable.value.starts_with("curation provider failed: model download failed: ")) << unreachable.value;
  EXPECT_EQ(call("pause_model_pack", R"({"pack":"pets"})").value, "false");  // the entry went with it
}

// Installs the Pets pack from a local server that stalls in the first file, pauses it from the
// test's thread, then installs again with the stall gone.
TEST_F(PeopleJobsCommands, InstallAnswersWithTheStatusAndAPauseWithWhatArrived) {
  ml::testing::PackServer server;
  ml::ModelPackPins pins = ml::shipped_model_pack_pins();
  std::vector<std::string> contents;
  for (ml::ModelArtifact& artifact : pins.artifacts) {
    if (artifact.pack != ml::ModelPack::Pets) continue;
    // The number of files so far sets both length and letter: the first is 100,000 times 'a', the
    // second 100,001 times 'b'. Different sizes and digests make a mix-up of the two files show.
    std::string bytes(100'000 + contents.size(), static_cast<char>('a' + contents.size()));
    // Size, digest and address are all rewritten to fit the served bytes; the pins of the other
    // packs stay as shipped.
    artifact.size = bytes.size();
    artifact.sha256 = platform::sha256_hex(bytes);
    artifact.source_url = server.url("/" + artifact.relative_path);
    ml::testing::ServedFile served(bytes);
    if (contents.empty()) served.stall_at = 30'000;  // the first file stops halfway
    server.serve("/" + artifact.relative_path, served);
    // Moved only at the end, after the digest and the served file have used the bytes. The first
    // entry is served again later without the stall.
    contents.push_back(std::move(bytes));
  }
  // The catalogue is replaced before the worker starts, so both threads see the new pins from the
  // beginning.
  app->model_pack_catalogue = std::make_shared<const ml::ModelPackCatalogue>(*ml::ModelPackCatalogue::from_pins(pins));

  // The installation runs on a thread of its own, as a task would; the pause comes from here.
  Reply installing;
  // The worker has its own queue and dispatcher but shares states, so its registry entry is the
  // one the pause below finds. The reply is written here and read only after the join.
  std::thread worker([&] {
    QueuedTasks own;
    Dispatcher other{build_handlers(), own.runner(), CommandEnvironment{&states, nullptr, {}}};
    installing = testing::call(other, own, "install_model_pack", R"({"pack":"pets"})");
  });
  // Index 6 has to be the first Pets artifact in the pins, the one served with the stall.
  // Reordering the pins breaks this path and the second serve call below.
  const fs::path partial = ml::partial_download_path(
      ml::catalogue_path(app->runtime_root, pins.artifacts[6].relative_path));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  std::error_code error;
  // Waits until all 30,000 bytes sent before the stall are on disk, which makes the byte count
  // below exact. The size is asked for only once the file exists, and the deadline ends the wait
  // after 20 seconds.
  while ((!fs::exists(partial, error) || fs::file_size(partial, error) < 30'000) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // An EXPECT and not an ASSERT, because leaving the test before the join would destroy a running
  // thread object and terminate the process.
  EXPECT_EQ(call("pause_model_pack", R"({"pack":"pets"})").value, "true");
  worker.join();
  // A paused installation is a successful reply carrying the pack's status, not an error.
  ASSERT_TRUE(installing.ok) << installing.value;
  const auto paused = nlohmann::json::parse(installing.value);
  EXPECT_EQ(paused["pack"], "pets");
  EXPECT_EQ(paused["installed"], false);
  EXPECT_EQ(paused["artifacts"][0]["state"], "partial");
  EXPECT_EQ(paused["artifacts"][0]["downloadedBytes"], 30'000);
  // The second file was not begun, so files are fetched one after another in catalogue order.
  EXPECT_EQ(paused["artifacts"][1]["state"], "missing");

  // The same path now serves the same 100,000 bytes without a stall, so size and digest still
  // match the pin.
  server.serve("/" + pins.artifacts[6].relative_path, ml::testing::ServedFile(contents[0]));
  Reply done = call("install_model_pack", R"({"pack":"pets"})");
  ASSERT_TRUE(done.ok) << done.value;
  EXPECT_EQ(nlohmann::json::parse(done.value)["installed"], true);
  const auto statuses = nlohmann::json::parse(call("model_pack_statuses").value);
  EXPECT_EQ(statuses[2]["installed"], true);
  EXPECT_EQ(statuses[2]["running"], false);
}

// A camera that writes a small file for every capture.
struct FileCamera : devices::StillCameras {
  devices::DeviceResult<std::vector<devices::CameraDevice>> list() override {
    // The fields left empty here do not appear in the device JSON, as the exact text expected in
    // the capture test shows.
    return std::vector<devices::CameraDevice>{{"cam-1", "Desk camera", "camera", {}, {}, {}, {}, {}}};
  }
  devices::DeviceResult<void> capture(const std::string& id, const fs::path& destination, bool) override {
    // Refuses before touching the destination, so an unknown id leaves no file. The text reaches
    // the command's reply unchanged.
    if (id != "cam-1") return std::unexpected("WIA device was not found");
    // The temporary stream closes with the statement, so the file is complete when capture returns
    // and its digest can be taken.
    std::ofstream(destination, std::ios::binary) << "jpeg bytes";
    return {};
  }
};

TEST_F(PeopleJobsCommands, CameraCaptureWritesANamedFileWithItsDigest) {
  EXPECT_EQ(call("rapid_camera_devices").value, "[]");
  EXPECT_EQ(call("rapid_wpd_devices").value, "[]");
  const std::string relative = R"({"deviceId":"cam-1","destinationDirectory":"relative/dir"})";
  Reply refused = call("rapid_camera_capture", relative);
  EXPECT_EQ(refused.value, "camera destination directory must be absolute");
  // The refusal comes before any directory is created, so a relative path leaves no trace in the
  // working directory.
  EXPECT_FALSE(fs::exists("relative"));
  const std::string args =
      nlohmann::json{{"deviceId", "cam-1"}, {"destinationDirectory", (root / "shots").string()}}.dump();
  EXPECT_EQ(call("rapid_camera_shutter", args).value, "WIA device was not found");  // the stand-in

  // Swapping the camera in the shared state is enough; the existing dispatcher uses it from the
  // next command on.
  app->still_cameras = std::make_shared<FileCamera>();
  EXPECT_EQ(call("rapid_camera_devices").value, R"([{"deviceId":"cam-1","name":"Desk camera","deviceType":"camera"}])");
  Reply shot = call("rapid_camera_shutter", args);
  ASSERT_TRUE(shot.ok) << shot.value;
  const auto file = nlohmann::json::parse(shot.value);
  const fs::path path = file["path"].get<std::string>();
  EXPECT_EQ(path.parent_path(), root / "shots");
  EXPECT_TRUE(path.filename().string().starts_with("camera-shutter-"));
  EXPECT_EQ(path.extension(), ".jpg");
  // The digest is of the bytes in the written file, which the test can compute because FileCamera
  // writes a fixed text.
  EXPECT_EQ(file["outputBlob"], platform::sha256_hex("jpeg bytes"));
  Reply unknown = call("rapid_camera_capture",
                       nlohmann::json{{"deviceId", "x"}, {"destinationDirectory", (root / "shots").string()}}.dump());
  EXPECT_EQ(unknown.value, "WIA device was not found");
}

TEST_F(PeopleJobsCommands, PortableDeviceArgumentsAreCheckedBeforeTheDevice) {
  // The first three rows fail on their arguments. The last two pass those checks and get as far as
  // opening a device, which tells the two kinds of refusal apart. The resolution with spaces and a
  // capital X is therefore accepted.
  const struct {
    std::string name;
    nlohmann::json args;
    std::string message;
  } cases[] = {
      {"rapid_wpd_set_camera_control",
       {{"deviceId", "d"}, {"objectId", "o"}, {"controlId", "ISO"}, {"value", 100}},
       "unsupported WPD camera control"},
      {"rapid_wpd_set_capture_resolution",
       {{"deviceId", "d"}, {"objectId", "o"}, {"resolution", "1920*1080"}},
       "capture resolution must be expressed as widthxheight"},
      {"rapid_wpd_transfer_object",
       {{"deviceId", "d"}, {"objectId", " "}, {"destinationPath", (root / "x.jpg").string()}},
       "WPD transfer destination must be absolute and object id must be non-empty"},
      {"rapid_wpd_set_capture_resolution",
       {{"deviceId", "d"}, {"objectId", "o"}, {"resolution", " 4000 X 3000 "}},
       "WPD device open failed: the device is not connected"},
      {"rapid_wpd_shutter", {{"deviceId", "d"}}, "WPD device open failed: the device is not connected"},
  };
  for (const auto& c : cases) {
    Reply reply = call(c.name, c.args.dump());
    EXPECT_FALSE(reply.ok) << c.name;
    EXPECT_EQ(reply.value, c.message) << c.name;
  }
  // An existing destination is refused before the missing device is noticed, so the reply is about
  // the file and not the connection.
  std::ofstream(root / "taken.jpg") << "kept";
  Reply taken = call("rapid_wpd_transfer_object",
                     nlohmann::json{{"deviceId", "d"}, {"objectId", "o"}, {"destinationPath", (root / "taken.jpg").string()}}
                         .dump());
  EXPECT_EQ(taken.value, "WPD transfer destination already exists");
  Reply negative = call("rapid_wpd_set_camera_control",
                        R"({"deviceId":"d","objectId":"o","controlId":"iso","value":-1})");
  EXPECT_FALSE(negative.ok);
  // Only the field name is looked for, which ties the failure to the negative number without
  // fixing the rest of the wording.
  EXPECT_NE(negative.value.find("`value`"), std::string::npos) << negative.value;

  // Signs and leading zeros are dropped and a zero side is refused. 70000x10 fails with only
  // 700,000 pixels, so a side has its own limit, while 65536 still passes. The pixel count is
  // bounded too: 65536x6103 gives 399,966,208 and passes, 20001x20000 gives 400,020,000 and does
  // not.
  const struct {
    std::string text;
    std::optional<std::string> normalized;
  } resolutions[] = {{" 4000 X 3000 ", "4000x3000"}, {"+0640x0480", "640x480"}, {"0x480", std::nullopt},
                     {"70000x10", std::nullopt},      {"20001x20000", std::nullopt}, {"1920*1080", std::nullopt},
                     {"65536x6103", "65536x6103"}};
  for (const auto& r : resolutions) {
    EXPECT_EQ(devices::normalize_capture_resolution(r.text), r.normalized) << r.text;
  }
}

// Two gates stand before the operation: the "ai" capability in the settings file, then the
// semantic files, which may be absent altogether but not present in part.
TEST_F(PeopleJobsCommands, LocalAiNeedsItsSwitchAndWholeSemanticFiles) {
  app->settings_file = root / "settings.json";
  const std::string disabled = "Ambrisa analysis is disabled for this local backend. Enable it in setup or Settings.";
  const std::string query = R"({"query":"beach"})";
  EXPECT_EQ(call("semantic_search_assets", query).value, disabled);  // no settings file
  // The capability must be exactly "ai"; another case, a leading space or an empty list all count
  // as switched off.
  for (const char* list : {R"(["AI"])", R"([" ai"])", "[]"}) {
    // Opening the stream truncates the file, so each pass replaces the settings of the one before,
    // and the next command reads them anew.
    std::ofstream(app->settings_file) << R"({"analysisCapabilities":)" << list << "}";
    EXPECT_EQ(call("semantic_index_status").value, disabled) << list;
  }
  std::ofstream(app->settings_file) << R"({"analysisCapabilities":["ai"]})";
  const ml::ModelArtifact* first = ml::ModelPackCatalogue::shipped().files_of(ml::ModelPack::Semantic).front();
  const fs::path model = ml::catalogue_path(app->runtime_root, first->relative_path);
  fs::create_directories(model.parent_path());
  // Only the first file of the pack is planted, which is what makes the set incomplete.
  std::ofstream(model) << "part of the set";
  EXPECT_EQ(call("semantic_search_video_moments", query).value, "PC semantic runtime is incomplete");
  fs::remove(model);
  // Switched on and no semantic files: the operation itself answers.
  Reply passed = call("semantic_search_assets", query);
  // The test pins down only which answers must not come, since the reply now belongs to the search
  // and not to the two gates.
  EXPECT_NE(passed.value, disabled);
  EXPECT_NE(passed.value, "PC semantic runtime is incomplete");
}

TEST_F(PeopleJobsCommands, OcrCommandsRunAgainstTheLocalAiServices) {
  ASSERT_TRUE(ml::testing::load_test_onnx_runtime());
  app->settings_file = root / "settings.json";
  std::ofstream(app->settings_file) << R"({"analysisCapabilities":["ai"]})";
  auto pack = ml::testing::make_ocr_standin_root(app->runtime_root, "paddle-v4");
  ASSERT_TRUE(pack) << pack.error();
  Reply status = call("ocr_status");
  ASSERT_TRUE(status.ok) << status.value;
  const auto answer = nlohmann::json::parse(status.value);
  EXPECT_EQ(answer["available"], true);
  EXPECT_EQ(answer["modelProfileId"], std::string(ml::kOcrProfileId));
  EXPECT_EQ(answer["profileVersion"], "paddle-v4");
  // Without a catalog the search reaches the operation's own catalog check, past the runtime's.
  Reply search = call("ocr_search", R"({"query":"aa"})");
  EXPECT_FALSE(search.ok);
  // The search is expected to fail, so the reason matters: this message would mean it stopped at
  // the runtime and not later.
  EXPECT_EQ(search.value.find("OCR runtime is not configured"), std::string::npos) << search.value;
}

TEST_F(PeopleJobsCommands, AnUnusableOcrPackLeavesTheOtherServices) {
  app->settings_file = root / "settings.json";
  std::ofstream(app->settings_file) << R"({"analysisCapabilities":["ai"]})";
  auto pack = ml::testing::make_ocr_standin_root(app->runtime_root, " ");  // a blank version is refused
  ASSERT_TRUE(pack) << pack.error();
  // The status command still succeeds with an unusable pack and reports it as unavailable, so a
  // refused pack does not fail the command.
  Reply status = call("ocr_status");
  ASSERT_TRUE(status.ok) << status.value;
  EXPECT_EQ(nlohmann::json::parse(status.value)["available"], false);
}

}  // namespace
}  // namespace ambrisa::desktop::ipc
