/*
 * Finds Linux video capture nodes and saves one still picture from a chosen node. Device access
 * goes through a V4l2Io, whose calls report failure as a negative errno, except that map returns
 * null. A capture runs in a fixed order: match the id to a present node, open it, check its
 * capabilities, negotiate format and size, take one frame by streaming or by read, encode raw
 * pixels as JPEG, and write a new file. Cleanup rests on destructors, with the stream torn down
 * before its descriptor is closed. A combining class routes each device id by its prefix.
 */
#include "ambrisa/desktop/devices/v4l2_cameras.hpp"

#include <fcntl.h>
#include <linux/videodev2.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>
#include <vips/vips.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <utility>

namespace ambrisa::desktop::devices {
namespace {

namespace fs = std::filesystem;

// Frames a camera delivers first while its exposure settles; the next one is kept.
constexpr int kWarmupFrames = 3;
// Limits each single wait, not the whole capture. The "within 5 seconds" error texts in both frame
// loops repeat this value and must change with it.
constexpr int kFrameTimeoutMs = 5000;
// This is only a request: the driver may grant another number, so the code that follows counts the
// buffers actually granted.
constexpr unsigned kStreamBuffers = 4;

// Expects a positive errno value, so callers holding a negative V4l2Io result negate it first.
std::string os_error(int code) { return std::error_code(code, std::generic_category()).message(); }

class SystemV4l2Io final : public V4l2Io {
 public:
  std::vector<std::string> device_nodes() override {
    std::vector<std::pair<unsigned, std::string>> found;
    std::error_code error;
    // With the error_code overload, a /dev that cannot be opened gives an empty loop, and so an
    // empty list instead of an exception.
    for (const auto& entry : fs::directory_iterator("/dev", error)) {
      const std::string name = entry.path().filename().string();
      if (!name.starts_with("video")) continue;
      unsigned number = 0;
      const char* digits = name.data() + 5;
      auto [end, failed] = std::from_chars(digits, name.data() + name.size(), number);
      // The whole rest of the name must be a number: "video10" passes, while "video" and "video1a"
      // are skipped.
      if (failed != std::errc() || end != name.data() + name.size() || digits == end) continue;
      found.emplace_back(number, entry.path().string());
    }
    // Sorting on the parsed number puts video2 before video10, which sorting the paths as text
    // would reverse.
    std::ranges::sort(found);
    std::vector<std::string> nodes;
    for (auto& [number, path] : found) nodes.push_back(std::move(path));
    return nodes;
  }
  int open(const std::string& node) override {
    // Non-blocking mode makes a read or dequeue with no frame ready return EAGAIN instead of
    // hanging, so waiting happens in wait_frame, where the timeout applies.
    const int fd = ::open(node.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    return fd < 0 ? -errno : fd;
  }
  int ioctl(int fd, unsigned long request, void* argument) override {
    int r = 0;
    // A signal can interrupt the call before it has done its work; repeating it keeps EINTR from
    // reaching callers as a device failure.
    do {
      r = ::ioctl(fd, request, argument);
    } while (r < 0 && errno == EINTR);
    return r < 0 ? -errno : r;
  }
  long read(int fd, void* buffer, std::size_t size) override {
    const ssize_t n = ::read(fd, buffer, size);
    return n < 0 ? -errno : n;
  }
  int wait_frame(int fd, int timeout_ms) override {
    pollfd poll{fd, POLLIN, 0};
    int r = 0;
    do {
      r = ::poll(&poll, 1, timeout_ms);
    } while (r < 0 && errno == EINTR);
    // Three outcomes: a negative errno, 0 when the time ran out, and 1 when poll reported
    // something on the descriptor.
    return r < 0 ? -errno : (r > 0 ? 1 : 0);
  }
  void* map(int fd, std::size_t length, off_t offset) override {
    void* address = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, offset);
    // mmap signals failure with MAP_FAILED, which is not a null pointer, so it is translated for
    // callers that test for null.
    return address == MAP_FAILED ? nullptr : address;
  }
  void unmap(void* address, std::size_t length) override { ::munmap(address, length); }
  void close(int fd) override { ::close(fd); }
};

// Owns the descriptor for one scope. It may be built straight from the result of open, because a
// negative error value is never closed. A copy would close the same descriptor twice.
struct OpenDevice {
  V4l2Io& io;
  int fd = -1;
  ~OpenDevice() {
    if (fd >= 0) io.close(fd);
  }
};

struct Capabilities {
  std::string card;
  std::uint32_t caps = 0;
};

std::optional<Capabilities> query_capabilities(V4l2Io& io, int fd) {
  v4l2_capability cap{};
  if (io.ioctl(fd, VIDIOC_QUERYCAP, &cap) < 0) return std::nullopt;
  Capabilities out;
  const auto* card = reinterpret_cast<const char*>(cap.card);
  // The card name sits in a fixed-size array, so the length search stops at the array's end even
  // if no terminator is found.
  out.card.assign(card, strnlen(card, sizeof cap.card));
  // The capabilities field describes the whole physical device, while device_caps describes just
  // the opened node. One camera can expose both a picture node and a metadata node, so the
  // narrower value is used when the driver provides it.
  out.caps = (cap.capabilities & V4L2_CAP_DEVICE_CAPS) ? cap.device_caps : cap.capabilities;
  return out;
}

// Capturing alone is not enough: the node must also offer a way to hand frames over, either
// streaming buffers or plain read.
bool can_capture(const Capabilities& caps) {
  return (caps.caps & V4L2_CAP_VIDEO_CAPTURE) && (caps.caps & (V4L2_CAP_STREAMING | V4L2_CAP_READWRITE));
}

// The picture formats saved, best first: YUYV and RGB are encoded as JPEG,
// motion-JPEG frames are saved as the camera made them.
constexpr std::uint32_t kFormats[] = {V4L2_PIX_FMT_YUYV, V4L2_PIX_FMT_RGB24, V4L2_PIX_FMT_MJPEG, V4L2_PIX_FMT_JPEG};

// Collects what the device offers, then walks kFormats, so our preference wins over the device's
// order. A camera listing MJPEG before YUYV still gets YUYV. Returns nothing when no offered
// format can be saved.
std::optional<std::uint32_t> choose_format(V4l2Io& io, int fd) {
  std::vector<std::uint32_t> offered;
  // Enumeration normally ends when the driver rejects an index; the bound stops the loop for a
  // driver that never does.
  for (std::uint32_t index = 0; index < 64; ++index) {
    v4l2_fmtdesc description{};
    description.index = index;
    description.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    if (io.ioctl(fd, VIDIOC_ENUM_FMT, &description) < 0) break;
    offered.push_back(description.pixelformat);
  }
  for (std::uint32_t format : kFormats) {
    if (std::ranges::find(offered, format) != offered.end()) return format;
  }
  return std::nullopt;
}

// The largest frame size the device lists for the format; none when it lists none.
std::optional<std::pair<std::uint32_t, std::uint32_t>> largest_size(V4l2Io& io, int fd, std::uint32_t format) {
  std::optional<std::pair<std::uint32_t, std::uint32_t>> best;
  for (std::uint32_t index = 0; index < 256; ++index) {
    v4l2_frmsizeenum size{};
    size.index = index;
    size.pixel_format = format;
    if (io.ioctl(fd, VIDIOC_ENUM_FRAMESIZES, &size) < 0) break;
    std::pair<std::uint32_t, std::uint32_t> candidate;
    if (size.type == V4L2_FRMSIZE_TYPE_DISCRETE) {
      candidate = {size.discrete.width, size.discrete.height};
    } else {
      // Stepwise and continuous sizes are described as a range in one entry, so its maximum is the
      // candidate and the loop ends after it.
      candidate = {size.stepwise.max_width, size.stepwise.max_height};
    }
    // Compares areas in 64 bits, since a 32-bit product of two large sides could wrap. 1280x720
    // (921600) replaces 640x480 (307200); on equal areas the earlier entry stays.
    if (!best || std::uint64_t{candidate.first} * candidate.second > std::uint64_t{best->first} * best->second) {
      best = candidate;
    }
    if (size.type != V4L2_FRMSIZE_TYPE_DISCRETE) break;
  }
  return best;
}

// Maps the buffers, streams, keeps one frame; unmaps and stops on every path.
class Stream {
 public:
  // Borrows the V4l2Io and the descriptor; both must outlive this object.
  Stream(V4l2Io& io, int fd) : io_(io), fd_(fd) {}
  // Undoes the setup in reverse: stop streaming, unmap, then give the buffers back. The driver may
  // refuse to free buffers that are still streaming or mapped. The flags and the buffer list
  // record how far frame() got, so a partial setup is undone only as far as it went.
  ~Stream() {
    if (streaming_) {
      int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
      io_.ioctl(fd_, VIDIOC_STREAMOFF, &type);
    }
    for (auto& [address, length] : buffers_) io_.unmap(address, length);
    if (requested_) {
      v4l2_requestbuffers release{};
      // A request for zero buffers is how V4L2 frees those allocated earlier.
      release.count = 0;
      release.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
      release.memory = V4L2_MEMORY_MMAP;
      io_.ioctl(fd_, VIDIOC_REQBUFS, &release);
    }
  }

