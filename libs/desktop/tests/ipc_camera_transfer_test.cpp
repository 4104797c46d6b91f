// Pictures from portable devices into files: the staging and publication of
// one object, the capture names, and the capture command's wait for the new
// picture, over an in-memory device and real folders.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "ambrisa/desktop/devices/camera_devices.hpp"
#include "ambrisa/desktop/devices/display_capabilities.hpp"
#include "ambrisa/desktop/devices/gphoto_cameras.hpp"
#include "ambrisa/desktop/shell/app_state.hpp"
#include "ambrisa/platform/sha256.hpp"
#include "desktop_test_support.hpp"
#include "ipc_test_support.hpp"

namespace ambrisa::desktop::ipc {
namespace {

namespace fs = std::filesystem;
using devices::DeviceResult;

// A device whose objects the test adds; each read hands on pieces of 4 bytes.
struct MemoryDevice final : devices::PortableDevices {
  // Guards the object tables while they are read or extended. It is released before a callback or
  // the sink runs, because std::mutex is not recursive and a callback may call add.
  std::mutex mutex;
  std::vector<std::string> objects;
  std::map<std::string, devices::ObjectMetadata> metadata;
  std::map<std::string, std::string> contents;
  // Maps an object id to the error text its read returns. Such a read fails before the first piece
  // is handed on.
  std::map<std::string, std::string> read_failures;
  std::function<void()> on_shutter;
  std::function<void()> on_list;
  // Called with the piece number, counted from zero, just before that piece goes to the sink.
  std::function<void(std::size_t piece)> on_piece;
  int shutters = 0;

