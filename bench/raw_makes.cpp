// Decodes 24 MP RW2 files written here (compression versions 4 to 8 and the
// 12-bit rows with control bytes behind StripOffsets), and ORF, MEF, DCS,
// MOS, KDC and MRW files of their uncompressed layouts, and DCR, ERF,
// QuickTake 100, 150 and 200 files, RADC streams and IIQ compressed rows
// written by the libs/raw test encoders, at 1 and 15 threads and prints
// megapixels per second. Every layout decodes any bytes, so the pixel
// data is random; the version 8 strips use codes that match every window and
// hold more bits than their codes can take. The reference is `vips copy` of an
// uncompressed 16-bit TIFF of the same size, timed in the same run.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ambrisa/raw/camera.hpp"
#include "ambrisa/raw/decoder.hpp"
#include "decompress/iiq.hpp"
#include "decompress/radc.hpp"
#include "encoders.hpp"
#include "raw_bench_support.hpp"

namespace {

using namespace ambrisa;
using Bytes = std::vector<std::uint8_t>;

constexpr std::uint32_t kHeight = 4000;

constexpr const char* kCameras = R"(
[[cameras]]
make = "Panasonic"
model = "BENCH"
color_pattern = "RGGB"
whitepoint = 16383
[[cameras.modes]]
mode = "3:2"
[[cameras]]
make = "OLYMPUS CORPORATION"
model = "BENCH"
color_pattern = "RGGB"
whitepoint = 4095
[[cameras]]
make = "Mamiya-OP Co.,Ltd."
model = "BENCH"
color_pattern = "RGGB"
whitepoint = 4095
[[cameras]]
make = "KODAK"
model = "BENCH"
color_pattern = "GRBG"
whitepoint = 4095
[[cameras]]
make = "EASTMAN KODAK COMPANY"
model = "BENCH"
color_pattern = "GRBG"
whitepoint = 4095
[[cameras]]
make = "MINOLTA"
model = "BENCH"
color_pattern = "RGGB"
whitepoint = 4095
[[cameras]]
make = "Leaf"
model = "BENCH"
color_pattern = "RGGB"
whitepoint = 65535
[[cameras]]
make = "Kodak"
model = "TEST-DCR"
color_pattern = "GRBG"
whitepoint = 4095
[[cameras]]
make = "SEIKO EPSON CORP."
model = "TEST-E"
color_pattern = "RGGB"
whitepoint = 4095
[[cameras]]
make = "Apple"
model = "QuickTake 100"
color_pattern = "RGGB"
whitepoint = 1023
[[cameras]]
make = "Apple"
model = "QuickTake 150"
color_pattern = "RGGB"
whitepoint = 16383
[[cameras]]
make = "Apple"
model = "QuickTake 200"
color_pattern = "RGGB"
whitepoint = 16383
)";

void put16(Bytes& b, std::uint32_t v) { b.insert(b.end(), {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8)}); }
void put32(Bytes& b, std::uint32_t v) {
  for (int s = 0; s < 32; s += 8) b.push_back(static_cast<std::uint8_t>(v >> s));
}

// A little-endian TIFF of one directory; values longer than four bytes
// follow the directory, and the pixel data follows them.
struct Tag {
  std::uint16_t tag, type;
  std::uint32_t count;
  Bytes value;
};
Tag shorts(std::uint16_t tag, std::uint32_t v) {
  Bytes b;
  put16(b, v);
  return {tag, 3, 1, b};
}
Tag longs(std::uint16_t tag, std::uint32_t v) {
  Bytes b;
  put32(b, v);
  return {tag, 4, 1, b};
}
Tag ascii(std::uint16_t tag, const std::string& text) {
  Bytes b(text.begin(), text.end());
  b.push_back(0);
  return {tag, 2, static_cast<std::uint32_t>(b.size()), b};
}
// A CF2 table: a 16-bit count, then the values of `width` bytes each.
Tag table(std::uint16_t tag, const std::vector<std::uint32_t>& values, unsigned width) {
  Bytes b;
  put16(b, static_cast<std::uint32_t>(values.size()));
  for (auto v : values) (width == 4 ? put32 : put16)(b, v);
  return {tag, 7, static_cast<std::uint32_t>(b.size()), b};
}

