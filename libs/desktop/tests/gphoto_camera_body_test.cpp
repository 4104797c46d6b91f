// Cameras through libgphoto2 with a stand-in body: a real Directory Browse
// session over a folder (listing, reading, copying), and a body that takes
// pictures into that folder and keeps its settings, so the shutter
// fallbacks, the still captures and the control writes run end to end
// through the commands.
#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>

#include <nlohmann/json.hpp>

#include "ambrisa/desktop/devices/camera_controls.hpp"
#include "ambrisa/desktop/devices/gphoto_cameras.hpp"
#include "ambrisa/desktop/shell/app_state.hpp"
#include "ambrisa/platform/sha256.hpp"
#include "desktop_test_support.hpp"
#include "ipc_test_support.hpp"

namespace ambrisa::desktop::ipc {
namespace {

namespace fs = std::filesystem;
using devices::CameraSetting;
using devices::DeviceResult;

// What the stand-in body can do, and what was done to it.
struct BodyState {
  // SetUp points this at the fixture's card folder, the same one the Directory Browse port opens,
  // so a new picture shows up in the listing.
  fs::path card;
  bool can_trigger = false;
  bool can_capture = false;
  std::vector<CameraSetting> settings;
  std::optional<std::string> reject;  // the driver's text of a refused write
  std::vector<std::pair<std::string, std::string>> writes;
  int triggers = 0;
  int captures = 0;
  // Numbers both kinds of picture together: a capture that makes CAP_1 is followed by a trigger
  // that makes TRG_2.
  int pictures = 0;
};

// Writes a new picture onto the card; answers its object id.
std::string new_picture(BodyState& state, const std::string& stem) {
  const std::string name = stem + "_" + std::to_string(++state.pictures) + ".JPG";
  // The bytes carry the name, so a test can tell from a copied file which picture was taken; the
  // first three are the start of a JPEG.
  desktop_test::write_file(state.card / "DCIM" / name, "\xff\xd8\xff picture " + name);
  return "/DCIM/" + name;
}

// The factory may build many of these, so a body keeps nothing of its own: flags, settings and
// counters live in the shared state, where a test changes them between commands and reads them
// afterwards.
class StandInBody final : public devices::CameraBody {
 public:
  explicit StandInBody(std::shared_ptr<BodyState> state) : state_(std::move(state)) {}
  devices::CameraBodyAbilities abilities() override {
    return {3, state_->can_trigger || state_->can_capture};
  }
  DeviceResult<bool> trigger() override {
    // False is a successful answer meaning there is no trigger, not a driver error; the shutter
    // command then goes on to a full capture. An empty id from capture() says the same of
    // captures.
    if (!state_->can_trigger) return false;
    ++state_->triggers;
    new_picture(*state_, "TRG");
    return true;
  }
  DeviceResult<std::optional<std::string>> capture() override {
    if (!state_->can_capture) return std::optional<std::string>();
    ++state_->captures;
    return std::optional<std::string>(new_picture(*state_, "CAP"));
  }
  DeviceResult<std::vector<CameraSetting>> settings() override { return state_->settings; }
  DeviceResult<std::optional<std::string>> write_setting(const std::string& name, const std::string& text) override {
    // Checked first, so that a refused write changes neither the log nor the setting.
    if (state_->reject) return std::unexpected(*state_->reject);
    state_->writes.emplace_back(name, text);
    // The new text becomes the current value, so a later read of the settings sees it. A name that
    // no setting carries is still logged and accepted.
    for (CameraSetting& setting : state_->settings) {
      if (setting.name == name) setting.value = text;
    }
    return std::optional<std::string>(text);
  }