  // Objects are listed in the order they were added. An id added twice is listed twice, while its
  // metadata and contents are replaced.
  void add(const std::string& id, std::optional<std::string> name, std::optional<std::string> format, std::string bytes) {
    std::lock_guard lock(mutex);
    objects.push_back(id);
    metadata[id] = {id, std::move(name), std::move(format)};
    contents[id] = std::move(bytes);
  }
  DeviceResult<std::vector<devices::CameraDevice>> list() override { return std::vector<devices::CameraDevice>{}; }
  // The count goes up before the callback, so a callback that starts another capture already sees
  // this shot counted.
  DeviceResult<void> shutter(const std::string&) override {
    ++shutters;
    if (on_shutter) on_shutter();
    return {};
  }
  // The callback runs before the list is copied, so an object it adds is part of this same answer.
  DeviceResult<std::vector<std::string>> object_ids(const std::string&) override {
    if (on_list) on_list();
    std::lock_guard lock(mutex);
    return objects;
  }
  // An unknown id throws from at() instead of returning a device error, so tests ask only for
  // objects they have added.
  DeviceResult<devices::ObjectMetadata> object_metadata(const std::string&, const std::string& object) override {
    std::lock_guard lock(mutex);
    return metadata.at(object);
  }
  // Copies the bytes under the lock and hands them on without it. Sixteen bytes make pieces 0 to
  // 3, and an empty object makes no sink call at all. When the sink refuses a piece, the read
  // stops and returns the sink's error unchanged.
  DeviceResult<void> read_object(const std::string&, const std::string& object, const devices::ObjectSink& sink) override {
    std::string bytes;
    {
      std::lock_guard lock(mutex);
      if (auto failure = read_failures.find(object); failure != read_failures.end()) return std::unexpected(failure->second);
      bytes = contents.at(object);
    }
    for (std::size_t at = 0, piece = 0; at < bytes.size(); at += 4, ++piece) {
      if (on_piece) on_piece(piece);
      if (auto taken = sink(std::string_view(bytes).substr(at, 4)); !taken) return taken;
    }
    return {};
  }
  DeviceResult<std::uint32_t> set_control(const std::string&, const std::string&, const std::string&,
                                          std::uint32_t value) override {
    return value;
  }
  DeviceResult<std::string> set_capture_resolution(const std::string&, const std::string&,
                                                   const std::string& resolution) override {
    return resolution;
  }
};

// Lists the names directly inside folder, without descending. They are sorted because directory
// iteration has no defined order and the tests compare whole lists.
std::vector<fs::path> entries(const fs::path& folder) {
  std::vector<fs::path> out;
  for (const auto& entry : fs::directory_iterator(folder)) out.push_back(entry.path().filename());
  std::sort(out.begin(), out.end());
  return out;
}

// Runs the successful, refused, cancelled, raced and failed transfers in one folder. The listing
// at the end therefore covers them together: a staging file left by an earlier step would show up
// there.
TEST(CameraTransfer, PublishesCompleteFilesOnlyAndNeverReplaces) {
  desktop_test::TempFolder folder;
  MemoryDevice device;
  device.add("empty", "E.JPG", std::nullopt, "");
  device.add("photo", "P.JPG", std::nullopt, "0123456789abcdef");

  // An empty object never reaches the sink, yet it must still be published as a file of zero
  // bytes, with the digest of empty input.
  auto empty = devices::transfer_device_object(device, "d", "empty", (folder.path / "e.jpg").string());
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_EQ(empty->output_blob, platform::sha256_hex(""));
  EXPECT_EQ(fs::file_size(folder.path / "e.jpg"), 0U);

  // Into a folder that does not exist yet.
  auto nested = devices::transfer_device_object(device, "d", "photo", (folder.path / "day" / "p.jpg").string());
  ASSERT_TRUE(nested) << nested.error();
  EXPECT_EQ(nested->path, (folder.path / "day" / "p.jpg").string());
  EXPECT_EQ(nested->output_blob, platform::sha256_hex("0123456789abcdef"));
  EXPECT_EQ(desktop_test::read_file(folder.path / "day" / "p.jpg"), "0123456789abcdef");

  struct Case {
    std::string object, destination, message;
  };
  // An id of only blanks counts as empty. The last row relies on e.jpg, published by the first
  // transfer above.
  const std::vector<Case> refused = {
      {"photo", "relative.jpg", "WPD transfer destination must be absolute and object id must be non-empty"},
      {" \t", (folder.path / "x.jpg").string(), "WPD transfer destination must be absolute and object id must be non-empty"},
      {"photo", (folder.path / "e.jpg").string(), "WPD transfer destination already exists"},
  };
  for (const Case& c : refused) {
    auto file = devices::transfer_device_object(device, "d", c.object, c.destination);
    ASSERT_FALSE(file) << c.destination;
    EXPECT_EQ(file.error(), c.message);
  }

  // Cancelled in the middle of the copy: neither staging file nor destination.
  bool cancel = false;
  // The flag turns true at piece 2, when 8 of the 16 bytes have been handed on, so the copy is
  // really under way when it is cancelled.
  device.on_piece = [&](std::size_t piece) { cancel = piece >= 2; };
  auto cancelled = devices::transfer_device_object(device, "d", "photo", (folder.path / "c.jpg").string(),
                                                   [&] { return cancel; });
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error(), "WPD transfer was cancelled");

  // Another file arrives at the destination during the copy: it stays.
  device.on_piece = [&](std::size_t piece) {
    // The file appears at piece 1, after the transfer has started, so a check made at the start
    // cannot catch it. Publication itself has to refuse an existing name.
    if (piece == 1) desktop_test::write_file(folder.path / "race.jpg", "theirs");
  };
  auto raced = devices::transfer_device_object(device, "d", "photo", (folder.path / "race.jpg").string());
  ASSERT_FALSE(raced);
  // Only the fixed beginning of the message is compared.
  EXPECT_TRUE(raced.error().starts_with("cannot publish camera capture without replacing an existing file: "))
      << raced.error();
  EXPECT_EQ(desktop_test::read_file(folder.path / "race.jpg"), "theirs");

  // The read now fails before its first piece, so the callback still installed above does not
  // write race.jpg again.
  device.read_failures["photo"] = "WPD object read failed: the device went away";
  auto failed = devices::transfer_device_object(device, "d", "photo", (folder.path / "f.jpg").string());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "WPD object read failed: the device went away");
  // Only the two published files and the foreign one remain; the cancelled, raced and failed
  // copies left nothing behind.
  EXPECT_EQ(entries(folder.path), (std::vector<fs::path>{"day", "e.jpg", "race.jpg"}));
}

