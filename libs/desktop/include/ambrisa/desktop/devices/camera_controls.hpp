#pragma once

// A camera's still-capture settings as the tethering panel shows them: the
// eight controls (flash, focus, metering, exposure program, capture delay,
// ISO, shutter time, aperture) and the capture resolution, read from the
// settings a camera's driver describes in its own texts, and the checks a
// control write passes before the camera is touched.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ambrisa/desktop/devices/camera_devices.hpp"

namespace ambrisa::desktop::devices {

// One setting as a camera driver describes it: an entry of choices in the
// driver's texts ("1/250", "f/5.6", "Aperture Priority"), or a numeric range.
struct CameraSetting {
  std::string name;
  bool writable = false;
  std::vector<std::string> choices;
  std::optional<std::string> value;
  std::optional<float> minimum, maximum, step;  // range settings only
};

// The object id a camera reached through its driver reports for its still
// capture: the device itself.
inline constexpr std::string_view kCameraCaptureObjectId = "DEVICE";

// The controls the settings offer, in the fixed order; a setting that is not
// writable, or none of whose values means anything for its control, is left
// out. Named choices take the labels and values of the WPD enumerations;
// numeric ones keep the driver's text as label, with the value in the
// control's unit (ISO, milliseconds, 1/10000 s, f-stop x100).
std::vector<CameraControl> camera_controls_from_settings(const std::vector<CameraSetting>& settings);
// The writable image size setting with its normalized choices; none without one.
std::optional<CaptureResolution> capture_resolution_from_settings(const std::vector<CameraSetting>& settings);

// The control's value of one driver text; none when the text means nothing
// for it ("Auto" of an ISO list, "Bulb" of a shutter list).
std::optional<std::uint32_t> camera_control_value(std::string_view control_id, std::string_view text);
// A driver's number as text, in its shortest form ("1000", "0.5").
std::string camera_number_text(float number);
// The names a driver gives the control's setting, in the order they are tried.
std::vector<std::string_view> camera_setting_names(std::string_view control_id);
inline constexpr std::string_view kImageSizeSetting = "imagesize";

// The value against the device's range: an inverted range, a value outside
// it or off its step each fail with their message.
DeviceResult<void> check_camera_range(std::uint32_t value, std::optional<std::uint32_t> minimum,
                                      std::optional<std::uint32_t> maximum, std::optional<std::uint32_t> step);
// A control write against the camera's current record: the same capture
// object, the control offered, the value one of its options and in range.
// Answers the control.
DeviceResult<CameraControl> check_camera_control_request(const CameraDevice& state, const std::string& object_id,
                                                         const std::string& control_id, std::uint32_t value);
// A resolution write (already normalized) against the current record.
DeviceResult<void> check_capture_resolution_request(const CameraDevice& state, const std::string& object_id,
                                                    const std::string& resolution);

}  // namespace ambrisa::desktop::devices