 private:
  std::shared_ptr<BodyState> state_;
};

// Each entry gives the name, whether it can be written, the choices, the current value, then
// minimum, maximum and step. The irregular ones exercise the conversion: 200 appears twice, Bulb
// has no number, focus is not writable, and one size has stray spaces and a capital X.
std::vector<CameraSetting> studio_settings() {
  return {
      {"iso", true, {"Auto", "100", "200", "200", "400"}, "100", {}, {}, {}},
      {"shutterspeed", true, {"1/4000", "1/250", "0.5", "30", "Bulb"}, "1/250", {}, {}, {}},
      {"aperture", true, {"f/2.8", "5.6"}, "f/2.8", {}, {}, {}},
      {"flashmode", true, {"Auto", "Off", "Flash On", "Slow Sync Rear"}, "Off", {}, {}, {}},
      {"focusmode", false, {"Manual", "AF-S"}, "AF-S", {}, {}, {}},
      {"meteringmode", true, {"Highlight"}, "Highlight", {}, {}, {}},
      {"expprogram", true, {"P", "A", "S", "M"}, "A", {}, {}, {}},
      {"capturedelay", true, {}, "0", 0.0f, 10000.0f, 1000.0f},
      {"imagesize", true, {"6000x4000", " 3000 X 2000 ", "6000x4000", "Large"}, "6000x4000", {}, {}, {}},
  };
}

class GphotoCameraBody : public ::testing::Test {
 protected:
  void SetUp() override {
    // GTEST_SKIP returns from SetUp and keeps the test body from running, so this has to come
    // before the first use of the library.
    DESKTOP_TEST_SKIP_WITHOUT_CAMERA_LIBRARY();
    body->card = card.path;
    desktop_test::write_file(card.path / "DCIM" / "OLD_0001.JPG", "\xff\xd8\xff the first picture");
    body->settings = studio_settings();
    // The factory ignores the session and hands out a new body over the same state each time. It
    // captures the shared pointer by value, so the state lives at least as long as the factory.
    bodies = [state = body](devices::CameraSession&) -> std::unique_ptr<devices::CameraBody> {
      return std::make_unique<StandInBody>(state);
    };
    app->portable_devices = devices::gphoto_portable_devices(bodies);
    app->still_cameras = devices::gphoto_still_cameras(bodies, std::chrono::milliseconds(5));
    app->camera_capture_poll = std::chrono::milliseconds(5);
    states.manage(app);
  }

  // On success the reply's value is JSON text, so a string comes back with its quotes; on failure
  // it is the bare message.
  Reply call(const std::string& name, const nlohmann::json& args) {
    return testing::call(dispatcher, tasks, name, args.dump());
  }
  // Reads the camera directly, without the dispatcher, and reduces the record to the three facts
  // the tests compare. Absent fields become an empty id, false and 0. EXPECT is used because
  // ASSERT cannot leave a function that returns a value.
  nlohmann::json device_record() {
    auto record = devices::read_gphoto_camera(device, bodies);
    EXPECT_TRUE(record.has_value()) << record.error();
    return record ? nlohmann::json{{"capture", record->capture_object_id.value_or("")},
                                   {"still", record->supports_still_capture.value_or(false)},
                                   {"controls", record->controls ? record->controls->size() : 0}}
                  : nlohmann::json();
  }