TEST(CameraTransfer, NamesAndNewObjects) {
  // The result keeps the order of the second list and names a repeated id once: b was known
  // before, and c, c, d becomes c, d.
  EXPECT_EQ(devices::new_object_ids({"a", "b"}, {"b", "c", "c", "d"}), (std::vector<std::string>{"c", "d"}));
  EXPECT_EQ(devices::new_object_ids({}, {"x", "x", "y"}), (std::vector<std::string>{"x", "y"}));
  // Format ids are matched without regard to case. One that does not stand for a supported picture
  // gives no extension instead of a default.
  EXPECT_EQ(devices::capture_extension_for_format("38010000-ae6c-4804-98ba-c57b46965fe7"), "jpg");
  EXPECT_EQ(devices::capture_extension_for_format("380D0000-AE6C-4804-98BA-C57B46965FE7"), "tiff");
  EXPECT_EQ(devices::capture_extension_for_format("30010000-AE6C-4804-98BA-C57B46965FE7"), std::nullopt);
  EXPECT_TRUE(devices::is_capture_image_extension("CR3"));
  EXPECT_FALSE(devices::is_capture_image_extension(""));
  EXPECT_FALSE(devices::is_capture_image_extension("mp4"));

  desktop_test::TempFolder folder;
  // Spaces and punctuation drop out, and dashes at the ends are trimmed, while accented and
  // Japanese letters stay. A prefix with nothing left becomes "capture", and 60 letters are cut to
  // 48. The extension is put in lower case.
  const struct {
    std::string prefix, extension, name;
  } names[] = {
      {"Shoot 1!", "JPG", "Shoot1-0001.jpg"},
      {"--Été_名前--", "dng", "Été_名前-0001.dng"},
      {"***", "png", "capture-0001.png"},
      {std::string(60, 'a'), "tif", std::string(48, 'a') + "-0001.tif"},
  };
  // Asking for a path does not create the file, so a number stays free until something is written
  // under it.
  for (const auto& n : names) {
    auto path = devices::next_capture_path(folder.path, n.prefix, n.extension);
    ASSERT_TRUE(path) << path.error();
    EXPECT_EQ(path->filename().string(), n.name) << n.prefix;
  }
  desktop_test::write_file(folder.path / "Shoot1-0001.jpg", "taken");
  // With 0001 taken on disk, the search moves on to 0002.
  EXPECT_EQ(devices::next_capture_path(folder.path, "Shoot1", "jpg")->filename(), "Shoot1-0002.jpg");
  EXPECT_EQ(devices::next_capture_path(folder.path, "x", "mp4").error(), "camera returned an unsupported image format");
  EXPECT_EQ(devices::next_capture_path(folder.path / "gone", "x", "jpg").error(), "camera session folder is unavailable");
}

// Runs the capture and cancel commands on the in-memory device. The test and the app share the
// device object, so a callback set by the test fires in the middle of a running capture, where it
// can add pictures, cancel or call the dispatcher again. A capture lists the objects, releases the
// shutter, then polls for new ones to copy.
class CaptureCommand : public ::testing::Test {
 protected:
  CaptureCommand() {
    app->portable_devices = device;
    // A short poll keeps the waits brief; the messages still speak of 30 seconds.
    app->camera_capture_poll = std::chrono::milliseconds(1);
    states.manage(app);
  }
  Reply call(std::string name, std::string args) { return testing::call(dispatcher, tasks, std::move(name), std::move(args)); }
  Reply capture(const std::string& directory, const std::string& job, const std::string& prefix = "Shoot") {
    return call("rapid_wpd_capture_and_transfer",
                nlohmann::json{{"deviceId", "cam"}, {"destinationDirectory", directory}, {"namePrefix", prefix},
                               {"jobId", job}}
                    .dump());
  }
  // Tells whether the job id is still held as active. A finished or refused capture must give it
  // up, or the id could not be used again.
  bool registered(const platform::Uuid& job) {
    return *app->jobs.camera_capture.with([&](auto& jobs) { return jobs.contains(job); });
  }

  desktop_test::TempFolder folder;
  std::shared_ptr<MemoryDevice> device = std::make_shared<MemoryDevice>();
  std::shared_ptr<shell::AppState> app = std::make_shared<shell::AppState>();
  StateRegistry states;
  testing::QueuedTasks tasks;
  Dispatcher dispatcher{build_handlers(), tasks.runner(), CommandEnvironment{&states, nullptr, {}}};
  // One id serves several captures in a row, which works only because each gives the id back when
  // it ends.
  platform::Uuid job = platform::Uuid::random_v4();
};

