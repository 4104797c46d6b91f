// The tethering commands over the camera interfaces of AppState: listing,
// capture into a new file with its digest, and the portable-device objects
// and controls. The checks of the arguments come before any device work.
#include <filesystem>

#include "ambrisa/desktop/devices/camera_devices.hpp"
#include "ambrisa/desktop/shell/app_state.hpp"
#include "ambrisa/platform/sha256.hpp"
#include "commands_peoplejobs_devices.hpp"

namespace ambrisa::desktop::ipc {
namespace {

namespace fs = std::filesystem;
using shell::AppState;
using Json = nlohmann::ordered_json;

Json controls_json(const std::vector<devices::CameraControl>& controls) {
  Json out = Json::array();
  for (const auto& c : controls) {
    auto number = [](const std::optional<std::uint32_t>& v) { return v ? Json(*v) : Json(nullptr); };
    Json control{{"id", c.id},           {"label", c.label},   {"unit", c.unit},
                 {"value", number(c.value)}, {"minimum", number(c.minimum)}, {"maximum", number(c.maximum)},
                 {"step", number(c.step)}};
    if (c.choices) {
      Json choices = Json::array();
      for (const auto& choice : *c.choices) choices.push_back({{"value", choice.value}, {"label", choice.label}});
      control["choices"] = std::move(choices);
    }
    out.push_back(std::move(control));
  }
  return out;
}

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
  auto digest = platform::sha256_file(path);
  if (!digest) return std::unexpected(path.string() + ": " + digest.error().message());
  return Json{{"path", path.string()}, {"outputBlob", digest->sha256}}.dump();
}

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

CommandResult camera_capture(CommandCall& call, bool shutter) {
  auto cameras = backend(call, &AppState::still_cameras);
  if (!cameras) return std::unexpected(cameras.error());
  auto args = text_args(call, {"deviceId", "destinationDirectory"});
  if (!args) return std::unexpected(args.error());
  const std::string& device = (*args)[0];
  const fs::path directory((*args)[1]);
  if (!directory.is_absolute()) return std::unexpected("camera destination directory must be absolute");
  std::error_code error;
  fs::create_directories(directory, error);
  if (error) return std::unexpected(error.message());
  const fs::path destination =
      directory / ((shutter ? "camera-shutter-" : "camera-") + platform::Uuid::random_v4().to_string() + ".jpg");
  if (auto done = (*cameras)->capture(device, destination, shutter); !done) return std::unexpected(done.error());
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
  auto text = [](const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); };
  return Json{{"objectId", metadata->object_id},
              {"originalFileName", text(metadata->original_file_name)},
              {"formatGuid", text(metadata->format_guid)}}
      .dump();
}

CommandResult wpd_transfer_object(CommandCall& call) {
  auto portable = backend(call, &AppState::portable_devices);
  if (!portable) return std::unexpected(portable.error());
  auto args = text_args(call, {"deviceId", "objectId", "destinationPath"});
  if (!args) return std::unexpected(args.error());
  const std::string& object = (*args)[1];
  const fs::path destination((*args)[2]);
  if (!destination.is_absolute() || object.find_first_not_of(" \t\r\n") == std::string::npos) {
    return std::unexpected("WPD transfer destination must be absolute and object id must be non-empty");
  }
  std::error_code error;
  if (fs::exists(fs::symlink_status(destination, error))) {
    return std::unexpected("WPD transfer destination already exists");
  }
  if (auto done = (*portable)->transfer((*args)[0], object, destination); !done) return std::unexpected(done.error());
  return captured_file(destination);
}

CommandResult wpd_set_camera_control(CommandCall& call) {
  auto portable = backend(call, &AppState::portable_devices);
  if (!portable) return std::unexpected(portable.error());
  auto args = text_args(call, {"deviceId", "objectId", "controlId"});
  if (!args) return std::unexpected(args.error());
  auto value = call.arg<std::uint32_t>("value");
  if (!value) return std::unexpected(value.error());
  if (!devices::is_camera_control((*args)[2])) return std::unexpected("unsupported WPD camera control");
  auto written = (*portable)->set_control((*args)[0], (*args)[1], (*args)[2], *value);
  if (!written) return std::unexpected(written.error());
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
  return Json(devices::normalize_capture_resolution(*written).value_or(*normalized)).dump();
}

}  // namespace

void add_peoplejobs_device_commands(HandlerSet& handlers) {
  handlers.add("rapid_camera_devices", camera_devices);
  handlers.add("rapid_wpd_devices", wpd_devices);
  handlers.add("rapid_camera_capture", [](CommandCall& call) { return camera_capture(call, false); });
  handlers.add("rapid_camera_shutter", [](CommandCall& call) { return camera_capture(call, true); });
  handlers.add("rapid_wpd_shutter", wpd_shutter);
  handlers.add("rapid_wpd_object_ids", wpd_object_ids);
  handlers.add("rapid_wpd_object_metadata", wpd_object_metadata);
  handlers.add("rapid_wpd_transfer_object", wpd_transfer_object);
  handlers.add("rapid_wpd_set_camera_control", wpd_set_camera_control);
  handlers.add("rapid_wpd_set_capture_resolution", wpd_set_capture_resolution);
}

}  // namespace ambrisa::desktop::ipc
