/*
 * Provides camera sources for a system without such devices, and holds shared rules for resolution
 * text and control names. The absent sources list nothing successfully but fail any operation on a
 * device, so callers can treat them like real ones that happen to have nothing connected.
 * Resolution text is reduced to one canonical form that can be compared as a string.
 */
#include "ambrisa/desktop/devices/camera_devices.hpp"

#include <array>
#include <cctype>
#include <charconv>

namespace ambrisa::desktop::devices {
namespace {

constexpr std::string_view kWiaNotFound = "WIA device was not found";
constexpr std::string_view kWpdNotConnected = "WPD device open failed: the device is not connected";

class AbsentStillCameras final : public StillCameras {
 public:
  // An empty list is a success, so finding no cameras does not look like a failed search.
  DeviceResult<std::vector<CameraDevice>> list() override { return std::vector<CameraDevice>{}; }
  DeviceResult<void> capture(const std::string&, const std::filesystem::path&, bool) override {
    return std::unexpected(std::string(kWiaNotFound));
  }
};

class AbsentPortableDevices final : public PortableDevices {
 public:
  DeviceResult<std::vector<CameraDevice>> list() override { return std::vector<CameraDevice>{}; }
  DeviceResult<void> shutter(const std::string&) override { return missing(); }
  DeviceResult<std::vector<std::string>> object_ids(const std::string&) override { return missing(); }
  DeviceResult<ObjectMetadata> object_metadata(const std::string&, const std::string&) override { return missing(); }
  DeviceResult<void> read_object(const std::string&, const std::string&, const ObjectSink&) override {
    return missing();
  }
  DeviceResult<std::uint32_t> set_control(const std::string&, const std::string&, const std::string&,
                                          std::uint32_t) override {
    return missing();
  }
  DeviceResult<std::string> set_capture_resolution(const std::string&, const std::string&,
                                                   const std::string&) override {
    return missing();
  }

 private:
  // The unexpected value converts to any result type with a string error, so one helper serves
  // methods returning nothing, strings, lists or numbers.
  static std::unexpected<std::string> missing() { return std::unexpected(std::string(kWpdNotConnected)); }
};

std::string_view trim(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  return text;
}

std::optional<std::uint64_t> side(std::string_view text) {
  text = trim(text);
  // from_chars does not accept a plus sign, so one is removed first. A minus sign still fails,
  // because the target is unsigned.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Trailing characters, zero and anything above 65536 are refused, and this bound also keeps the
  // product of two sides small enough for 64 bits.
  if (error != std::errc() || end != text.data() + text.size() || value < 1 || value > 65536) return std::nullopt;
  return value;
}

}  // namespace

// Each call makes a new object; these classes hold no state, so instances are interchangeable.
std::shared_ptr<StillCameras> absent_still_cameras() { return std::make_shared<AbsentStillCameras>(); }
std::shared_ptr<PortableDevices> absent_portable_devices() { return std::make_shared<AbsentPortableDevices>(); }

// Spaces, letter case and leading zeros disappear: " 01920 X 1080 " becomes "1920x1080".
std::optional<std::string> normalize_capture_resolution(std::string_view text) {
  text = trim(text);
  const std::size_t cut = text.find_first_of("xX");
  // Exactly one separator is required, so "1x2x3" is refused instead of being read in part.
  if (cut == std::string_view::npos || text.find_first_of("xX", cut + 1) != std::string_view::npos) {
    return std::nullopt;
  }
  auto width = side(text.substr(0, cut));
  auto height = side(text.substr(cut + 1));
  // The pixel limit is inclusive: 20000 by 20000 is exactly 400,000,000 and passes, while 20001 by
  // 20000 does not.
  if (!width || !height || *width * *height > 400'000'000) return std::nullopt;
  return std::to_string(*width) + "x" + std::to_string(*height);
}

// Matches names exactly, including case. Being known here does not imply a row in the settings
// table: whiteBalance has none, so camera_control_value returns nothing for it.
bool is_camera_control(std::string_view control_id) {
  static constexpr std::array<std::string_view, 9> kControls = {
      "flashMode", "exposureProgram", "whiteBalance", "focusMode", "exposureMetering",
      "aperture",  "shutter",         "captureDelay", "iso"};
  for (std::string_view known : kControls) {
    if (known == control_id) return true;
  }
  return false;
}

}  // namespace ambrisa::desktop::devices