TEST_F(CaptureCommand, DeliversTheFirstNewPictureThatCopies) {
  // Present before the shutter, so it belongs to the first listing and must not be delivered as
  // the new picture.
  device->add("old", "OLD.JPG", std::nullopt, "before");
  device->on_shutter = [&] {
    device->add("clip", "MOV_1.MP4", std::nullopt, "video");                      // not a picture: skipped
    device->add("broken", "IMG_0.JPG", std::nullopt, "x");                         // fails to copy
    // With no file name, the extension has to come from the format id, which maps to tiff.
    device->add("raw", std::nullopt, "380D0000-AE6C-4804-98BA-C57B46965FE7", "tiff bytes");
    device->read_failures["broken"] = "WPD object read failed: busy";
  };
  // Takes number 0001, so the capture must be published as Shoot-0002.tiff and leave this file
  // alone.
  desktop_test::write_file(folder.path / "Shoot-0001.tiff", "earlier");
  Reply reply = capture(folder.path.string(), job.to_string());
  ASSERT_TRUE(reply.ok) << reply.value;
  const auto file = nlohmann::json::parse(reply.value);
  EXPECT_EQ(file["path"], (folder.path / "Shoot-0002.tiff").string());
  EXPECT_EQ(file["outputBlob"], platform::sha256_hex("tiff bytes"));
  // Neither the skipped video nor the failed copy left a file, not even a staging one.
  EXPECT_EQ(entries(folder.path), (std::vector<fs::path>{"Shoot-0001.tiff", "Shoot-0002.tiff"}));
  EXPECT_FALSE(registered(job));  // the id can be used again
  // A failed copy leads on to the next new object, not to a second shot.
  EXPECT_EQ(device->shutters, 1);
}

TEST_F(CaptureCommand, RefusalsCancellationAndTimeOuts) {
  // The nil id is well formed, so it passes parsing and is refused by the command itself.
  EXPECT_EQ(capture(folder.path.string(), "00000000-0000-0000-0000-000000000000").value,
            "camera capture job id must not be nil");
  EXPECT_EQ(capture("relative", job.to_string()).value, "WPD capture destination must be an existing absolute folder");
  // An absolute path to an ordinary file exists but is not a folder, so it gets the same message
  // as a relative path.
  desktop_test::write_file(folder.path / "file", "x");
  EXPECT_EQ(capture((folder.path / "file").string(), job.to_string()).value,
            "WPD capture destination must be an existing absolute folder");
  // These refusals must not leave the job id registered, because the captures below use it again.
  EXPECT_FALSE(registered(job));

  // Cancelled through the registry before the shutter: no picture is taken.
  device->on_list = [&] {
    device->on_list = nullptr;
    EXPECT_EQ(call("rapid_cancel_camera_capture", R"({"jobId":")" + job.to_string() + R"("})").value, "true");
  };
  // The first listing comes before the shutter, and the cancel arrives during it. The capture has
  // to look at its cancel flag between the two steps.
  EXPECT_EQ(capture(folder.path.string(), job.to_string()).value, "camera capture was cancelled before shutter");
  EXPECT_EQ(device->shutters, 0);

  // A second capture under the id of a running one is refused; the first goes on.
  device->on_shutter = [&] {
    EXPECT_EQ(capture(folder.path.string(), job.to_string()).value, "camera capture job id is already active");
    device->on_shutter = nullptr;
  };
  // No object was added, so there is no copy error to report and the plain time-out text is
  // returned.
  EXPECT_EQ(capture(folder.path.string(), job.to_string()).value,
            "WPD shutter completed without a new transferable object within 30 seconds");
  // The nested capture was refused before it touched the device, and the cancelled one never got
  // to the shutter, which leaves the one shot of the outer capture.
  EXPECT_EQ(device->shutters, 1);

  // The picture does appear but cannot be copied. The time-out then carries the text of the copy
  // error, so that the user learns more than that nothing arrived.
  device->on_shutter = [&] { device->add("bad", "A.JPG", std::nullopt, "x"); };
  device->read_failures["bad"] = "WPD object read failed: busy";
  EXPECT_EQ(capture(folder.path.string(), job.to_string()).value,
            "WPD capture did not finish transferring within 30 seconds: WPD object read failed: busy");
  // Only the ordinary file written above remains, with no staging files from the failed copies.
  EXPECT_EQ(entries(folder.path), std::vector<fs::path>{"file"});
}

}  // namespace
}  // namespace ambrisa::desktop::ipc

