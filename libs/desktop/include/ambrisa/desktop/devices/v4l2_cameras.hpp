#pragma once

// Video capture devices (webcams, capture cards) through V4L2, listed among
// the still cameras with the device type "video": a capture grabs one frame
// and saves it as a JPEG picture. A device identifier is "v4l2:" and the
// device node ("v4l2:/dev/video0").
//
// Every call to the device goes through `V4l2Io`, so tests drive a stand-in
// device through the same ioctls.
#include <sys/types.h>

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "ambrisa/desktop/devices/camera_devices.hpp"

namespace ambrisa::desktop::devices {

class V4l2Io {
 public:
  virtual ~V4l2Io() = default;
  // The device nodes to look at, in order.
  virtual std::vector<std::string> device_nodes() = 0;
  // Each answers a file descriptor / 0 / a byte count, or -errno.
  virtual int open(const std::string& node) = 0;
  virtual int ioctl(int fd, unsigned long request, void* argument) = 0;
  virtual long read(int fd, void* buffer, std::size_t size) = 0;
  // Waits until a frame is ready: 1, 0 at the time-out, or -errno.
  virtual int wait_frame(int fd, int timeout_ms) = 0;
  virtual void* map(int fd, std::size_t length, off_t offset) = 0;  // nullptr on failure
  virtual void unmap(void* address, std::size_t length) = 0;
  virtual void close(int fd) = 0;
};

// The kernel's devices: /dev/video0, /dev/video1, ... in number order.
std::shared_ptr<V4l2Io> system_v4l2_io();

inline constexpr std::string_view kV4l2DevicePrefix = "v4l2:";

std::shared_ptr<StillCameras> v4l2_still_cameras(std::shared_ptr<V4l2Io> io = system_v4l2_io());

// The cameras of both kinds as one: the listings one after the other, and a
// capture sent by the device identifier's kind.
std::shared_ptr<StillCameras> still_cameras_with_video(std::shared_ptr<StillCameras> cameras,
                                                      std::shared_ptr<StillCameras> video);

}  // namespace ambrisa::desktop::devices
