#pragma once

// Cameras as the tethering commands see them: still-image acquisition devices
// (listed, captured from, shutter fired) and portable devices (objects listed,
// read and transferred, capture controls written). The operating system's
// device interfaces sit behind these two interfaces: libgphoto2 cameras
// (gphoto_cameras.hpp) here, and a stand-in for each that finds no device.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <set>
#include <string_view>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace ambrisa::desktop::devices {

struct CameraControlChoice {
  std::uint32_t value = 0;
  std::string label;
};

struct CameraControl {
  std::string id;
  std::string label;
  std::string unit;
  std::optional<std::uint32_t> value, minimum, maximum, step;
  std::optional<std::vector<CameraControlChoice>> choices;
};

struct CaptureResolution {
  std::optional<std::string> value;
  std::vector<std::string> choices;
};

struct CameraDevice {
  std::string device_id;
  std::string name;
  std::string device_type;
  // Portable devices only.
  std::optional<std::uint32_t> capability_count;
  std::optional<bool> supports_still_capture;
  std::optional<std::string> capture_object_id;
  std::optional<std::vector<CameraControl>> controls;
  std::optional<CaptureResolution> capture_resolution;
};

struct ObjectMetadata {
  std::string object_id;
  std::optional<std::string> original_file_name;
  std::optional<std::string> format_guid;
};

// Failures are the device layer's own texts, shown to the user as they are.
template <class T>
using DeviceResult = std::expected<T, std::string>;

// Receives one piece of an object's bytes.
using ObjectSink = std::function<DeviceResult<void>(std::string_view chunk)>;

class StillCameras {
 public:
  virtual ~StillCameras() = default;
  virtual DeviceResult<std::vector<CameraDevice>> list() = 0;
  // Writes the device's first item (capture) or a picture taken by its remote
  // shutter to `destination`.
  virtual DeviceResult<void> capture(const std::string& device_id, const std::filesystem::path& destination,
                                     bool shutter) = 0;
};

class PortableDevices {
 public:
  virtual ~PortableDevices() = default;
  virtual DeviceResult<std::vector<CameraDevice>> list() = 0;
  virtual DeviceResult<void> shutter(const std::string& device_id) = 0;
  virtual DeviceResult<std::vector<std::string>> object_ids(const std::string& device_id) = 0;
  virtual DeviceResult<ObjectMetadata> object_metadata(const std::string& device_id, const std::string& object_id) = 0;
  // Hands the object's bytes to `sink` piece by piece, in order; a failure of
  // the sink ends the read with its text.
  virtual DeviceResult<void> read_object(const std::string& device_id, const std::string& object_id,
                                         const ObjectSink& sink) = 0;
  virtual DeviceResult<std::uint32_t> set_control(const std::string& device_id, const std::string& object_id,
                                                  const std::string& control_id, std::uint32_t value) = 0;
  virtual DeviceResult<std::string> set_capture_resolution(const std::string& device_id, const std::string& object_id,
                                                           const std::string& resolution) = 0;
};

// The stand-ins of a platform without these device interfaces: empty lists,
// and every device operation fails as for a device that is not connected.
std::shared_ptr<StillCameras> absent_still_cameras();
std::shared_ptr<PortableDevices> absent_portable_devices();

// "W x H" with optional spaces and a leading "+", 1 to 65536 each, product at
// most 400,000,000, normalized to "WxH"; none otherwise.
std::optional<std::string> normalize_capture_resolution(std::string_view text);

// The controls a camera accepts, by their exact identifiers.
bool is_camera_control(std::string_view control_id);

// The picture files a capture may deliver, by extension without the dot
// (jpg, png, tiff, the RAW formats; ASCII letter case ignored).
bool is_capture_image_extension(std::string_view extension);
// jpg, png or tiff for the EXIF, PNG and TIFF object format GUIDs (8-4-4-4-12,
// letter case ignored); none otherwise.
std::optional<std::string> capture_extension_for_format(const std::optional<std::string>& format_guid);
// The first free "<stem>-<number of at least four digits>.<extension>" in the
// folder; the stem is the prefix's letters, digits, '-' and '_' (at most 48,
// '-' and '_' trimmed at both ends), "capture" when nothing remains.
std::expected<std::filesystem::path, std::string> next_capture_path(const std::filesystem::path& folder,
                                                                    std::string_view name_prefix,
                                                                    std::string_view extension);
// The identifiers of the listing not in `before`, each once, in listing order.
std::vector<std::string> new_object_ids(const std::set<std::string>& before, std::vector<std::string> listing);

struct CapturedFile {
  std::string path;
  std::string output_blob;  // SHA-256 of the published file
};

// Copies one device object into the absolute `destination`: into a staging
// file ".<name>.<uuid>.partial" beside it first, made durable and hashed, then
// moved into place without ever replacing a file. The staging file never
// outlives the call; `cancelled` is asked before the copy and every piece.
DeviceResult<CapturedFile> transfer_device_object(PortableDevices& devices, const std::string& device_id,
                                                  const std::string& object_id, const std::string& destination,
                                                  const std::function<bool()>& cancelled = {});

}  // namespace ambrisa::desktop::devices