  // Allocates, maps and queues the buffers, starts streaming, then dequeues until a frame is worth
  // keeping. Any early return leaves the teardown to the destructor. Meant to be called once per
  // object, since the flags and the buffer list are not reset.
  DeviceResult<std::string> frame() {
    v4l2_requestbuffers request{};
    request.count = kStreamBuffers;
    request.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    request.memory = V4L2_MEMORY_MMAP;
    if (int r = io_.ioctl(fd_, VIDIOC_REQBUFS, &request); r < 0) return failed("cannot get frame buffers", r);
    requested_ = true;
    if (request.count == 0) return std::unexpected("the video capture device gave no frame buffers");
    for (std::uint32_t index = 0; index < request.count; ++index) {
      v4l2_buffer buffer = blank(index);
      if (int r = io_.ioctl(fd_, VIDIOC_QUERYBUF, &buffer); r < 0) return failed("cannot read a frame buffer", r);
      void* address = io_.map(fd_, buffer.length, static_cast<off_t>(buffer.m.offset));
      if (!address) return std::unexpected("cannot map the video capture device's frame buffer");
      // Recorded before the queue call below, so a failure there still gets this mapping unmapped.
      // The position in the list equals the driver's buffer index, which the dequeue step relies
      // on.
      buffers_.emplace_back(address, buffer.length);
      if (int r = io_.ioctl(fd_, VIDIOC_QBUF, &buffer); r < 0) return failed("cannot queue a frame buffer", r);
    }
    int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    if (int r = io_.ioctl(fd_, VIDIOC_STREAMON, &type); r < 0) return failed("cannot start streaming", r);
    streaming_ = true;
    for (int seen = 0;;) {
      if (int ready = io_.wait_frame(fd_, kFrameTimeoutMs); ready <= 0) {
        if (ready < 0) return failed("cannot wait for a frame", ready);
        return std::unexpected("the video capture device delivered no frame within 5 seconds");
      }
      v4l2_buffer buffer = blank(0);
      if (int r = io_.ioctl(fd_, VIDIOC_DQBUF, &buffer); r < 0) {
        // Readiness was reported but no filled buffer was there to take, so wait again; this does
        // not count as a warm-up frame.
        if (r == -EAGAIN) continue;
        return failed("cannot take a frame", r);
      }
      // The index comes from the driver and selects a mapping, so it is checked before use.
      if (buffer.index >= buffers_.size()) return std::unexpected("the video capture device returned an unknown frame buffer");
      const auto& [address, length] = buffers_[buffer.index];
      // The counter rises for each dequeued frame, damaged or not. Frames 0, 1 and 2 are dropped
      // and the fourth is the first that can be kept; if it carries the error flag, the fifth is
      // tried, and so on.
      if (seen++ >= kWarmupFrames && !(buffer.flags & V4L2_BUF_FLAG_ERROR)) {
        // Copies the bytes out because the mapping ends with this object. The length reported by
        // the driver is capped at the mapped length.
        return std::string(static_cast<const char*>(address), std::min<std::size_t>(buffer.bytesused, length));
      }
      // Hands the skipped buffer back to the driver; otherwise the few buffers would run out and
      // no more frames would arrive.
      if (int r = io_.ioctl(fd_, VIDIOC_QBUF, &buffer); r < 0) return failed("cannot queue a frame buffer", r);
    }
  }