namespace ambrisa::desktop::ipc {
namespace {

// A folder opened as libgphoto2's Directory Browse camera: its picture files
// are the device's objects, copied through the transfer command.
TEST(DirectoryBrowseCamera, ImportsTheFolderPicturesThroughTheTransferCommand) {
  // Without the camera library the test is skipped, not failed.
  DESKTOP_TEST_SKIP_WITHOUT_CAMERA_LIBRARY();
  desktop_test::TempFolder card;
  // The contents only need to be recognisable bytes, because the test compares the copy with them
  // and does not decode a picture.
  desktop_test::write_file(card.path / "DCIM" / "100TEST" / "IMG_0001.JPG", "\xff\xd8\xff jpeg-ish bytes");
  desktop_test::write_file(card.path / "top.png", "\x89PNG not really");
  desktop_test::TempFolder library;
  auto app = std::make_shared<shell::AppState>();
  app->portable_devices = devices::gphoto_portable_devices();
  StateRegistry states;
  states.manage(app);
  testing::QueuedTasks tasks;
  Dispatcher dispatcher{build_handlers(), tasks.runner(), CommandEnvironment{&states, nullptr, {}}};
  auto call = [&](std::string name, nlohmann::json args) { return testing::call(dispatcher, tasks, name, args.dump()); };
  // The identifier is a model name and a port joined by @. For this driver the port is "disk:"
  // followed by the folder.
  const std::string device = "Directory Browse@disk:" + card.path.string();

  Reply ids = call("rapid_wpd_object_ids", {{"deviceId", device}});
  ASSERT_TRUE(ids.ok) << ids.value;
  const auto objects = nlohmann::json::parse(ids.value);
  // Files at the top come before those in subfolders. The steps below take objects[1] as the JPEG,
  // so they depend on this order.
  ASSERT_EQ(objects, nlohmann::json::parse(R"(["/top.png","/DCIM/100TEST/IMG_0001.JPG"])")) << ids.value;
  Reply metadata = call("rapid_wpd_object_metadata", {{"deviceId", device}, {"objectId", objects[1]}});
  ASSERT_TRUE(metadata.ok) << metadata.value;
  EXPECT_EQ(nlohmann::json::parse(metadata.value)["originalFileName"], "IMG_0001.JPG");

  // The year folder does not exist yet, so the transfer has to create it.
  const fs::path destination = library.path / "2026" / "IMG_0001.JPG";
  Reply copied = call("rapid_wpd_transfer_object",
                      {{"deviceId", device}, {"objectId", objects[1]}, {"destinationPath", destination.string()}});
  ASSERT_TRUE(copied.ok) << copied.value;
  // The reply is compared as text, so key order counts. Plain nlohmann::json sorts its keys and
  // would put outputBlob before path; ordered_json keeps them as written.
  EXPECT_EQ(copied.value, nlohmann::ordered_json({{"path", destination.string()},
                                                  {"outputBlob", platform::sha256_hex("\xff\xd8\xff jpeg-ish bytes")}})
                              .dump());
  EXPECT_EQ(desktop_test::read_file(destination), "\xff\xd8\xff jpeg-ish bytes");
  EXPECT_EQ(entries(destination.parent_path()), std::vector<fs::path>{"IMG_0001.JPG"});

  // A folder that is not there is an error, not a device with an empty list.
  Reply missing = call("rapid_wpd_object_ids", {{"deviceId", "Directory Browse@disk:" + (card.path / "gone").string()}});
  EXPECT_FALSE(missing.ok);
  Reply shutter = call("rapid_wpd_shutter", {{"deviceId", device}});
  EXPECT_EQ(shutter.value, "WPD device does not support still image capture");  // a folder has no shutter
  // Without an @ the identifier cannot be split, so it is refused on its form.
  Reply bad = call("rapid_wpd_object_ids", {{"deviceId", "no-port"}});
  EXPECT_EQ(bad.value, "camera device identifier must be a model and a port joined by @");
}

}  // namespace
}  // namespace ambrisa::desktop::ipc