// The file's bytes before the pixel data, which starts at the returned size.
Bytes tiff_head(std::vector<Tag> tags) {
  std::sort(tags.begin(), tags.end(), [](const Tag& a, const Tag& b) { return a.tag < b.tag; });
  Bytes out{'I', 'I', 42, 0};
  put32(out, 8);
  const std::size_t ifd_size = 2 + 12 * tags.size() + 4;
  std::size_t blob_at = 8 + ifd_size;
  Bytes blobs;
  put16(out, static_cast<std::uint32_t>(tags.size()));
  for (const Tag& t : tags) {
    put16(out, t.tag);
    put16(out, t.type);
    put32(out, t.count);
    if (t.value.size() <= 4) {
      Bytes v = t.value;
      v.resize(4, 0);
      out.insert(out.end(), v.begin(), v.end());
    } else {
      put32(out, static_cast<std::uint32_t>(blob_at + blobs.size()));
      blobs.insert(blobs.end(), t.value.begin(), t.value.end());
      if (blobs.size() % 2) blobs.push_back(0);
    }
  }
  put32(out, 0);
  out.insert(out.end(), blobs.begin(), blobs.end());
  return out;
}

Bytes random_bytes(std::size_t n, unsigned seed) {
  std::mt19937_64 rng(seed);
  Bytes b(n);
  for (std::size_t i = 0; i < n; i += 8) {
    const std::uint64_t v = rng();
    for (std::size_t k = 0; k < 8 && i + k < n; ++k) b[i + k] = static_cast<std::uint8_t>(v >> (8 * k));
  }
  return b;
}

std::vector<Tag> base_tags(std::uint32_t width, unsigned bps, std::optional<std::uint32_t> version, bool pana_offsets,
                           std::uint32_t data_at) {
  std::vector<Tag> tags{ascii(271, "Panasonic"), ascii(272, "BENCH"), shorts(2, width), shorts(3, kHeight),
                        shorts(10, bps), longs(pana_offsets ? 280 : 273, data_at)};
  if (version) tags.push_back(shorts(45, *version));
  return tags;
}