  desktop_test::TempFolder card;
  desktop_test::TempFolder shots;
  std::shared_ptr<BodyState> body = std::make_shared<BodyState>();
  devices::CameraBodies bodies;
  std::shared_ptr<shell::AppState> app = std::make_shared<shell::AppState>();
  StateRegistry states;
  testing::QueuedTasks tasks;
  // Declared after states and tasks because its initializer uses both; members are destroyed in
  // reverse order, so it also goes away before them.
  Dispatcher dispatcher{build_handlers(), tasks.runner(), CommandEnvironment{&states, nullptr, {}}};
  std::string device = "Directory Browse@disk:" + card.path.string();
};

TEST(CameraControls, DriverSettingsBecomeTheEightControlsAndTheResolution) {
  const auto controls = devices::camera_controls_from_settings(studio_settings());
  std::vector<std::string> ids;
  for (const auto& c : controls) ids.push_back(c.id);
  // Focus is read-only and no metering text means a known mode: both are left out.
  EXPECT_EQ(ids, (std::vector<std::string>{"flashMode", "exposureProgram", "captureDelay", "iso", "shutter", "aperture"}));
  auto choices = [](const devices::CameraControl& c) {
    std::vector<std::pair<std::uint32_t, std::string>> out;
    for (const auto& choice : c.choices.value_or(std::vector<devices::CameraControlChoice>{})) {
      out.emplace_back(choice.value, choice.label);
    }
    return out;
  };
  using Choices = std::vector<std::pair<std::uint32_t, std::string>>;
  EXPECT_EQ(choices(controls[0]), (Choices{{1, "Auto"}, {2, "Off"}, {3, "Fill"}}));
  EXPECT_EQ(controls[0].value, 2u);
  EXPECT_EQ(choices(controls[1]), (Choices{{2, "Auto"}, {3, "Aperture priority"}, {4, "Shutter priority"}, {1, "Manual"}}));
  EXPECT_FALSE(controls[2].choices);
  EXPECT_EQ(controls[2].unit, "ms");
  EXPECT_EQ(std::tie(controls[2].minimum, controls[2].maximum, controls[2].step),
            std::tuple(std::optional<std::uint32_t>(0), std::optional<std::uint32_t>(10000), std::optional<std::uint32_t>(1000)));
  // Auto has no number and is dropped; the repeated 200 is kept once.
  EXPECT_EQ(choices(controls[3]), (Choices{{100, "100"}, {200, "200"}, {400, "400"}}));
  // Shutter values count tenths of a millisecond: 1/250 s is 4 ms, so 40, and 0.5 s is 5000.
  // 1/4000 s is 2.5 units and becomes 3. Bulb has no duration and is dropped.
  EXPECT_EQ(choices(controls[4]), (Choices{{3, "1/4000"}, {40, "1/250"}, {5000, "0.5"}, {300000, "30"}}));
  EXPECT_EQ(controls[4].value, 40u);
  // Apertures are the f-number times 100, so 2.8 gives 280; the label stays the driver's text,
  // with or without the f/.
  EXPECT_EQ(choices(controls[5]), (Choices{{280, "f/2.8"}, {560, "5.6"}}));
  // The literal is split because a hex escape takes every hex digit that follows it: joined, the
  // digits of 100 would become part of the escape.
  EXPECT_EQ(controls[5].unit, "f-stop \xC3\x97" "100");

  const auto resolution = devices::capture_resolution_from_settings(studio_settings());
  ASSERT_TRUE(resolution);
  EXPECT_EQ(resolution->choices, (std::vector<std::string>{"6000x4000", "3000x2000"}));
  EXPECT_EQ(resolution->value, "6000x4000");
  EXPECT_FALSE(devices::capture_resolution_from_settings({{"imagesize", true, {"Large", "Small"}, "Large", {}, {}, {}}}));

  // The same text can mean different numbers: 2s is 20000 as a shutter time but 2000 as a delay,
  // which counts milliseconds. 1/8000 s is 1.25 shutter units and gives 1. A zero divisor, a
  // negative aperture and an ISO with a prefix give no value.
  const struct {
    std::string control, text;
    std::optional<std::uint32_t> value;
  } texts[] = {{"shutter", "1/8000", 1},  {"shutter", "2s", 20000},   {"shutter", "bulb", std::nullopt},
               {"shutter", "1/0", std::nullopt}, {"aperture", "F8", 800}, {"aperture", "f/-2", std::nullopt},
               {"iso", "ISO 100", std::nullopt}, {"captureDelay", "2s", 2000}, {"captureDelay", "250ms", 250},
               {"exposureMetering", "Center-Weighted Average", 2}, {"focusMode", "AF-S", 2}, {"whiteBalance", "Auto", std::nullopt}};
  for (const auto& t : texts) EXPECT_EQ(devices::camera_control_value(t.control, t.text), t.value) << t.control << " " << t.text;
}

TEST(CameraControls, RangeChecks) {
  using O = std::optional<std::uint32_t>;
  // 250 lies 150 above the minimum, which is no multiple of 100. For 50 the range error wins over
  // the step error. A minimum above the maximum is reported as the camera's mistake, whatever the
  // value. With neither bound, 7 passes a step of 3, and a step of 0 is ignored.
  const struct {
    std::uint32_t value;
    O minimum, maximum, step;
    std::string message;  // empty: accepted
  } cases[] = {
      {200, 100, 6400, 100, ""},
      {250, 100, 6400, 100, "camera value does not match the device-reported step"},
      {50, 100, 6400, 100, "camera value is outside the range reported by the device"},
      {7000, 100, 6400, std::nullopt, "camera value is outside the range reported by the device"},
      {7, 10, 5, std::nullopt, "camera reported an invalid control range"},
      {7, std::nullopt, std::nullopt, 3, ""},
      {7, 0, std::nullopt, 0, ""},
  };
  for (const auto& c : cases) {
    auto checked = devices::check_camera_range(c.value, c.minimum, c.maximum, c.step);
    EXPECT_EQ(checked ? std::string() : checked.error(), c.message) << c.value;
  }
}

TEST_F(GphotoCameraBody, ControlWritesAreCheckedAgainstTheCameraThenWritten) {
  body->can_capture = true;
  EXPECT_EQ(device_record(), (nlohmann::json{{"capture", "DEVICE"}, {"still", true}, {"controls", 6}}));
  const nlohmann::json base{{"deviceId", device}, {"objectId", "DEVICE"}};
  // update() replaces keys that base already has, which lets one case name /DCIM as its object
  // instead of DEVICE.
  auto with = [&](nlohmann::json extra) {
    nlohmann::json args = base;
    args.update(extra);
    return args;
  };
  // A delay of 2500 lies within 0 to 10000 but between the steps of 1000, so it is refused while
  // 3000 passes. The order of the accepted rows matters, because the log of writes is compared in
  // order.
  const struct {
    nlohmann::json args;
    bool ok;
    std::string reply;
  } cases[] = {
      {with({{"controlId", "iso"}, {"value", 200}}), true, "200"},
      {with({{"controlId", "iso"}, {"value", 250}}), false, "camera value is not one of the options reported by the device"},
      {with({{"controlId", "shutter"}, {"value", 5000}}), true, "5000"},
      {with({{"controlId", "focusMode"}, {"value", 2}}), false, "camera control is unavailable or read-only"},
      {with({{"controlId", "whiteBalance"}, {"value", 2}}), false, "camera control is unavailable or read-only"},
      {with({{"controlId", "captureDelay"}, {"value", 2500}}), false, "camera value does not match the device-reported step"},
      {with({{"controlId", "captureDelay"}, {"value", 3000}}), true, "3000"},
      {with({{"controlId", "exposureProgram"}, {"value", 4}}), true, "4"},
      {with({{"objectId", "/DCIM"}, {"controlId", "iso"}, {"value", 200}}), false,
       "camera capture object changed; refresh the device list"},
  };
  for (const auto& c : cases) {
    Reply reply = call("rapid_wpd_set_camera_control", c.args);
    EXPECT_EQ(reply.ok, c.ok) << c.args.dump();
    EXPECT_EQ(reply.value, c.reply) << c.args.dump();
  }
  // The driver's own texts went to the camera.
  EXPECT_EQ(body->writes, (std::vector<std::pair<std::string, std::string>>{
                              {"iso", "200"}, {"shutterspeed", "0.5"}, {"capturedelay", "3000"}, {"expprogram", "S"}}));

  Reply resolution = call("rapid_wpd_set_capture_resolution", with({{"resolution", "3000x2000"}}));
  EXPECT_EQ(resolution.value, "\"3000x2000\"");
  EXPECT_EQ(body->writes.back(), (std::pair<std::string, std::string>{"imagesize", " 3000 X 2000 "}));
  Reply unsupported = call("rapid_wpd_set_capture_resolution", with({{"resolution", "1920x1080"}}));
  EXPECT_EQ(unsupported.value, "resolution is no longer supported by this camera");

  // Every write now fails in the body, and the driver's text follows the command's own message.
  // Both values sent are ones the camera offers; otherwise the request would stop before the
  // write.
  body->reject = "I/O problem";
  Reply refused = call("rapid_wpd_set_camera_control", with({{"controlId", "iso"}, {"value", 400}}));
  EXPECT_EQ(refused.value, "camera rejected the requested setting: I/O problem");
  Reply refused_size = call("rapid_wpd_set_capture_resolution", with({{"resolution", "6000x4000"}}));
  EXPECT_EQ(refused_size.value, "camera rejected the requested resolution: I/O problem");
  // Cleared so that the last failure can only come from the missing capture ability.
  body->reject.reset();

  // A camera that cannot take pictures has no capture object to set.
  body->can_capture = false;
  // The settings are still there, yet no controls are reported, and the id DEVICE that worked
  // earlier no longer matches.
  EXPECT_EQ(device_record(), (nlohmann::json{{"capture", ""}, {"still", false}, {"controls", 0}}));
  Reply none = call("rapid_wpd_set_camera_control", with({{"controlId", "iso"}, {"value", 200}}));
  EXPECT_EQ(none.value, "camera capture object changed; refresh the device list");
}

TEST_F(GphotoCameraBody, ShutterFallsBackToAFullCaptureWithoutATrigger) {
  const struct {
    bool trigger, capture;
    std::string reply;
    int triggers, captures;
  } cases[] = {
      {false, false, "WPD device does not support still image capture", 0, 0},
      {false, true, "true", 0, 1},
      {true, true, "true", 1, 1},  // the trigger is preferred
  };
  // The counters run on from case to case: in the last row captures is still the 1 of the row
  // before, which shows that the trigger alone was used.
  for (const auto& c : cases) {
    body->can_trigger = c.trigger;
    body->can_capture = c.capture;
    Reply reply = call("rapid_wpd_shutter", {{"deviceId", device}});
    EXPECT_EQ(reply.value, c.reply);
    EXPECT_EQ(body->triggers, c.triggers);
    EXPECT_EQ(body->captures, c.captures);
  }
}

TEST_F(GphotoCameraBody, PortableCaptureCopiesThePictureATriggerLeftOnTheCard) {
  body->can_trigger = true;
  // A trigger gives no object id, so the command has to find the new picture beside OLD_0001.JPG,
  // which was on the card already.
  Reply captured = call("rapid_wpd_capture_and_transfer", {{"deviceId", device},
                                                           {"destinationDirectory", shots.path.string()},
                                                           {"namePrefix", "Studio A"},
                                                           {"jobId", "0b7e6f52-95a4-4f8e-9a57-1f1d8f3f2a10"}});
  ASSERT_TRUE(captured.ok) << captured.value;
  const auto file = nlohmann::json::parse(captured.value);
  EXPECT_EQ(file["path"], (shots.path / "StudioA-0001.jpg").string());
  EXPECT_EQ(desktop_test::read_file(shots.path / "StudioA-0001.jpg"), "\xff\xd8\xff picture TRG_1.JPG");
  EXPECT_EQ(file["outputBlob"], platform::sha256_hex("\xff\xd8\xff picture TRG_1.JPG"));
}

TEST_F(GphotoCameraBody, StillCapturesCopyTheFirstOrTheNewPicture) {
  EXPECT_EQ(call("rapid_camera_devices", nlohmann::json::object()).value, "[]");  // nothing on USB here
  const nlohmann::json args{{"deviceId", device}, {"destinationDirectory", (shots.path / "day").string()}};
  // rapid_camera_capture copies the picture already on the card and takes none, whereas the
  // shutter takes one. The last row expects TRG_2 because the capture before it used number 1.
  const struct {
    std::string command;
    bool trigger, capture;
    std::string bytes;  // empty: the reply is an error
    std::string error;
  } cases[] = {
      {"rapid_camera_capture", false, false, "\xff\xd8\xff the first picture", ""},
      {"rapid_camera_shutter", false, false, "", "WIA device does not expose a remote shutter command"},
      {"rapid_camera_shutter", false, true, "\xff\xd8\xff picture CAP_1.JPG", ""},
      {"rapid_camera_shutter", true, false, "\xff\xd8\xff picture TRG_2.JPG", ""},
  };
  for (const auto& c : cases) {
    body->can_trigger = c.trigger;
    body->can_capture = c.capture;
    Reply reply = call(c.command, args);
    if (c.bytes.empty()) {
      EXPECT_EQ(reply.value, c.error);
      continue;
    }
    ASSERT_TRUE(reply.ok) << c.command << ": " << reply.value;
    const auto file = nlohmann::json::parse(reply.value);
    const fs::path path = file["path"].get<std::string>();
    // The day folder did not exist before; the first copy made it.
    EXPECT_EQ(path.parent_path(), shots.path / "day");
    EXPECT_EQ(desktop_test::read_file(path), c.bytes) << c.command;
    EXPECT_EQ(file["outputBlob"], platform::sha256_hex(c.bytes));
  }
  desktop_test::TempFolder empty;
  Reply nothing = call("rapid_camera_capture", {{"deviceId", "Directory Browse@disk:" + empty.path.string()},
                                                {"destinationDirectory", shots.path.string()}});
  EXPECT_EQ(nothing.value, "the camera holds no picture to transfer");
}

}  // namespace
}  // namespace ambrisa::desktop::ipc
