// Video capture devices through the V4L2 calls, over a stand-in kernel: the
// listing leaves out what cannot capture, a capture keeps the frame after the
// warm-up ones and saves it as a JPEG (read back with the vips program), and
// every buffer, stream and descriptor is given back.
#include <gtest/gtest.h>
#include <linux/videodev2.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <filesystem>
#include <map>
#include <sstream>

#include <nlohmann/json.hpp>

#include "ambrisa/desktop/devices/v4l2_cameras.hpp"
#include "ambrisa/desktop/shell/app_state.hpp"
#include "ambrisa/platform/process.hpp"
#include "desktop_test_support.hpp"
#include "ipc_test_support.hpp"

namespace ambrisa::desktop::ipc {
namespace {

namespace fs = std::filesystem;

// One device node as a test describes it. The fixtures fill the fields by position, so a new field
// belongs at the end.
struct FakeNode {
  std::string card;
  std::uint32_t caps = V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_STREAMING;
  std::vector<std::uint32_t> formats;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> sizes;  // of every format
  // A positive errno value, which open() returns negated; 0 lets the node open.
  int open_error = 0;
  // When false, wait_frame reports at once that no frame came, so the stalled device costs the
  // test no real waiting.
  bool delivers = true;
  std::string jpeg;  // the frames of a motion-JPEG node
};

// YUYV of red on the left half, blue on the right; the warm-up frames are black.
std::string yuyv_frame(std::uint32_t width, std::uint32_t height, std::uint32_t stride, bool settled) {
  // The stride may be larger than two bytes per pixel, and the padding stays zero. At 16 by 8 with
  // a stride of 36 the frame has 288 bytes and the second row starts at byte 36, not 32, so a
  // reader that ignores the stride gets shifted rows.
  std::string frame(stride * height, '\0');
  for (std::uint32_t y = 0; y < height; ++y) {
    // Two neighbouring pixels share four bytes in the order Y, U, Y, V, hence the step of 2 and
    // the need for an even width.
    for (std::uint32_t x = 0; x < width; x += 2) {
      const bool left = x < width / 2;
      const unsigned char pair[4] = {static_cast<unsigned char>(settled ? (left ? 81 : 41) : 16),
                                     static_cast<unsigned char>(settled ? (left ? 90 : 240) : 128),
                                     static_cast<unsigned char>(settled ? (left ? 81 : 41) : 16),
                                     static_cast<unsigned char>(settled ? (left ? 240 : 110) : 128)};
      std::memcpy(frame.data() + y * stride + x * 2, pair, 4);
    }
  }
  return frame;
}

// Answers the V4l2Io calls from a table of nodes, with errors as negative errno values. Each open
// descriptor has its own Session, so format, buffers, queue and frame count start afresh with
// every open.
class FakeKernel final : public devices::V4l2Io {
 public:
  std::map<std::string, FakeNode> nodes;
  // Holds failed attempts too, so a test can prove that a path was not even tried.
  std::vector<std::string> opened;
  // open_count leaves out failed opens, so it must equal close_count in the end, while mapped and
  // streaming rise and fall and must return to 0.
  int open_count = 0, close_count = 0, mapped = 0, streaming = 0;
  // Kept outside the Session, which close() erases, so a test can still read it after the capture.
  v4l2_pix_format last_format{};