// Packets, blocks or rows of random bytes behind PanaOffsets (or StripOffsets).
Bytes plain_file(std::uint32_t width, unsigned bps, std::optional<std::uint32_t> version, bool pana_offsets,
                 std::size_t data_bytes) {
  const std::size_t head = tiff_head(base_tags(width, bps, version, pana_offsets, 0)).size();
  Bytes out = tiff_head(base_tags(width, bps, version, pana_offsets, static_cast<std::uint32_t>(head)));
  Bytes data = random_bytes(data_bytes, version.value_or(1));
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

// Version 8: 8 x 4 strips of 750 x 1000 with one byte of codes per pixel.
Bytes v8_file() {
  constexpr std::uint32_t kWidth = 6000, kCols = 8, kRows = 4, kStripW = kWidth / kCols, kStripH = kHeight / kRows;
  constexpr std::uint32_t kStripBytes = kStripW * kStripH;
  auto tags_at = [&](std::uint32_t data_at) {
    std::vector<Tag> tags = base_tags(kWidth, 14, 8, true, data_at);
    std::vector<std::uint32_t> codes, offsets, corners, sizes, widths, heights;
    for (std::uint32_t k = 0; k < 16; ++k) codes.insert(codes.end(), {k + 1, ((1u << k) - 1) << 1});
    for (std::uint32_t i = 0; i < kCols * kRows; ++i) {
      offsets.push_back(data_at + i * kStripBytes);
      corners.insert(corners.end(), {i % kCols * kStripW, i / kCols * kStripH});
      sizes.push_back(kStripBytes * 8);
      widths.push_back(kStripW);
      heights.push_back(kStripH);
    }
    Bytes huf;
    put16(huf, 16);
    for (auto v : codes) put16(huf, v);
    Bytes corner;
    put16(corner, kCols * kRows);
    for (auto v : corners) put16(corner, v);
    tags.insert(tags.end(), {longs(55, kStripH), table(57, std::vector<std::uint32_t>(6, 0x10000), 4),
                             table(58, std::vector<std::uint32_t>(6, 0), 4), shorts(59, 16383), shorts(60, 2048),
                             shorts(61, 2048), shorts(62, 2048), shorts(63, 2048),
                             Tag{64, 7, static_cast<std::uint32_t>(huf.size()), huf},
                             table(65, std::vector<std::uint32_t>(17, 0), 2), shorts(66, kCols), shorts(67, kRows),
                             table(68, offsets, 4), Tag{69, 7, static_cast<std::uint32_t>(corner.size()), corner},
                             table(70, sizes, 4), table(71, widths, 2), table(72, heights, 2), longs(100, kStripW)});
    return tags;
  };
  const std::size_t head = tiff_head(tags_at(0)).size();
  Bytes out = tiff_head(tags_at(static_cast<std::uint32_t>(head)));
  Bytes data = random_bytes(std::size_t{kStripBytes} * kCols * kRows, 8);
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

Tag bytes_tag(std::uint16_t tag, std::uint16_t type, const Bytes& value) {
  return {tag, type, static_cast<std::uint32_t>(value.size()), value};
}

// A file of one directory whose `data` follows the values; `tags_at` gives
// the directory for the data's offset.
template <class Tags>
Bytes one_directory_file(Tags tags_at, const Bytes& data) {
  const std::size_t head = tiff_head(tags_at(0)).size();
  Bytes out = tiff_head(tags_at(static_cast<std::uint32_t>(head)));
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

constexpr std::uint32_t kMakesWidth = 6000;

// ORF: 12-bit samples in 32-bit words (the data is as long as 12-bit packing
// needs), white balance in an Olympus maker note.
Bytes orf_file() {
  const std::size_t length = std::size_t{kMakesWidth} * kHeight * 12 / 8;
  Bytes note{'O', 'L', 'Y', 'M', 'P', 'U', 'S', 0, 'I', 'I', 3, 0};
  put16(note, 2);
  for (auto [tag, value] : {std::pair{0x1017u, 512u}, std::pair{0x1018u, 400u}}) {
    put16(note, tag);
    put16(note, 3);
    put32(note, 1);
    put32(note, value);
  }
  put32(note, 0);
  return one_directory_file(
      [&](std::uint32_t at) {
        return std::vector<Tag>{longs(256, kMakesWidth), longs(257, kHeight), ascii(271, "OLYMPUS CORPORATION"),
                                ascii(272, "BENCH"), longs(273, at), longs(279, static_cast<std::uint32_t>(length)),
                                bytes_tag(37500, 7, note)};
      },
      random_bytes(length, 21));
}

// MEF: 12-bit big-endian packed samples.
Bytes mef_file() {
  return one_directory_file(
      [](std::uint32_t at) {
        return std::vector<Tag>{longs(256, kMakesWidth), longs(257, kHeight), ascii(271, "Mamiya-OP Co.,Ltd."),
                                ascii(272, "BENCH"), longs(273, at), bytes_tag(33422, 7, Bytes{0, 1, 1, 2})};
      },
      random_bytes(std::size_t{kMakesWidth} * kHeight * 12 / 8, 22));
}

// DCS: one byte per sample through a 256-entry grey response curve.
Bytes dcs_file() {
  Bytes curve;
  for (std::uint32_t i = 0; i < 256; ++i) put16(curve, i * 16);
  return one_directory_file(
      [&](std::uint32_t at) {
        return std::vector<Tag>{longs(254, 0), longs(256, kMakesWidth), longs(257, kHeight), ascii(271, "KODAK"),
                                ascii(272, "BENCH"), longs(273, at), Tag{291, 3, 256, curve}};
      },
      random_bytes(std::size_t{kMakesWidth} * kHeight, 23));
}

// MOS: uncompressed 16-bit tiles, the camera named in the XMP packet and the
// neutral point in the Leaf metadata.
Bytes mos_file() {
  const std::string xmp = "<x:xmpmeta><tiff:Make>Leaf</tiff:Make><tiff:Model>BENCH</tiff:Model></x:xmpmeta>";
  Bytes leaf(12, 'x');
  for (char c : std::string("NeutObj_neutrals")) leaf.push_back(static_cast<std::uint8_t>(c));
  leaf.insert(leaf.end(), 28, ' ');
  for (char c : std::string("1\n0.5\n0.25\n2")) leaf.push_back(static_cast<std::uint8_t>(c));
  leaf.resize(leaf.size() + 65, 0);
  return one_directory_file(
      [&](std::uint32_t at) {
        return std::vector<Tag>{longs(256, kMakesWidth), longs(257, kHeight), shorts(259, 1),
                                ascii(305, "Camera Library"), longs(324, at),
                                bytes_tag(700, 7, Bytes(xmp.begin(), xmp.end())), bytes_tag(34310, 7, leaf)};
      },
      random_bytes(std::size_t{kMakesWidth} * kHeight * 2, 24));
}

// KDC: 12-bit big-endian packed rows; the frame is the KdcWidth and
// KdcLength values plus 80 and 70, the data at the sum of KdcOffset's
// fifth and thirteenth values.
Bytes kdc_file() {
  const std::size_t length = std::size_t{kMakesWidth} * kHeight * 12 / 8;
  return one_directory_file(
      [](std::uint32_t at) {
        Bytes offsets;
        for (int i = 0; i < 13; ++i) put32(offsets, i == 12 ? at : 0);
        return std::vector<Tag>{ascii(271, "EASTMAN KODAK COMPANY"), ascii(272, "BENCH"),
                                longs(0xFD00, kMakesWidth - 80), longs(0xFD01, kHeight - 70),
                                Tag{0xFD04, 4, 13, offsets}};
      },
      random_bytes(length, 25));
}

void put16be(Bytes& b, std::uint32_t v) { b.insert(b.end(), {static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)}); }
void put32be(Bytes& b, std::uint32_t v) {
  put16be(b, v >> 16);
  put16be(b, v & 0xFFFF);
}

// MRW: the block header (PRD geometry and sample size, WBG levels, TTW with
// a big-endian TIFF naming the camera), then 12-bit packed samples or 16-bit
// words.
Bytes mrw_file(unsigned sample_bits) {
  Bytes prd(8, '0');
  for (int i = 0; i < 2; ++i) {
    put16be(prd, kHeight);
    put16be(prd, kMakesWidth);
  }
  prd.insert(prd.end(), {static_cast<std::uint8_t>(sample_bits), 12, 0x52, 0, 0, 0, 0, 0});
  Bytes wbg{0, 0, 0, 0};
  for (std::uint32_t level : {512u, 256u, 256u, 384u}) put16be(wbg, level);
  const std::string make = "MINOLTA", model = "BENCH";
  Bytes ttw{'M', 'M', 0, 42};
  put32be(ttw, 8);
  put16be(ttw, 2);
  const std::uint32_t strings_at = 8 + 2 + 2 * 12 + 4;
  std::uint32_t at = strings_at;
  for (auto [tag, text] : {std::pair{271u, make}, std::pair{272u, model}}) {
    put16be(ttw, tag);
    put16be(ttw, 2);
    put32be(ttw, static_cast<std::uint32_t>(text.size() + 1));
    put32be(ttw, at);
    at += static_cast<std::uint32_t>(text.size() + 1);
  }
  put32be(ttw, 0);
  for (const std::string& text : {make, model}) {
    ttw.insert(ttw.end(), text.begin(), text.end());
    ttw.push_back(0);
  }
  Bytes blocks;
  const auto block = [&](std::string_view tag, const Bytes& payload) {
    blocks.insert(blocks.end(), tag.begin(), tag.end());
    put32be(blocks, static_cast<std::uint32_t>(payload.size()));
    blocks.insert(blocks.end(), payload.begin(), payload.end());
  };
  block(std::string_view("\0PRD", 4), prd);
  block(std::string_view("\0WBG", 4), wbg);
  block(std::string_view("\0TTW", 4), ttw);
  // The reader walks blocks while more than a block header stays before the data.
  block(std::string_view("\0PAD", 4), Bytes(16, 0));
  Bytes file{0, 'M', 'R', 'M'};
  put32be(file, static_cast<std::uint32_t>(blocks.size()));
  file.insert(file.end(), blocks.begin(), blocks.end());
  const Bytes data = random_bytes(std::size_t{kMakesWidth} * kHeight * sample_bits / 8, 26 + sample_bits);
  file.insert(file.end(), data.begin(), data.end());
  return file;
}

// Random 12-bit samples.
std::vector<std::uint16_t> random_samples(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<std::uint16_t> s(n);
  for (auto& v : s) v = static_cast<std::uint16_t>(rng() % 4096);
  return s;
}

// DCR: 65000 code blocks of random 12-bit sums.
Bytes dcr_file() {
  raw::test::DcrSpec spec;
  spec.w = kMakesWidth;
  spec.h = kHeight;
  const auto samples = random_samples(spec.w * spec.h, 31);
  spec.data = raw::test::encode_65000(std::vector<std::int64_t>(samples.begin(), samples.end()), spec.w, spec.h);
  return raw::test::dcr_file(spec);
}

// QuickTake 150 (byte 5 zero) and 200 files: the header, then a RADC stream
// of raw-value codes for the camera's 640 x 480.
Bytes quicktake_radc_file(std::uint8_t byte5) {
  Bytes file(736, 0);
  file[0] = 'q', file[1] = 'k', file[2] = 't', file[3] = 'n', file[5] = byte5;
  file[544] = 480 >> 8, file[545] = 480 & 0xFF, file[546] = 640 >> 8, file[547] = 640 & 0xFF;
  const Bytes stream = raw::test::padded(raw::test::raw_value_stream(640, 480, 3, 32 + byte5).bytes);
  file.insert(file.end(), stream.begin(), stream.end());
  return file;
}

void print(const std::string& figure, double value, const char* unit) {
  std::printf("BENCH raw_makes.%s %.3f %s\n", figure.c_str(), value, unit);
}

}  // namespace

int main() {
  const std::string dir = AMBRISA_RAW_MAKES_DIR;
  std::filesystem::create_directories(dir);
  // The reference: vips copying an uncompressed 16-bit TIFF of 6000 x 4000.
  const std::string black = dir + "/black.v", reference_tiff = dir + "/reference.tif";
  if (bench::best_process_seconds("vips", {"black", black, "6000", "4000"}, "raw_makes") <= 0 ||
      bench::best_process_seconds("vips", {"cast", black, reference_tiff, "ushort"}, "raw_makes") <= 0) {
    return 1;
  }
  const double reference = bench::best_process_seconds("vips", {"copy", reference_tiff, dir + "/copy.v"}, "raw_makes");
  if (reference <= 0) return 1;
  const double reference_mp = 6000.0 * kHeight / 1e6;
  print("reference_vips_copy", reference_mp / reference, "MP/s");

  const raw::CameraDatabase db = *raw::parse_camera_database(kCameras);
  struct Format {
    const char* name;
    std::uint32_t width;
    Bytes file;
    std::uint32_t height = kHeight;
  };
  const std::uint64_t pixels = 6006ull * kHeight;
  std::vector<Format> formats;
  formats.push_back({"rw2_v4", 6006, plain_file(6006, 12, 4, true, static_cast<std::size_t>(pixels * 128 / 14 / 8) + 16)});
  formats.push_back({"rw2_v5", 6000, plain_file(6000, 12, 5, true, 6000ull * kHeight / 10 * 16 + 16384)});
  formats.push_back({"rw2_v6", 6006, plain_file(6006, 14, 6, true, pixels / 11 * 16)});
  formats.push_back({"rw2_v7", 6000, plain_file(6000, 12, 7, true, 6000ull * kHeight / 10 * 16)});
  formats.push_back({"rw2_v8", 6000, v8_file()});
  formats.push_back({"rw2_control_rows", 6000,
                     plain_file(6000, 12, std::nullopt, false, (6000 * 12 / 8 + 6002 / 10) * std::size_t{kHeight})});
  formats.push_back({"orf_12bit_words", kMakesWidth, orf_file()});
  formats.push_back({"mef", kMakesWidth, mef_file()});
  formats.push_back({"dcs", kMakesWidth, dcs_file()});
  formats.push_back({"mos_uncompressed", kMakesWidth, mos_file()});
  formats.push_back({"kdc", kMakesWidth, kdc_file()});
  formats.push_back({"mrw_packed12", kMakesWidth, mrw_file(12)});
  formats.push_back({"mrw_words16", kMakesWidth, mrw_file(16)});
  formats.push_back({"dcr", kMakesWidth, dcr_file()});
  formats.push_back({"erf", kMakesWidth, raw::test::erf_file(random_samples(std::size_t{kMakesWidth} * kHeight, 33),
                                                             kMakesWidth, kHeight, 256, true)});
  formats.push_back({"quicktake_100", 640, raw::test::quicktake_100_file({640, 480, 0, 0}, random_bytes(640 * 480, 34)), 480});
  formats.push_back({"quicktake_150", 640, quicktake_radc_file(0), 480});
  formats.push_back({"quicktake_200", 640, quicktake_radc_file(1), 480});
  int status = 0;
  const auto report = [&](const std::string& name, double mp, int threads, double seconds) {
    if (seconds <= 0) {
      status = 1;
      return;
    }
    const std::string figure = name + "_" + std::to_string(threads) + "t";
    print(figure, mp / seconds, "MP/s");
    print(figure + "_ratio", (mp / seconds) / (reference_mp / reference), "x");
  };
  for (const auto& f : formats) {
    const raw::RawSource source(f.file);
    const double mp = double(f.width) * f.height / 1e6;
    for (int threads : {1, 15}) {
      report(f.name, mp, threads,
             bench::best_decode_seconds([&](const raw::RawSource& s) { return raw::select_raw_decoder(db, s); },
                                        source, threads, std::string("raw_makes: ") + f.name));
    }
  }

  // The row kernels on their own: a RADC stream at the coder's widest 768
  // columns, and IIQ L and Sv2 rows of 6000 x 4000.
  const auto radc = raw::test::padded(raw::test::raw_value_stream(768, kHeight, 3, 35).bytes);
  std::mt19937 rng(36);
  const auto walk = raw::test::l_row_samples(kMakesWidth, kHeight, rng);
  const auto l_rows = raw::test::encode_rows(
      kHeight, [&](raw::test::IiqWriter& w, std::size_t y) { raw::test::encode_l_row(w, &walk[y * kMakesWidth], kMakesWidth); });
  const auto sv2_rows = raw::test::encode_rows(kHeight, [&](raw::test::IiqWriter& w, std::size_t y) {
    w = raw::test::encode_sv2_row(kMakesWidth, y % 2 ? 3 : 2, rng).bits;
  });
  struct Kernel {
    const char* name;
    double mp;
    std::function<bool()> run;
  };
  const std::vector<Kernel> kernels{
      {"radc_rows", 768.0 * kHeight / 1e6, [&] { return bool(raw::decode_radc(radc, 768, kHeight, 3, false)); }},
      {"iiq_l_rows", double(kMakesWidth) * kHeight / 1e6,
       [&] {
         return bool(raw::decode_iiq_rows(raw::IiqRowKind::L, l_rows.offsets, l_rows.data, kMakesWidth, kHeight, 0, false));
       }},
      {"iiq_sv2_rows", double(kMakesWidth) * kHeight / 1e6, [&] {
         return bool(
             raw::decode_iiq_rows(raw::IiqRowKind::Sv2, sv2_rows.offsets, sv2_rows.data, kMakesWidth, kHeight, 0, false));
       }}};
  for (const Kernel& k : kernels) {
    for (int threads : {1, 15}) {
      tbb::global_control limit(tbb::global_control::max_allowed_parallelism, static_cast<std::size_t>(threads));
      double best = 1e9;
      for (int round = 0; round < 3 && best > 0; ++round) {
        const auto start = std::chrono::steady_clock::now();
        if (!k.run()) {
          std::fprintf(stderr, "bench raw_makes: %s failed to decode\n", k.name);
          best = 0;
          break;
        }
        best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
      }
      report(k.name, k.mp, threads, best);
    }
  }
  return status;
}
