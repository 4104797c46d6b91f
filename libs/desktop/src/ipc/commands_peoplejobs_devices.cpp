// The tethering commands over the camera interfaces of AppState: listing,
// capture into a new file with its digest, and the portable-device objects
// and controls. The checks of the arguments come before any device work.
#include <cctype>
#include <filesystem>
#include <set>
#include <thread>
#include <tuple>

#include "ambrisa/desktop/devices/camera_devices.hpp"
#include "ambrisa/desktop/devices/display_capabilities.hpp"
#include "ambrisa/desktop/shell/app_state.hpp"
#include "ambrisa/platform/sha256.hpp"
#include "commands_peoplejobs_devices.hpp"

namespace ambrisa::desktop::ipc {
namespace {

namespace fs = std::filesystem;
using shell::AppState;
using Json = nlohmann::ordered_json;

// Turns device calls into commands: a handler takes a camera interface from AppState, reads the
// arguments it needs, calls the device and answers with JSON text or an error string. The WIA
// commands go through still_cameras, the WPD ones through portable_devices, and the display probe
// uses neither. wpd_capture_and_transfer is the long one: it enters its job id in
// app.jobs.camera_capture, lists the objects, fires the shutter, then polls for objects absent
// from that first list. add_peoplejobs_device_commands ties the handlers to their command names.
constexpr int kCapturePasses = 60;

Json controls_json(const std::vector<devices::CameraControl>& controls) {
  Json out = Json::array();
  for (const auto& c : controls) {
    // An absent number becomes null, so the four numeric keys are present in every control;
    // choices, below, is left out instead when the control has none.
    auto number = [](const std::optional<std::uint32_t>& v) { return v ? Json(*v) : Json(nullptr); };
    Json control{{"id", c.id},           {"label", c.label},   {"unit", c.unit},
                 {"value", number(c.value)}, {"minimum", number(c.minimum)}, {"maximum", number(c.maximum)},
                 {"step", number(c.step)}};
    if (c.choices) {
      Json choices = Json::array();
      // The target is an array, so the braces push one object with two members rather than a key
      // and its value.
      for (const auto& choice : *c.choices) choices.push_back({{"value", choice.value}, {"label", choice.label}});
      control["choices"] = std::move(choices);
    }
    out.push_back(std::move(control));
  }
  return out;
}

// Optional facts about a device are omitted when unknown, not sent as null. The exception is
// captureResolution: once present it has both members, and its value may be null beside the
// choices.
std::string devices_json(const std::vector<devices::CameraDevice>& list) {
  Json out = Json::array();
  for (const auto& d : list) {
    Json device{{"deviceId", d.device_id}, {"name", d.name}, {"deviceType", d.device_type}};
    if (d.capability_count) device["capabilityCount"] = *d.capability_count;
    if (d.supports_still_capture) device["supportsStillCapture"] = *d.supports_still_capture;
    if (d.capture_object_id) device["captureObjectId"] = *d.capture_object_id;
    if (d.controls) device["controls"] = controls_json(*d.controls);
    if (d.capture_resolution) {
      device["captureResolution"] = {
          {"value", d.capture_resolution->value ? Json(*d.capture_resolution->value) : Json(nullptr)},
          {"choices", d.capture_resolution->choices}};
    }
    out.push_back(std::move(device));
  }
  return out.dump();
}

// The file's path and digest, once it is complete.
CommandResult captured_file(const fs::path& path) {
  // The digest is taken from the file on disk, so it covers the bytes that were stored.
  auto digest = platform::sha256_file(path);
  if (!digest) return std::unexpected(path.string() + ": " + digest.error().message());
  return Json{{"path", path.string()}, {"outputBlob", digest->sha256}}.dump();
}

// The member pointer selects the interface, so one helper serves both device kinds. The shared
// pointer is returned by value, which keeps the interface alive for the whole device call.
template <class Backend>
std::expected<std::shared_ptr<Backend>, std::string> backend(CommandCall& call,
                                                             std::shared_ptr<Backend> AppState::*member) {
  auto state = call.state<AppState>();
  if (!state) return std::unexpected(state.error());
  return (**state).*member;
}

// The text arguments of the keys, in order; the first missing or mistyped one fails.
std::expected<std::vector<std::string>, std::string> text_args(CommandCall& call,
                                                               std::initializer_list<std::string_view> keys) {
  // Callers index the result by position, so the order of the keys is part of each call: with
  // deviceId, objectId, controlId, the control id is at index 2.
  std::vector<std::string> values;
  for (std::string_view key : keys) {
    auto value = call.arg<std::string>(key);
    if (!value) return std::unexpected(value.error());
    values.push_back(std::move(*value));
  }
  return values;
}

CommandResult camera_devices(CommandCall& call) {
  auto cameras = backend(call, &AppState::still_cameras);
  if (!cameras) return std::unexpected(cameras.error());
  auto list = (*cameras)->list();
  // The prefix tells a failed WIA listing apart from a WPD one, whose error is passed on as it
  // came.
  if (!list) return std::unexpected("cannot enumerate WIA devices: " + list.error());
  return devices_json(*list);
}

CommandResult wpd_devices(CommandCall& call) {
  auto portable = backend(call, &AppState::portable_devices);
  if (!portable) return std::unexpected(portable.error());
  auto list = (*portable)->list();
  if (!list) return std::unexpected(list.error());
  return devices_json(*list);
}

// Serves both the plain capture and the shutter command. The flag goes to the device call and also
// selects the file name prefix and the message for a missing file.
CommandResult camera_capture(CommandCall& call, bool shutter) {
  auto cameras = backend(call, &AppState::still_cameras);
  if (!cameras) return std::unexpected(cameras.error());
  auto args = text_args(call, {"deviceId", "destinationDirectory"});
  if (!args) return std::unexpected(args.error());
  const std::string& device = (*args)[0];
  const fs::path directory((*args)[1]);
  // Comes before the folder is created, because a relative path would be resolved against the
  // working directory of the process.
  if (!directory.is_absolute()) return std::unexpected("camera destination directory must be absolute");
  std::error_code error;
  // Creates missing parents too; a folder that already exists is no error.
  fs::create_directories(directory, error);
  if (error) return std::unexpected(error.message());
  // A fresh random UUID in the name keeps repeated captures into one folder from overwriting each
  // other.
  const fs::path destination =
      directory / ((shutter ? "camera-shutter-" : "camera-") + platform::Uuid::random_v4().to_string() + ".jpg");
  if (auto done = (*cameras)->capture(device, destination, shutter); !done) return std::unexpected(done.error());
  // A capture that reports success may still have left no file, so its presence is checked before
  // hashing. With the error code overload a failed lookup counts as no file instead of throwing.
  if (!fs::is_regular_file(destination, error)) {
    return std::unexpected(shutter ? "WIA shutter completed without producing a file"
                                   : "WIA capture completed without producing a file");
  }
  return captured_file(destination);
}

CommandResult wpd_shutter(CommandCall& call) {
  auto portable = backend(call, &AppState::portable_devices);
  if (!portable) return std::unexpected(portable.error());
  auto args = text_args(call, {"deviceId"});
  if (!args) return std::unexpected(args.error());
  if (auto done = (*portable)->shutter((*args)[0]); !done) return std::unexpected(done.error());
  // The reply is the JSON literal true. It says that the shutter call succeeded, not that a
  // picture exists; waiting for one is the work of wpd_capture_and_transfer.
  return "true";
}

CommandResult wpd_object_ids(CommandCall& call) {
  auto portable = backend(call, &AppState::portable_devices);
  if (!portable) return std::unexpected(portable.error());
  auto args = text_args(call, {"deviceId"});
  if (!args) return std::unexpected(args.error());
  auto ids = (*portable)->object_ids((*args)[0]);
  if (!ids) return std::unexpected(ids.error());
  return Json(*ids).dump();
}

CommandResult wpd_object_metadata(CommandCall& call) {
  auto portable = backend(call, &AppState::portable_devices);
  if (!portable) return std::unexpected(portable.error());
  auto args = text_args(call, {"deviceId", "objectId"});
  if (!args) return std::unexpected(args.error());
  auto metadata = (*portable)->object_metadata((*args)[0], (*args)[1]);
  if (!metadata) return std::unexpected(metadata.error());
  // Both the file name and the format may be unknown; they are sent as null so that the reply
  // keeps its three keys.
  auto text = [](const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); };
  return Json{{"objectId", metadata->object_id},
              {"originalFileName", text(metadata->original_file_name)},
              {"formatGuid", text(metadata->format_guid)}}
      .dump();
}

// Gives the same two keys as captured_file, but takes the digest from the transfer result instead
// of reading the file again.
Json captured_json(const devices::CapturedFile& file) { return Json{{"path", file.path}, {"outputBlob", file.output_blob}}; }

CommandResult wpd_transfer_object(CommandCall& call) {
  auto portable = backend(call, &AppState::portable_devices);
  if (!portable) return std::unexpected(portable.error());
  auto args = text_args(call, {"deviceId", "objectId", "destinationPath"});
  if (!args) return std::unexpected(args.error());
  auto file = devices::transfer_device_object(**portable, (*args)[0], (*args)[1], (*args)[2]);
  if (!file) return std::unexpected(file.error());
  return captured_json(*file).dump();
}

// Removes the capture's registry entry when the capture ends.
struct CaptureRegistration {
  // Held by reference, so the registry must outlive the capture.
  Guarded<std::map<platform::Uuid, CancellationSignal>>& registry;
  platform::Uuid job_id;
  // Runs on every return after the registration, which frees the job id for another capture. A
  // failure to reach the registry is dropped, as a destructor has no way to report it.
  ~CaptureRegistration() {
    (void)registry.with([&](auto& entries) { entries.erase(job_id); });
  }
};

// Fires the shutter and delivers the first new object that has a picture
// extension and copies completely, polling the device's root for 60 passes.
CommandResult wpd_capture_and_transfer(CommandCall& call) {
  auto state = call.state<AppState>();
  if (!state) return std::unexpected(state.error());
  auto args = text_args(call, {"deviceId", "destinationDirectory", "namePrefix", "jobId"});
  if (!args) return std::unexpected(args.error());
  // These names are references into args, not copies, so args must stay alive and unchanged for
  // the rest of the function.
  const auto& [device, directory_text, prefix, job_text] = std::tie((*args)[0], (*args)[1], (*args)[2], (*args)[3]);
  auto job_id = platform::Uuid::parse(job_text);
  if (!job_id) return std::unexpected(job_id.error());
  if (job_id->is_nil()) return std::unexpected("camera capture job id must not be nil");
  AppState& app = **state;
  const CancellationSignal signal;
  // emplace leaves an existing entry alone and yields false, so a second capture with the same id
  // cannot replace the signal of the running one. Cancelling through the entry reaches this
  // function only if copies of a signal share their state.
  auto registered = app.jobs.camera_capture.with([&](auto& entries) { return entries.emplace(*job_id, signal).second; });
  if (!registered) return std::unexpected("camera capture job registry is unavailable");
  if (!*registered) return std::unexpected("camera capture job id is already active");
  // Built only after the insertion succeeded; any earlier, a refused duplicate would erase the
  // entry of the capture still running.
  const CaptureRegistration registration{app.jobs.camera_capture, *job_id};

  const fs::path directory(directory_text);
  std::error_code error;
  // Unlike camera_capture, this command does not create the folder.
  if (!directory.is_absolute() || !fs::is_directory(directory, error)) {
    return std::unexpected("WPD capture destination must be an existing absolute folder");
  }
  devices::PortableDevices& portable = *app.portable_devices;
  auto listed = portable.object_ids(device);
  if (!listed) return std::unexpected(listed.error());
  // The list must be taken before the shutter fires, or the new picture would count as an old one.
  // With a and b listed here and a, b and c later, c is the candidate.
  const std::set<std::string> before(listed->begin(), listed->end());
  // The last point at which a cancelled job ends without a picture being taken.
  if (signal.is_cancelled()) return std::unexpected("camera capture was cancelled before shutter");
  if (auto fired = portable.shutter(device); !fired) return std::unexpected(fired.error());

  const std::string cancelled_waiting = "camera capture was cancelled while waiting for the new image";
  std::string last_error;
  // The waiting time is the passes times camera_capture_poll, plus what the device calls take. The
  // 30 seconds in the messages therefore correspond to a poll of 500 ms.
  for (int pass = 0; pass < kCapturePasses; ++pass) {
    if (signal.is_cancelled()) return std::unexpected(cancelled_waiting);
    // Sleeps before the first listing as well. A cancellation during the sleep is noticed after
    // the listing, at the next check of the signal.
    std::this_thread::sleep_for(app.camera_capture_poll);
    auto now = portable.object_ids(device);
    if (!now) {
      last_error = now.error();
      continue;
    }
    // The comparison is with the list from before the shutter on every pass, so an object whose
    // metadata or copy failed is still new next time and is tried again.
    for (const std::string& object : devices::new_object_ids(before, std::move(*now))) {
      if (signal.is_cancelled()) return std::unexpected(cancelled_waiting);
      auto metadata = portable.object_metadata(device, object);
      if (!metadata) {
        last_error = metadata.error();
        continue;
      }
      std::optional<std::string> extension;
      if (metadata->original_file_name) {
        const std::string& name = *metadata->original_file_name;
        const std::size_t dot = name.rfind('.');
        // DSC1.JPG gives jpg; a name without a dot is tested whole, so a bare JPG also gives jpg.
        std::string candidate = dot == std::string::npos ? name : name.substr(dot + 1);
        // The cast to unsigned char is needed because tolower is undefined for negative values,
        // which bytes above 127 may have as plain char.
        for (char& c : candidate) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (devices::is_capture_image_extension(candidate)) extension = candidate;
      }
      // The format is consulted only when the name gave no picture extension. An object that fails
      // both tests is skipped without touching last_error.
      if (!extension) extension = devices::capture_extension_for_format(metadata->format_guid);
      if (!extension) continue;
      auto path = devices::next_capture_path(directory, prefix, *extension);
      // A failure to find a free path ends the command at once, while errors from the device are
      // kept and the polling goes on.
      if (!path) return std::unexpected(path.error());
      auto file = devices::transfer_device_object(portable, device, object, path->string(),
                                                  [&] { return signal.is_cancelled(); });
      if (file) return captured_json(*file).dump();
      last_error = file.error();
    }
  }
  // last_error is not cleared by later passes, so it may stem from an early one. Empty means that
  // no device call failed and no suitable object appeared.
  if (!last_error.empty()) {
    return std::unexpected("WPD capture did not finish transferring within 30 seconds: " + last_error);
  }
  return std::unexpected("WPD shutter completed without a new transferable object within 30 seconds");
}

CommandResult wpd_set_camera_control(CommandCall& call) {
  auto portable = backend(call, &AppState::portable_devices);
  if (!portable) return std::unexpected(portable.error());
  auto args = text_args(call, {"deviceId", "objectId", "controlId"});
  if (!args) return std::unexpected(args.error());
  auto value = call.arg<std::uint32_t>("value");
  if (!value) return std::unexpected(value.error());
  // An unknown control id is refused here, before the device is asked to write.
  if (!devices::is_camera_control((*args)[2])) return std::unexpected("unsupported WPD camera control");
  auto written = (*portable)->set_control((*args)[0], (*args)[1], (*args)[2], *value);
  if (!written) return std::unexpected(written.error());
  // Answers with the value that set_control returned, which need not be the one requested.
  return std::to_string(*written);
}

CommandResult wpd_set_capture_resolution(CommandCall& call) {
  auto portable = backend(call, &AppState::portable_devices);
  if (!portable) return std::unexpected(portable.error());
  auto args = text_args(call, {"deviceId", "objectId", "resolution"});
  if (!args) return std::unexpected(args.error());
  auto normalized = devices::normalize_capture_resolution((*args)[2]);
  if (!normalized) return std::unexpected("capture resolution must be expressed as widthxheight");
  auto written = (*portable)->set_capture_resolution((*args)[0], (*args)[1], *normalized);
  if (!written) return std::unexpected(written.error());
  // The device's answer is brought to the same form as the request; if it cannot be normalized,
  // the requested resolution is sent instead.
  return Json(devices::normalize_capture_resolution(*written).value_or(*normalized)).dump();
}

CommandResult display_capabilities(CommandCall&) {
  auto probed = devices::probe_display_capabilities();
  if (!probed) return std::unexpected(probed.error());
  // Generic because the two optional members have different types; an absent one becomes null.
  auto optional = [](const auto& v) { return v ? Json(*v) : Json(nullptr); };
  return Json{{"advancedColorSupported", probed->advanced_color_supported},
              {"advancedColorEnabled", probed->advanced_color_enabled},
              {"wideColorEnforced", probed->wide_color_enforced},
              {"displayCount", probed->display_count},
              {"sdrWhiteLevel", optional(probed->sdr_white_level)},
              {"displayProfilePath", optional(probed->display_profile_path)},
              {"source", probed->source}}
      .dump();
}

}  // namespace

void add_peoplejobs_device_commands(HandlerSet& handlers) {
  handlers.add("rapid_camera_devices", camera_devices);
  handlers.add("rapid_wpd_devices", wpd_devices);
  // The lambdas fix the shutter flag, since a handler receives nothing but the call.
  handlers.add("rapid_camera_capture", [](CommandCall& call) { return camera_capture(call, false); });
  handlers.add("rapid_camera_shutter", [](CommandCall& call) { return camera_capture(call, true); });
  handlers.add("rapid_wpd_shutter", wpd_shutter);
  handlers.add("rapid_wpd_object_ids", wpd_object_ids);
  handlers.add("rapid_wpd_object_metadata", wpd_object_metadata);
  handlers.add("rapid_wpd_transfer_object", wpd_transfer_object);
  handlers.add("rapid_wpd_capture_and_transfer", wpd_capture_and_transfer);
  handlers.add("rapid_display_capabilities", display_capabilities);
  handlers.add("rapid_wpd_set_camera_control", wpd_set_camera_control);
  handlers.add("rapid_wpd_set_capture_resolution", wpd_set_capture_resolution);
}

}  // namespace ambrisa::desktop::ipc