namespace ambrisa::desktop::ipc {
namespace {

// An EDID of one base block and a CTA-861 extension whose HDR static
// metadata block lists the given transfers.
std::string edid_with_transfers(unsigned char transfers) {
  // Two blocks of 128 bytes. The header and the checksums stay zero, so the code under test must
  // not depend on them.
  std::string edid(256, '\0');
  // Byte 126 of the base block gives the number of extension blocks that follow.
  edid[126] = 1;
  // The extension starts at byte 128. Its tag 0x02 marks it as CTA-861, and the next byte is the
  // revision.
  edid[128] = 0x02;
  edid[129] = 0x03;
  // Offsets count from the start of the extension, so its data blocks fill bytes 132 to 135 of the
  // whole string.
  edid[130] = 8;                                 // data blocks end at byte 8
  // The upper three bits hold the tag and the lower five the length: 7 * 32 + 3 = 227, or 0xE3.
  // The three bytes are 133 to 135, the last of which stays zero.
  edid[132] = static_cast<char>((7 << 5) | 3);  // extended tag, 3 bytes follow
  edid[133] = 6;                                 // HDR static metadata
  // One bit for each transfer: 0x01 is SDR, 0x02 traditional gamma HDR, 0x04 PQ and 0x08 HLG.
  edid[134] = static_cast<char>(transfers);
  return edid;
}

// Builds a folder laid out like the kernel's DRM connectors and probes it instead of the machine's
// own displays.
TEST(DisplayCapabilitiesProbe, ConnectedDisplaysAndTheirHdrSupport) {
  desktop_test::TempFolder drm;
  // The kernel ends the status and enabled texts with a newline, so the probe must cope with it.
  auto connector = [&](const std::string& name, const char* status, const char* enabled, const std::string& edid) {
    desktop_test::write_file(drm.path / name / "status", std::string(status) + "\n");
    desktop_test::write_file(drm.path / name / "enabled", std::string(enabled) + "\n");
    desktop_test::write_file(drm.path / name / "edid", edid);
  };
  connector("card0-HDMI-A-1", "connected", "enabled", edid_with_transfers(0x01));  // SDR only
  connector("card0-DP-1", "connected", "enabled", edid_with_transfers(0x05));      // SDR and PQ
  connector("card0-DP-2", "disconnected", "disabled", edid_with_transfers(0x08));
  connector("card0-DP-3", "connected", "disabled", edid_with_transfers(0x08));
  auto probed = devices::probe_display_capabilities(drm.path);
  ASSERT_TRUE(probed) << probed.error();
  // Only connectors that are both connected and enabled count: HDMI-A-1 and DP-1. DP-2 fails both
  // conditions, and DP-3 is connected but switched off.
  EXPECT_EQ(probed->display_count, 2U);
  // One capable display is enough: DP-1 lists PQ, while HDMI-A-1 is SDR only. Support says nothing
  // about use, so the enabled flag stays false.
  EXPECT_TRUE(probed->advanced_color_supported);
  EXPECT_FALSE(probed->advanced_color_enabled);
  EXPECT_FALSE(probed->sdr_white_level);

  // 0x03 lists SDR and traditional gamma HDR, which does not count as HDR here. HLG alone does.
  EXPECT_FALSE(devices::edid_declares_hdr(edid_with_transfers(0x03)));
  EXPECT_TRUE(devices::edid_declares_hdr(edid_with_transfers(0x08)));
  // 100 bytes do not even fill the base block, so the parser must answer false without reading
  // past the end.
  EXPECT_FALSE(devices::edid_declares_hdr(std::string(100, '\x02')));  // cut short

  // A system without this folder is reported as having no displays, not as a failed probe.
  auto none = devices::probe_display_capabilities(drm.path / "absent");
  ASSERT_TRUE(none) << none.error();
  EXPECT_EQ(none->display_count, 0U);
}

}  // namespace
}  // namespace ambrisa::desktop::ipc
