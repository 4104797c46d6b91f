/*
 * Supplies helpers that the raw decoder tests share: loading files and fixture cases, decoding
 * bytes, and writing JPEG bits by hand. A decode wraps the bytes in a RawSource and passes it to
 * the decoder that the camera database selects; an error from either step comes back in the
 * result. Camera records are parsed on first use and kept for later calls.
 */
#include "support.hpp"

#include <fstream>
#include <iterator>
#include <sstream>

namespace ambrisa::raw::test {

// A file that cannot be opened gives an empty vector, not an error.
std::vector<std::uint8_t> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

RawSource source_of(const std::string& path) { return RawSource(read_file(path), path); }

std::string fixture(const std::string& name) { return std::string(AMBRISA_RAW_FIXTURES) + "/" + name; }

std::vector<DngCase> dng_cases() {
  std::vector<DngCase> cases;
  std::ifstream in(fixture("cases.txt"));
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    std::vector<std::string> f;
    std::stringstream s(line);
    std::string part;
    while (std::getline(s, part, '|')) f.push_back(part);
    // getline yields no field after a trailing '|', so a line with an empty last field counts
    // seven and is skipped.
    if (f.size() != 8) continue;
    cases.push_back({f[0], f[1], std::stoul(f[2]), std::stoul(f[3]), std::stoul(f[4]), f[5] == "f32", f[6], std::stoi(f[7])});
  }
  return cases;
}

}  // namespace ambrisa::raw::test


#include <gtest/gtest.h>

namespace ambrisa::raw::test {

RawResult<RawImage> decode_raw_with(const CameraDatabase& db, const std::vector<std::uint8_t>& bytes, RawFormatKind kind) {
  const RawSource source(bytes);
  auto decoder = select_raw_decoder(db, source);
  if (!decoder) return std::unexpected(decoder.error());
  // A mismatch is recorded without stopping, so the decode still runs.
  EXPECT_EQ((*decoder)->format_kind(), kind);
  return (*decoder)->decode_raw_image(source, {}, false);
}

const std::vector<std::uint16_t>& samples_of(const RawImage& image) { return std::get<PixelArrayU16>(image.data).data; }

std::string error_text(const RawResult<RawImage>& result) { return result ? std::string("success") : result.error().text(); }

}  // namespace ambrisa::raw::test

#include <cstdio>
#include <cstdlib>

namespace ambrisa::raw::test {

const CameraDatabase& TestCameras::operator()() const {
  std::call_once(parsed_, [this] {
    auto db = parse_camera_database(toml_);
    if (!db) {
      std::fprintf(stderr, "The test's camera records do not parse: %s\n", db.error().c_str());
      std::abort();
    }
    db_ = std::move(*db);
  });
  return *db_;
}

}  // namespace ambrisa::raw::test

#include <bit>

namespace ambrisa::raw::test {

void JpegBits::put(std::uint32_t v, unsigned n) {
  for (unsigned i = n; i-- > 0;) {
    acc = acc << 1 | ((v >> i) & 1);
    if (++used == 8) {
      out.push_back(static_cast<std::uint8_t>(acc));
      // A data byte of FF is followed by 00 so that a reader does not take it for a marker.
      if ((acc & 0xFF) == 0xFF) out.push_back(0);
      acc = 0;
      used = 0;
    }
  }
}

void JpegBits::difference(int d) {
  const unsigned cat = d == 0 ? 0 : static_cast<unsigned>(std::bit_width(static_cast<unsigned>(d < 0 ? -d : d)));
  put(cat, 5);
  // For d = -3 the category is 2 and the extra bits are -3 + 4 - 1 = 0, written as 00; for d = 5
  // they are 101. Category 16 has no extra bits.
  if (cat > 0 && cat < 16) put(static_cast<std::uint32_t>(d >= 0 ? d : d + (1 << cat) - 1), cat);
}

void JpegBits::align() {
  while (used != 0) put(1, 1);
}

}  // namespace ambrisa::raw::test