  std::vector<std::string> device_nodes() override {
    std::vector<std::string> out;
    for (const auto& [name, node] : nodes) out.push_back(name);
    return out;
  }
  int open(const std::string& name) override {
    opened.push_back(name);
    auto found = nodes.find(name);
    if (found == nodes.end()) return -ENOENT;
    if (found->second.open_error) return -found->second.open_error;
    ++open_count;
    // std::map does not move its elements, so this pointer stays valid when a test adds more
    // nodes.
    fds_[next_fd_].node = &found->second;
    return next_fd_++;
  }
  void close(int fd) override {
    ++close_count;
    // Numbers are not handed out again, so a later ioctl, read or map on a closed descriptor makes
    // at() throw.
    fds_.erase(fd);
  }
  int ioctl(int fd, unsigned long request, void* argument) override {
    Session& s = fds_.at(fd);
    FakeNode& node = *s.node;
    switch (request) {
      case VIDIOC_QUERYCAP: {
        auto* cap = static_cast<v4l2_capability*>(argument);
        // At most 31 of the 32 bytes are written, and no closing zero, so the caller must have
        // cleared the struct.
        std::memcpy(cap->card, node.card.data(), std::min(node.card.size(), sizeof cap->card - 1));
        cap->capabilities = node.caps | V4L2_CAP_DEVICE_CAPS;
        cap->device_caps = node.caps;
        return 0;
      }
      case VIDIOC_ENUM_FMT: {
        auto* d = static_cast<v4l2_fmtdesc*>(argument);
        // -EINVAL is how an enumeration ends: with two formats, indexes 0 and 1 are answered and 2
        // stops the caller.
        if (d->index >= node.formats.size()) return -EINVAL;
        d->pixelformat = node.formats[d->index];
        return 0;
      }
      case VIDIOC_ENUM_FRAMESIZES: {
        auto* f = static_cast<v4l2_frmsizeenum*>(argument);
        if (f->index >= node.sizes.size()) return -EINVAL;
        f->type = V4L2_FRMSIZE_TYPE_DISCRETE;
        f->discrete = {node.sizes[f->index].first, node.sizes[f->index].second};
        return 0;
      }
      case VIDIOC_G_FMT:
        static_cast<v4l2_format*>(argument)->fmt.pix = s.format;
        return 0;
      case VIDIOC_S_FMT: {
        v4l2_pix_format& pix = static_cast<v4l2_format*>(argument)->fmt.pix;
        const bool rgb = pix.pixelformat == V4L2_PIX_FMT_RGB24;
        // The stride is the driver's choice, so the caller must read it back after the call. YUYV
        // gets 4 bytes of padding per row: 16 wide gives 36, and 8 rows give 288 bytes. RGB24 has
        // none: 2 wide gives 6. Other formats get 0 and a fixed buffer size.
        pix.bytesperline = pix.pixelformat == V4L2_PIX_FMT_YUYV ? pix.width * 2 + 4 : (rgb ? pix.width * 3 : 0);
        pix.sizeimage = pix.bytesperline ? pix.bytesperline * pix.height : 65536;
        s.format = last_format = pix;
        return 0;
      }
      case VIDIOC_REQBUFS: {
        auto* r = static_cast<v4l2_requestbuffers*>(argument);
        // Grants two buffers at most, so the caller must go by the count returned and not by the
        // one it asked for.
        r->count = std::min<std::uint32_t>(r->count, 2);
        s.buffers.assign(r->count, std::string(s.format.sizeimage, '\0'));
        return 0;
      }
      case VIDIOC_QUERYBUF: {
        auto* b = static_cast<v4l2_buffer*>(argument);
        b->length = s.format.sizeimage;
        // Only a token that map() divides back into the index: buffer 1 gets 4096, and 4096 / 4096
        // is 1.
        b->m.offset = b->index * 4096;
        return 0;
      }
      case VIDIOC_QBUF:
        s.queued.push_back(static_cast<v4l2_buffer*>(argument)->index);
        return 0;
      case VIDIOC_DQBUF: {
        // A buffer must be queued again after use. With two buffers and no requeue the third
        // dequeue would fail here, before the first settled frame, which is the fourth.
        if (s.queued.empty()) return -EAGAIN;
        auto* b = static_cast<v4l2_buffer*>(argument);
        b->index = s.queued.front();
        s.queued.pop_front();
        const std::string frame = next_frame(s);
        // map() handed out a pointer to this same storage, so the copy shows up in the caller's
        // mapping.
        std::memcpy(s.buffers[b->index].data(), frame.data(), std::min(frame.size(), s.buffers[b->index].size()));
        b->bytesused = static_cast<std::uint32_t>(frame.size());
        return 0;
      }
      case VIDIOC_STREAMON:
        ++streaming;
        return 0;
      case VIDIOC_STREAMOFF:
        --streaming;
        return 0;
      default:
        return -ENOTTY;
    }
  }
  // Each read takes one whole frame; what does not fit into the buffer is dropped, not kept for
  // the next read.
  long read(int fd, void* buffer, std::size_t size) override {
    const std::string frame = next_frame(fds_.at(fd));
    std::memcpy(buffer, frame.data(), std::min(size, frame.size()));
    return static_cast<long>(std::min(size, frame.size()));
  }
  int wait_frame(int fd, int) override { return fds_.at(fd).node->delivers ? 1 : 0; }
  void* map(int fd, std::size_t length, off_t offset) override {
    Session& s = fds_.at(fd);
    std::string& buffer = s.buffers.at(static_cast<std::size_t>(offset / 4096));
    // The caller must map the full length that VIDIOC_QUERYBUF reported; another length is
    // refused.
    if (buffer.size() != length) return nullptr;
    ++mapped;
    return buffer.data();
  }
  void unmap(void*, std::size_t) override { --mapped; }