 private:
  static v4l2_buffer blank(std::uint32_t index) {
    v4l2_buffer buffer{};
    buffer.index = index;
    buffer.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    buffer.memory = V4L2_MEMORY_MMAP;
    return buffer;
  }
  // Takes the negative errno as V4l2Io returned it and negates it for the message.
  static std::unexpected<std::string> failed(std::string_view what, int r) {
    return std::unexpected("the video capture device failed: " + std::string(what) + ": " + os_error(-r));
  }

  V4l2Io& io_;
  int fd_;
  bool requested_ = false;
  bool streaming_ = false;
  std::vector<std::pair<void*, std::size_t>> buffers_;
};

// The route for devices without streaming. Each read overwrites the same buffer, and the fourth
// successful one is returned, cut to the bytes actually read. A short frame is not an error here;
// the later picture checks reject it.
DeviceResult<std::string> read_frame(V4l2Io& io, int fd, std::size_t size) {
  std::string frame(size, '\0');
  for (int seen = 0;;) {
    if (int ready = io.wait_frame(fd, kFrameTimeoutMs); ready <= 0) {
      if (ready < 0) return std::unexpected("the video capture device failed: " + os_error(-ready));
      return std::unexpected("the video capture device delivered no frame within 5 seconds");
    }
    const long n = io.read(fd, frame.data(), frame.size());
    if (n == -EAGAIN) continue;
    if (n < 0) return std::unexpected("the video capture device failed: " + os_error(static_cast<int>(-n)));
    if (seen++ >= kWarmupFrames) {
      frame.resize(static_cast<std::size_t>(n));
      return frame;
    }
  }
}

std::uint8_t clamp_byte(int value) { return static_cast<std::uint8_t>(std::clamp(value, 0, 255)); }

// YUYV (4:2:2, studio range, BT.601) or RGB24 rows to packed RGB.
DeviceResult<std::string> to_rgb(const std::string& frame, const v4l2_pix_format& format) {
  const std::size_t width = format.width, height = format.height;
  const std::size_t row_bytes = format.pixelformat == V4L2_PIX_FMT_YUYV ? width * 2 : width * 3;
  // Drivers may pad rows, so rows are stepped by bytesperline; a zero or too small value falls
  // back to the packed row size.
  const std::size_t stride = std::max<std::size_t>(format.bytesperline, row_bytes);
  // The zero tests come first so that height - 1 cannot wrap. The last row may lack its padding:
  // 640x480 YUYV with a stride of 1280 needs 1280 * 479 + 1280 = 614400 bytes.
  if (width == 0 || height == 0 || frame.size() < stride * (height - 1) + row_bytes) {
    return std::unexpected("the video capture device delivered a short frame");
  }
  std::string rgb(width * height * 3, '\0');
  auto* out = reinterpret_cast<std::uint8_t*>(rgb.data());
  for (std::size_t y = 0; y < height; ++y) {
    const auto* row = reinterpret_cast<const std::uint8_t*>(frame.data()) + y * stride;
    if (format.pixelformat == V4L2_PIX_FMT_RGB24) {
      std::memcpy(out + y * width * 3, row, width * 3);
      continue;
    }
    for (std::size_t x = 0; x < width; ++x) {
      // Four bytes hold two pixels as Y0 U Y1 V. Pixel 5 lies in group 2, at byte 8, and takes its
      // brightness from byte 2 of that group; both pixels share U and V.
      const std::uint8_t* pair = row + (x / 2) * 4;
      // Fixed-point arithmetic scaled by 256; adding 128 before the shift rounds. Brightness 16
      // maps to 0, and 235 gives (298 * 219 + 128) >> 8 = 255. With U and V at 128 the three
      // channels come out equal.
      const int c = 298 * (pair[(x % 2) * 2] - 16);
      const int d = pair[1] - 128;
      const int e = pair[3] - 128;
      std::uint8_t* pixel = out + (y * width + x) * 3;
      pixel[0] = clamp_byte((c + 409 * e + 128) >> 8);
      pixel[1] = clamp_byte((c - 100 * d - 208 * e + 128) >> 8);
      pixel[2] = clamp_byte((c + 516 * d + 128) >> 8);
    }
  }
  return rgb;
}

DeviceResult<std::string> encode_jpeg(const std::string& rgb, std::uint32_t width, std::uint32_t height) {
  // The library is started on the first call only, and the outcome is remembered: after a failed
  // start every later call reports the error.
  static const bool ready = VIPS_INIT("ambrisa") == 0;
  if (!ready) return std::unexpected("the image library cannot start");
  VipsImage* image = vips_image_new_from_memory_copy(rgb.data(), rgb.size(), static_cast<int>(width),
                                                     static_cast<int>(height), 3, VIPS_FORMAT_UCHAR);
  if (!image) return std::unexpected("cannot encode the video frame: " + std::string(vips_error_buffer()));
  void* buffer = nullptr;
  std::size_t length = 0;
  const int r = vips_jpegsave_buffer(image, &buffer, &length, "Q", 92, nullptr);
  // Released before the result is examined, so that success and failure both drop the image.
  g_object_unref(image);
  if (r != 0) {
    std::string text = vips_error_buffer();
    vips_error_clear();
    return std::unexpected("cannot encode the video frame: " + text);
  }
  // The encoded buffer was allocated by the library, so it is copied into a string and then
  // released with g_free.
  std::string bytes(static_cast<const char*>(buffer), length);
  g_free(buffer);
  return bytes;
}

// Creates the file (never over an existing one), written and made durable.
DeviceResult<void> write_new_file(const fs::path& path, const std::string& bytes) {
  // O_EXCL makes the existence check and the creation one step, so a file already at this path
  // gives an error and stays untouched.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return std::unexpected(path.string() + ": " + os_error(errno));
  std::size_t written = 0;
  int code = 0;
  while (written < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      code = errno;
      break;
    }
    // A write may accept only part of the data; the loop continues from the first unwritten byte.
    written += static_cast<std::size_t>(n);
  }
  if (code == 0 && ::fsync(fd) != 0) code = errno;
  ::close(fd);
  // Removes the incomplete file, so that no truncated picture remains and a retry on the same path
  // is not refused because the file exists.
  if (code != 0) {
    ::unlink(path.c_str());
    return std::unexpected(path.string() + ": " + os_error(code));
  }
  return {};
}

class V4l2StillCameras final : public StillCameras {
 public:
  explicit V4l2StillCameras(std::shared_ptr<V4l2Io> io) : io_(std::move(io)) {}

