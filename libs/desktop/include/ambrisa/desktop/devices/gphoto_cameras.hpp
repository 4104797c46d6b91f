#pragma once

// Cameras reached through libgphoto2, as both still cameras and portable
// devices. A device identifier is the camera model, "@" and its port path
// ("Directory Browse@disk:/home/me/card"); a folder opened as libgphoto2's
// "Directory Browse" camera works like a card in a camera.
//
// What only a real camera body answers (firing the shutter, its settings)
// goes through `CameraBody`, so a stand-in body can sit behind a real
// libgphoto2 session in tests.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ambrisa/desktop/devices/camera_controls.hpp"
#include "ambrisa/desktop/devices/camera_devices.hpp"

namespace ambrisa::desktop::devices {

// What the camera's driver says it can do remotely.
struct CameraBodyAbilities {
  std::uint32_t operation_count = 0;  // remote operations supported (capture, preview, settings, trigger)
  bool still_capture = false;         // a picture can be taken on command
};

class CameraBody {
 public:
  virtual ~CameraBody() = default;
  virtual CameraBodyAbilities abilities() = 0;
  // Fires the shutter; the picture lands on the camera's card. false when the
  // camera cannot be triggered this way.
  virtual DeviceResult<bool> trigger() = 0;
  // Takes a picture and answers its object id ("/folder/name"); none when the
  // camera cannot capture this way.
  virtual DeviceResult<std::optional<std::string>> capture() = 0;
  // Every setting the driver describes; empty for a camera without settings.
  virtual DeviceResult<std::vector<CameraSetting>> settings() = 0;
  // Writes one setting's text and answers the text then in force, when known;
  // a failure is the driver's own text.
  virtual DeviceResult<std::optional<std::string>> write_setting(const std::string& name, const std::string& text) = 0;
};

// An open libgphoto2 camera, handed to the body factory.
struct CameraSession;
using CameraBodies = std::function<std::unique_ptr<CameraBody>(CameraSession& session)>;
// The bodies of real cameras, driven through the session.
CameraBodies gphoto_camera_bodies();

std::shared_ptr<PortableDevices> gphoto_portable_devices(CameraBodies bodies = gphoto_camera_bodies());
// `poll` is the pause between two looks for the picture a triggered shutter took.
std::shared_ptr<StillCameras> gphoto_still_cameras(CameraBodies bodies = gphoto_camera_bodies(),
                                                  std::chrono::milliseconds poll = std::chrono::milliseconds(500));

// One camera's portable-device record: its abilities, capture object,
// controls and capture resolution.
DeviceResult<CameraDevice> read_gphoto_camera(const std::string& device_id, const CameraBodies& bodies);

}  // namespace ambrisa::desktop::devices