 private:
  struct Session {
    FakeNode* node = nullptr;
    v4l2_pix_format format = vga();
    std::vector<std::string> buffers;
    std::deque<std::uint32_t> queued;
    int frames = 0;
  };
  static v4l2_pix_format vga() {
    v4l2_pix_format format{};
    format.width = 640;
    format.height = 480;
    format.pixelformat = V4L2_PIX_FMT_YUYV;
    format.bytesperline = 1280;
    format.sizeimage = 1280 * 480;
    return format;
  }
  std::string next_frame(Session& s) {
    // Frames 0, 1 and 2 are warm-up and frame 3 is the first settled one, so a capture that stops
    // earlier saves the wrong picture.
    const bool settled = s.frames++ >= 3;
    if (s.format.pixelformat == V4L2_PIX_FMT_MJPEG) return settled ? s.node->jpeg : "\xff\xd8 warming up";
    if (s.format.pixelformat == V4L2_PIX_FMT_RGB24) {
      std::string rgb;
      for (std::uint32_t i = 0; i < s.format.width * s.format.height; ++i) rgb += settled ? "\x10\x80\xf0" : "\0\0\0";
      return rgb;
    }
    return yuyv_frame(s.format.width, s.format.height, s.format.bytesperline, settled);
  }
  std::map<int, Session> fds_;
  int next_fd_ = 3;
};

// Returns the program's output without trailing newlines and spaces. If run_process reports an
// error the text is empty, so a missing program shows up as a failed comparison.
std::string run(const std::vector<std::string>& argv) {
  platform::ProcessRequest request;
  request.program = argv[0];
  request.args.assign(argv.begin() + 1, argv.end());
  auto result = platform::run_process(request);
  std::string out = result ? result->stdout_bytes : std::string();
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

// The samples of a pixel, as vips prints them ("R G B").
std::vector<int> pixel(const fs::path& image, int x, int y) {
  std::vector<int> values;
  std::istringstream in(run({"vips", "getpoint", image.string(), std::to_string(x), std::to_string(y)}));
  // Stops at the first text that is not a number. Empty output gives no samples, which expect_near
  // reports as a wrong size.
  for (double v; in >> v;) values.push_back(static_cast<int>(v));
  return values;
}

// JPEG does not keep colours exactly, so a sample may be off by 40: for 255, a value of 220 passes
// and 210 fails. The size check comes first because the loop indexes both lists.
void expect_near(const std::vector<int>& actual, const std::vector<int>& expected, const std::string& what) {
  ASSERT_EQ(actual.size(), expected.size()) << what;
  for (std::size_t i = 0; i < actual.size(); ++i) EXPECT_NEAR(actual[i], expected[i], 40) << what << " sample " << i;
}

class V4l2Cameras : public ::testing::Test {
 protected:
  void SetUp() override {
    // The largest size stands in the middle and motion-JPEG comes before YUYV, so simply taking
    // the first or last entry would fail the test.
    kernel->nodes["/dev/video0"] = {"Desk Webcam", V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_STREAMING,
                                    {V4L2_PIX_FMT_MJPEG, V4L2_PIX_FMT_YUYV}, {{4, 2}, {16, 8}, {8, 4}}, 0, true, ""};
    // Shares its name with the webcam but captures only metadata, so the listing must leave it
    // out.
    kernel->nodes["/dev/video1"] = {"Desk Webcam", V4L2_CAP_META_CAPTURE | V4L2_CAP_STREAMING, {}, {}, 0, true, ""};
    kernel->nodes["/dev/video2"] = {"Busy", V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_STREAMING, {}, {}, EBUSY, true, ""};
    // Offers no streaming, which forces the capture through read(), and its empty card name makes
    // the listing use a general one.
    kernel->nodes["/dev/video3"] = {"", V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_READWRITE, {V4L2_PIX_FMT_RGB24}, {{2, 2}}, 0, true, ""};
    app->still_cameras = devices::still_cameras_with_video(devices::absent_still_cameras(), devices::v4l2_still_cameras(kernel));
    states.manage(app);
  }
  Reply capture(const std::string& device) {
    return testing::call(dispatcher, tasks, "rapid_camera_capture",
                         nlohmann::json{{"deviceId", device}, {"destinationDirectory", shots.path.string()}}.dump());
  }
  fs::path captured(const Reply& reply) {
    EXPECT_TRUE(reply.ok) << reply.value;
    // A failed reply holds a message and no JSON, so it is not parsed; the empty path lets the
    // caller's ASSERT stop the test.
    return reply.ok ? fs::path(nlohmann::json::parse(reply.value)["path"].get<std::string>()) : fs::path();
  }

  std::shared_ptr<FakeKernel> kernel = std::make_shared<FakeKernel>();
  desktop_test::TempFolder shots;
  std::shared_ptr<shell::AppState> app = std::make_shared<shell::AppState>();
  StateRegistry states;
  testing::QueuedTasks tasks;
  // Must stay below states and tasks, which its initializer uses, since members are built in the
  // order of their declaration.
  Dispatcher dispatcher{build_handlers(), tasks.runner(), CommandEnvironment{&states, nullptr, {}}};
};

TEST_F(V4l2Cameras, ListsTheNodesThatCaptureAndSavesTheSettledFrameAsAJpeg) {
  Reply listed = testing::call(dispatcher, tasks, "rapid_camera_devices", "{}");
  EXPECT_EQ(listed.value, R"([{"deviceId":"v4l2:/dev/video0","name":"Desk Webcam","deviceType":"video"},)"
                          R"({"deviceId":"v4l2:/dev/video3","name":"Video capture device","deviceType":"video"}])");

  const fs::path picture = captured(capture("v4l2:/dev/video0"));
  ASSERT_FALSE(picture.empty());
  // YUYV is preferred over motion-JPEG, at the largest size, with a padded stride.
  EXPECT_EQ(kernel->last_format.pixelformat, static_cast<std::uint32_t>(V4L2_PIX_FMT_YUYV));
  EXPECT_EQ(run({"vipsheader", "-f", "width", picture.string()}), "16");
  EXPECT_EQ(run({"vipsheader", "-f", "height", picture.string()}), "8");
  EXPECT_EQ(run({"vipsheader", "-f", "vips-loader", picture.string()}), "jpegload");
  // Both points lie well inside their half; the colours meet at x = 8, where compression may blend
  // them.
  expect_near(pixel(picture, 1, 4), {255, 0, 0}, "left");
  expect_near(pixel(picture, 14, 4), {0, 0, 255}, "right");
  // Everything taken was given back.
  EXPECT_EQ(kernel->mapped, 0);
  EXPECT_EQ(kernel->streaming, 0);
  EXPECT_EQ(kernel->open_count, kernel->close_count);

  const fs::path rgb = captured(capture("v4l2:/dev/video3"));  // read() only, RGB
  ASSERT_FALSE(rgb.empty());
  expect_near(pixel(rgb, 0, 0), {16, 128, 240}, "rgb");
}

TEST_F(V4l2Cameras, MotionJpegIsKeptAsMadeAndFailuresLeaveNoFile) {
  kernel->nodes["/dev/video4"] = {"Stalled", V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_STREAMING, {V4L2_PIX_FMT_YUYV}, {}, 0, false, ""};
  kernel->nodes["/dev/video5"] = {"Encoder", V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_STREAMING, {V4L2_PIX_FMT_MJPEG}, {}, 0, true,
                                  "\xff\xd8\xff\xe0 a camera's own JPEG"};
  kernel->nodes["/dev/video6"] = {"H.264 only", V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_STREAMING, {V4L2_PIX_FMT_H264}, {}, 0, true, ""};

  const fs::path jpeg = captured(capture("v4l2:/dev/video5"));
  ASSERT_FALSE(jpeg.empty());
  // These bytes are no complete picture, so equality shows that they were written as they came,
  // without decoding.
  EXPECT_EQ(desktop_test::read_file(jpeg), "\xff\xd8\xff\xe0 a camera's own JPEG");
  // Removed so that the empty folder check at the end sees only what the refused captures left
  // behind.
  fs::remove(jpeg);

  // Each case fails at another stage: waiting for a frame, choosing a format, checking the
  // capabilities, opening the node and finding the id.
  const struct {
    std::string device, message;
  } refused[] = {
      {"v4l2:/dev/video4", "the video capture device delivered no frame within 5 seconds"},
      {"v4l2:/dev/video6", "the video capture device offers no picture format Ambrisa can save"},
      {"v4l2:/dev/video1", "the device is not a video capture device"},
      {"v4l2:/dev/video2", "the video capture device cannot be opened: Device or resource busy"},
      {"v4l2:/etc/passwd", "WIA device was not found"},
  };
  for (const auto& r : refused) {
    Reply reply = capture(r.device);
    EXPECT_FALSE(reply.ok) << r.device;
    EXPECT_EQ(reply.value, r.message) << r.device;
  }
  EXPECT_TRUE(fs::is_empty(shots.path));
  EXPECT_EQ(std::ranges::count(kernel->opened, "/etc/passwd"), 0);  // a node outside the listing is never opened
  EXPECT_EQ(kernel->mapped, 0);
  EXPECT_EQ(kernel->streaming, 0);
  EXPECT_EQ(kernel->open_count, kernel->close_count);
}

}  // namespace
}  // namespace ambrisa::desktop::ipc