  DeviceResult<std::vector<CameraDevice>> list() override {
    std::vector<CameraDevice> devices;
    // Each node is opened just long enough to query it. Picture formats are not checked here, so
    // capture can still refuse a listed device.
    for (const std::string& node : io_->device_nodes()) {
      OpenDevice device{*io_, io_->open(node)};
      if (device.fd < 0) continue;  // busy or not ours to open: not offered
      auto caps = query_capabilities(*io_, device.fd);
      if (!caps || !can_capture(*caps)) continue;  // metadata and output nodes
      devices.push_back(CameraDevice{std::string(kV4l2DevicePrefix) + node,
                                     caps->card.empty() ? "Video capture device" : caps->card, "video", {}, {}, {}, {}, {}});
    }
    return devices;
  }

  // A video device has no shutter of its own: both kinds of capture keep a frame.
  DeviceResult<void> capture(const std::string& device_id, const fs::path& destination, bool) override {
    if (!device_id.starts_with(kV4l2DevicePrefix)) return std::unexpected("WIA device was not found");
    const std::string node = device_id.substr(kV4l2DevicePrefix.size());
    // Only the nodes of the listing are opened, never a path the request made up.
    const std::vector<std::string> nodes = io_->device_nodes();
    if (std::ranges::find(nodes, node) == nodes.end()) return std::unexpected("WIA device was not found");
    OpenDevice device{*io_, io_->open(node)};
    if (device.fd < 0) return std::unexpected("the video capture device cannot be opened: " + os_error(-device.fd));
    auto caps = query_capabilities(*io_, device.fd);
    if (!caps || !can_capture(*caps)) return std::unexpected("the device is not a video capture device");
    auto chosen = choose_format(*io_, device.fd);
    if (!chosen) return std::unexpected("the video capture device offers no picture format Ambrisa can save");

    v4l2_format format{};
    format.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    // Starts from the current settings, so that fields not overwritten below keep valid values.
    if (int r = io_->ioctl(device.fd, VIDIOC_G_FMT, &format); r < 0) {
      return std::unexpected("the video capture device failed: cannot read its format: " + os_error(-r));
    }
    format.fmt.pix.pixelformat = *chosen;
    format.fmt.pix.field = V4L2_FIELD_ANY;
    if (auto size = largest_size(*io_, device.fd, *chosen)) {
      format.fmt.pix.width = size->first;
      format.fmt.pix.height = size->second;
    }
    if (int r = io_->ioctl(device.fd, VIDIOC_S_FMT, &format); r < 0) {
      return std::unexpected("the video capture device failed: cannot set its format: " + os_error(-r));
    }
    // The driver may adjust the request and writes back what it really set, so everything after
    // this uses the returned size, stride and format.
    const v4l2_pix_format pix = format.fmt.pix;
    // Checked again because the driver may have replaced the chosen pixel format with another.
    if (std::ranges::find(kFormats, pix.pixelformat) == std::end(kFormats)) {
      return std::unexpected("the video capture device offers no picture format Ambrisa can save");
    }

    // A placeholder error; both branches below overwrite it.
    DeviceResult<std::string> frame = std::unexpected(std::string());
    if (caps->caps & V4L2_CAP_STREAMING) {
      // The inner scope ends the stream as soon as the frame is copied, while the descriptor is
      // still open.
      Stream stream(*io_, device.fd);
      frame = stream.frame();
    } else {
      // Takes the larger of the driver's frame size and three bytes per pixel, so a sizeimage of
      // zero still gives a usable buffer.
      frame = read_frame(*io_, device.fd, std::max<std::size_t>(pix.sizeimage, std::size_t{pix.width} * pix.height * 3));
    }
    if (!frame) return std::unexpected(frame.error());

    std::string picture;
    if (pix.pixelformat == V4L2_PIX_FMT_MJPEG || pix.pixelformat == V4L2_PIX_FMT_JPEG) {
      // Looks only for the JPEG start marker FF D8 and a minimal length; the rest of the picture
      // is not decoded.
      if (frame->size() < 4 || static_cast<unsigned char>((*frame)[0]) != 0xFF ||
          static_cast<unsigned char>((*frame)[1]) != 0xD8) {
        return std::unexpected("the video capture device delivered a frame that is not a JPEG picture");
      }
      picture = std::move(*frame);
    } else {
      auto rgb = to_rgb(*frame, pix);
      if (!rgb) return std::unexpected(rgb.error());
      auto jpeg = encode_jpeg(*rgb, pix.width, pix.height);
      if (!jpeg) return std::unexpected(jpeg.error());
      picture = std::move(*jpeg);
    }
    return write_new_file(destination, picture);
  }

