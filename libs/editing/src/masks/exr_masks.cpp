/*
 * Converts between OpenEXR files and flat float arrays. Reading wraps the caller's bytes in a
 * stream, checks the data window against the memory limit, and has the library write straight into
 * an interleaved RGBA array through strided slices. Writing points three channels at one array of
 * values and emits the tiles. Exceptions raised by the library or the stream are caught in both
 * functions and returned as text.
 */
#include "exr_masks.hpp"

#include <ImfChannelList.h>
#include <ImfFrameBuffer.h>
#include <ImfHeader.h>
#include <ImfIO.h>
#include <ImfInputFile.h>
#include <ImfTiledOutputFile.h>

#include <cstring>
#include <exception>

namespace ambrisa::editing::masks {

namespace {

// The file's bytes as the library's input stream.
class MemoryStream : public Imf::IStream {
 public:
  // Keeps a view and copies nothing, so the bytes must outlive the stream and the InputFile that
  // reads from it.
  explicit MemoryStream(std::span<const std::uint8_t> bytes) : Imf::IStream("mask"), bytes_(bytes) {}
  bool read(char c[], int n) override {
    if (n < 0 || position_ + static_cast<std::uint64_t>(n) > bytes_.size()) {
      throw std::runtime_error("the file ends early");
    }
    std::memcpy(c, bytes_.data() + position_, static_cast<std::size_t>(n));
    position_ += static_cast<std::uint64_t>(n);
    // The result tells the library whether bytes remain: with 10 bytes, reading 4 and then 6 gives
    // true and then false.
    return position_ < bytes_.size();
  }
  std::uint64_t tellg() override { return position_; }
  void seekg(std::uint64_t position) override { position_ = position; }

 private:
  std::span<const std::uint8_t> bytes_;
  std::uint64_t position_ = 0;
};

}  // namespace

std::expected<ExrPixels, std::string> read_exr(std::span<const std::uint8_t> bytes, std::uint64_t memory_limit) {
  try {
    MemoryStream stream(bytes);
    Imf::InputFile file(stream);
    const Imath::Box2i window = file.header().dataWindow();
    // The window's corners are inclusive, hence the + 1: 10 to 19 is 10 pixels. Widening to 64
    // bits first keeps extreme corners from overflowing int.
    const std::int64_t width = std::int64_t{window.max.x} - window.min.x + 1;
    const std::int64_t height = std::int64_t{window.max.y} - window.min.y + 1;
    if (width <= 0 || height <= 0 || width > 0xFFFFFFFF || height > 0xFFFFFFFF) {
      return std::unexpected("the image has no pixels");
    }
    const std::uint64_t pixels = static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height);
    // Dividing the limit by the 16 bytes of a pixel avoids a product that could overflow. A limit
    // of 1600 bytes admits 100 pixels. The test precedes the allocation below.
    if (pixels > memory_limit / (4 * sizeof(float))) {
      return std::unexpected("the image needs more memory than the decoder's limit");
    }
    const Imf::ChannelList& channels = file.header().channels();
    auto float_channel = [&](const char* name) {
      const Imf::Channel* channel = channels.findChannel(name);
      return channel != nullptr && channel->type == Imf::FLOAT;
    };
    ExrPixels out;
    out.width = static_cast<std::uint32_t>(width);
    out.height = static_cast<std::uint32_t>(height);
    out.float_rgba = float_channel("R") && float_channel("G") && float_channel("B") && float_channel("A");
    out.rgba.assign(pixels * 4, 0.0f);
    // A luminance-only file holds Y: it fills R, G and B.
    const bool luminance_only = channels.findChannel("R") == nullptr && channels.findChannel("Y") != nullptr;
    // The library addresses a pixel as base + x * x_stride + y * y_stride in window coordinates,
    // so the base is shifted to put the window's corner at element 0. With corner (2, 1) and width
    // 10 the shift is 12 pixels or 192 bytes, and 2 * 16 + 1 * 160 brings it back to 0.
    char* origin = reinterpret_cast<char*>(out.rgba.data()) -
                   (static_cast<std::ptrdiff_t>(window.min.x) + static_cast<std::ptrdiff_t>(window.min.y) * width) *
                       static_cast<std::ptrdiff_t>(4 * sizeof(float));
    const std::size_t x_stride = 4 * sizeof(float), y_stride = x_stride * static_cast<std::size_t>(width);
    Imf::FrameBuffer frame;
    auto slice = [&](int lane, double fill) {
      // Asking for FLOAT makes the library convert half and integer channels. The fill value is
      // used where the file lacks the channel.
      return Imf::Slice(Imf::FLOAT, origin + lane * sizeof(float), x_stride, y_stride, 1, 1, fill);
    };
    if (luminance_only) {
      frame.insert("Y", slice(0, 0.0));
    } else {
      frame.insert("R", slice(0, 0.0));
      frame.insert("G", slice(1, 0.0));
      frame.insert("B", slice(2, 0.0));
    }
    // A file without alpha reads as fully opaque.
    frame.insert("A", slice(3, 1.0));
    file.setFrameBuffer(frame);
    file.readPixels(window.min.y, window.max.y);
    if (luminance_only) {
      for (std::uint64_t i = 0; i < pixels; ++i) out.rgba[i * 4 + 1] = out.rgba[i * 4 + 2] = out.rgba[i * 4];
    }
    return out;
  } catch (const std::exception& error) {
    return std::unexpected(std::string(error.what()));
  }
}

// The values must hold width * height floats, rows top first, because the library reads them in
// place. On failure a partial file may remain, which the caller removes.
std::expected<void, std::string> write_exr_mask(const std::filesystem::path& path, std::uint32_t width,
                                                std::uint32_t height, const std::vector<float>& values) {
  try {
    Imf::Header header(static_cast<int>(width), static_cast<int>(height));
    header.compression() = Imf::RLE_COMPRESSION;
    header.setTileDescription(Imf::TileDescription(64, 64, Imf::ONE_LEVEL));
    for (const char* name : {"R", "G", "B"}) header.channels().insert(name, Imf::Channel(Imf::FLOAT));
    Imf::TiledOutputFile file(path.c_str(), header);
    Imf::FrameBuffer frame;
    // The three channels read the same values.
    char* base = const_cast<char*>(reinterpret_cast<const char*>(values.data()));
    for (const char* name : {"R", "G", "B"}) {
      frame.insert(name, Imf::Slice(Imf::FLOAT, base, sizeof(float), sizeof(float) * width));
    }
    file.setFrameBuffer(frame);
    // Tile ranges are inclusive: 100x70 pixels make 2 by 2 tiles, numbered 0 to 1 on each axis.
    file.writeTiles(0, file.numXTiles() - 1, 0, file.numYTiles() - 1);
    return {};
  } catch (const std::exception& error) {
    return std::unexpected(std::string(error.what()));
  }
}

}  // namespace ambrisa::editing::masks