 private:
  std::shared_ptr<V4l2Io> io_;
};

// Presents two sources as one. Both pointers must be set, as they are used without a check.
class CamerasWithVideo final : public StillCameras {
 public:
  CamerasWithVideo(std::shared_ptr<StillCameras> cameras, std::shared_ptr<StillCameras> video)
      : cameras_(std::move(cameras)), video_(std::move(video)) {}

  DeviceResult<std::vector<CameraDevice>> list() override {
    auto cameras = cameras_->list();
    // An error from either source fails the whole listing; no partial list is returned.
    if (!cameras) return cameras;
    auto video = video_->list();
    if (!video) return video;
    cameras->insert(cameras->end(), std::make_move_iterator(video->begin()), std::make_move_iterator(video->end()));
    return cameras;
  }
  DeviceResult<void> capture(const std::string& device_id, const fs::path& destination, bool shutter) override {
    // Must test the same prefix that the video listing puts in front of its ids, or a listed
    // device would go to the wrong source.
    StillCameras& kind = device_id.starts_with(kV4l2DevicePrefix) ? *video_ : *cameras_;
    return kind.capture(device_id, destination, shutter);
  }

 private:
  std::shared_ptr<StillCameras> cameras_, video_;
};

}  // namespace

std::shared_ptr<V4l2Io> system_v4l2_io() { return std::make_shared<SystemV4l2Io>(); }

std::shared_ptr<StillCameras> v4l2_still_cameras(std::shared_ptr<V4l2Io> io) {
  return std::make_shared<V4l2StillCameras>(std::move(io));
}

std::shared_ptr<StillCameras> still_cameras_with_video(std::shared_ptr<StillCameras> cameras,
                                                      std::shared_ptr<StillCameras> video) {
  return std::make_shared<CamerasWithVideo>(std::move(cameras), std::move(video));
}

}  // namespace ambrisa::desktop::devices
