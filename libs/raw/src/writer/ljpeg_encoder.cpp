// Lossless JPEG encoding: prediction pass, per-component Huffman tables fitted
// to the difference counts (T.81 Annex K with one reserved code point), the
// marker segments and the entropy-coded data.
#include "ambrisa/raw/ljpeg_encoder.hpp"

#include <algorithm>
#include <limits>
#include <utility>

namespace ambrisa::raw {

namespace {

// Refusals here share the Overflow kind, even for a bad predictor or an empty image, so the
// message alone tells them apart.
LjpegEncodeError overflow(std::string message) { return {LjpegEncodeError::Kind::Overflow, std::move(message)}; }

// Code lengths and codes of one component from its category counts.
void build_code(LjpegComponentTable& table, std::size_t pixels) {
  // Slots 0 to 16 are difference categories and slot 17 is the reserved code point. Its weight of
  // 1.0 matches the sum of the others, so there are two entries to merge even when one category
  // covers the whole image. The counts must add up to pixels, which must not be 0.
  std::array<float, 18> freq{};
  const float total = static_cast<float>(pixels);
  for (std::size_t k = 0; k < 17; ++k) freq[k] = static_cast<float>(table.counts[k]) / total;
  freq[17] = 1.0f;
  std::array<int, 18> codesize{};
  std::array<int, 18> others;
  others.fill(-1);
  for (;;) {
    // Finds the two smallest non-zero weights, taking the later slot on a tie, and merges them.
    // The others array chains the members of a group, and each member's code grows by one bit per
    // merge. A single remaining group ends the loop.
    int v1 = -1;
    for (int i = 0; i < 18; ++i) {
      if (freq[i] > 0.0f && (v1 < 0 || freq[i] <= freq[v1])) v1 = i;
    }
    int v2 = -1;
    for (int i = 0; i < 18; ++i) {
      if (i != v1 && freq[i] > 0.0f && (v2 < 0 || freq[i] <= freq[v2])) v2 = i;
    }
    if (v2 < 0) break;
    freq[v1] = freq[v1] + freq[v2];
    freq[v2] = 0.0f;
    ++codesize[v1];
    while (others[v1] >= 0) {
      v1 = others[v1];
      ++codesize[v1];
    }
    others[v1] = v2;
    ++codesize[v2];
    while (others[v2] >= 0) {
      v2 = others[v2];
      ++codesize[v2];
    }
  }
  std::array<int, 33> bits{};
  for (int i = 0; i < 18; ++i) {
    if (codesize[i] > 0) ++bits[static_cast<std::size_t>(codesize[i])];
  }
  // JPEG codes have at most 16 bits. Two codes of length i become one of length i - 1, while a
  // shorter code of length j splits into two of length j + 1. The number of codes and the code
  // space they fill stay the same.
  for (int i = 32; i > 16; --i) {
    while (bits[i] > 0) {
      int j = i - 2;
      while (bits[j] == 0) --j;
      bits[i] -= 2;
      bits[i - 1] += 1;
      bits[j + 1] += 2;
      bits[j] -= 1;
    }
  }
  int i = 16;
  while (i > 0 && bits[i] == 0) --i;
  // Dropping one longest code removes the reserved point, so no category gets the all-ones code
  // that JPEG forbids. Counts 2, 1, 1 over 4 pixels give sizes 2, 3, 3, plus 1 for the reserved
  // slot; after this step the codes are 0, 10 and 110.
  if (i > 0) bits[i] -= 1;
  std::vector<std::uint8_t> order;
  // Sizes from before the 16-bit limit set the order, hence the range up to 32; the final lengths
  // come from bits.
  for (int length = 1; length <= 32; ++length) {
    for (int k = 0; k < 17; ++k) {
      if (codesize[k] == length) order.push_back(static_cast<std::uint8_t>(k));
    }
  }
  std::uint32_t code = 0;
  std::size_t next = 0;
  for (int length = 1; length <= 16; ++length) {
    for (int n = 0; n < bits[length] && next < order.size(); ++n, ++next) {
      table.code_length[order[next]] = static_cast<std::uint8_t>(length);
      table.code[order[next]] = static_cast<std::uint16_t>(code);
      ++code;
    }
    code <<= 1;
  }
}

// Bits packed most significant first, with a 0x00 after every 0xFF byte.
struct BitSink {
  std::vector<std::uint8_t>& out;
  std::uint64_t acc = 0;
  unsigned count = 0;
  void put(std::uint32_t value, unsigned bits) {
    if (bits == 0) return;
    // The mask keeps just the low bits, which lets ljpeg_encode pass negative values. Bits already
    // written may linger above count, where the cast to a byte drops them.
    acc = (acc << bits) | (value & ((1u << bits) - 1u));
    count += bits;
    while (count >= 8) {
      count -= 8;
      const auto byte = static_cast<std::uint8_t>(acc >> count);
      out.push_back(byte);
      if (byte == 0xFF) out.push_back(0x00);
    }
  }
  void finish() {
    if (count > 0) {
      const auto byte = static_cast<std::uint8_t>(acc << (8 - count));
      out.push_back(byte);
      if (byte == 0xFF) out.push_back(0x00);
      count = 0;
    }
  }
};

void put16(std::vector<std::uint8_t>& out, std::size_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}

}  // namespace

std::expected<LjpegEncoder, LjpegEncodeError> new_ljpeg_encoder(std::span<const std::uint16_t> samples,
                                                                std::size_t width, std::size_t height,
                                                                std::size_t components, std::uint8_t predictor,
                                                                std::uint8_t bit_depth, std::uint8_t point_transform,
                                                                std::size_t skip) {
  if (predictor < 1 || predictor > 7) return std::unexpected(overflow("Unsupported predictor: " + std::to_string(predictor)));
  // The product is formed only when it cannot overflow.
  const std::size_t max = std::numeric_limits<std::size_t>::max();
  // Zero components or a zero row width pass here and get a more fitting message below. The
  // skipped pixels count for the last row too: 4 x 2 pixels of 3 components with skip 1 need 2 * 3
  // * 5 = 30 samples.
  const bool fits = components == 0 || width + skip == 0 ||
                    (width + skip >= width && height <= max / components / (width + skip) &&
                     samples.size() >= height * components * (width + skip));
  if (!fits) return std::unexpected(overflow("Image input buffer is not large enough for given dimensions"));
  if (bit_depth < 2 || bit_depth > 16) {
    return std::unexpected(overflow("Overflow for bit depth " + std::to_string(bit_depth) + ", only 2 >= bp <= 16 is supported"));
  }
  if (height >= 65536) return std::unexpected(overflow("Overflow for height " + std::to_string(height) + ", only h <= 65.535 is supported"));
  if (width >= 65536) return std::unexpected(overflow("Overflow for width " + std::to_string(width) + ", only h <= 65.535 is supported"));
  // Outside the stream format: no component, no pixel, or a shift that drops every bit.
  if (components < 1 || components > 4) {
    return std::unexpected(overflow("Unsupported component count " + std::to_string(components) + ", only 1 to 4 components are supported"));
  }
  if (width == 0 || height == 0) return std::unexpected(overflow("An empty image cannot be encoded as lossless JPEG"));
  if (point_transform >= bit_depth) {
    return std::unexpected(overflow("Point transform " + std::to_string(point_transform) + " must be below the bit depth " +
                                    std::to_string(bit_depth)));
  }
  LjpegEncoder encoder;
  // This is a view, not a copy, so the caller's buffer must stay alive until ljpeg_encode has run.
  encoder.samples = samples;
  encoder.width = width;
  encoder.height = height;
  encoder.components = components;
  encoder.skip = skip;
  encoder.predictor = predictor;
  encoder.bit_depth = bit_depth;
  encoder.point_transform = point_transform;
  encoder.tables.assign(components, LjpegComponentTable{});
  return encoder;
}

// Works in two passes, because the header must hold the finished code tables before the first data
// bit: one stores differences and counts categories, the other writes the codes. The counts add to
// what the tables already hold, so they must start at zero.
std::expected<std::vector<std::uint8_t>, LjpegEncodeError> ljpeg_encode(LjpegEncoder encoder) {
  const std::size_t c = encoder.components;
  const std::size_t stride = c * (encoder.width + encoder.skip);
  const std::size_t coded = c * encoder.width;
  std::vector<std::int16_t> differences(coded * encoder.height, 0);
  std::vector<std::int16_t> row(stride, 0);
  const int level = ljpeg_cpu_vector_level();
  for (std::size_t r = 0; r < encoder.height; ++r) {
    const std::uint16_t* current = encoder.samples.data() + r * stride;
    // Passing the same pointer twice tells the row kernel that this is the first row.
    const std::uint16_t* previous = r == 0 ? current : current - stride;
    ljpeg_predict_row_build(level, previous, current, row.data(), stride, c, encoder.predictor,
                            encoder.point_transform, encoder.bit_depth);
    std::int16_t* out = differences.data() + r * coded;
    // Skipped samples are predicted with the rest of the row but neither counted nor stored.
    for (std::size_t i = 0; i < coded; ++i) {
      out[i] = row[i];
      ++encoder.tables[i % c].counts[ljpeg_category(row[i])];
    }
  }
  for (auto& table : encoder.tables) build_code(table, encoder.width * encoder.height);

  std::vector<std::uint8_t> out;
  out.reserve(encoder.width * encoder.height * c + 64);
  // These are the SOI and SOF3 markers, the latter announcing a lossless Huffman frame. Its length
  // field counts itself: 8 + 3 * 2 = 14 for two components.
  out.insert(out.end(), {0xFF, 0xD8, 0xFF, 0xC3});
  put16(out, 8 + 3 * c);
  out.push_back(encoder.bit_depth);
  put16(out, encoder.height);
  put16(out, encoder.width);
  out.push_back(static_cast<std::uint8_t>(c));
  for (std::size_t k = 0; k < c; ++k) out.insert(out.end(), {static_cast<std::uint8_t>(k), 0x11, 0x00});
  for (std::size_t k = 0; k < c; ++k) {
    const auto& table = encoder.tables[k];
    std::array<std::uint8_t, 17> per_length{};
    std::vector<std::pair<std::uint32_t, std::uint8_t>> listed;  // (length << 16 | code, category)
    for (std::uint8_t s = 0; s < 17; ++s) {
      if (table.code_length[s] == 0) continue;
      ++per_length[table.code_length[s]];
      listed.emplace_back((std::uint32_t{table.code_length[s]} << 16) | table.code[s], s);
    }
    // A decoder rebuilds the codes from the category order, so it must follow length and then
    // code. The 3-bit code 110 has the key 0x30006.
    std::sort(listed.begin(), listed.end());
    out.insert(out.end(), {0xFF, 0xC4});
    put16(out, 19 + listed.size());
    out.push_back(static_cast<std::uint8_t>(k));
    for (std::size_t l = 1; l <= 16; ++l) out.push_back(per_length[l]);
    for (const auto& entry : listed) out.push_back(entry.second);
  }
  out.insert(out.end(), {0xFF, 0xDA});
  put16(out, 6 + 2 * c);
  out.push_back(static_cast<std::uint8_t>(c));
  for (std::size_t k = 0; k < c; ++k) out.insert(out.end(), {static_cast<std::uint8_t>(k), static_cast<std::uint8_t>(k << 4)});
  // In a lossless scan the first byte selects the predictor and the low half of the last holds the
  // point transform.
  out.insert(out.end(), {encoder.predictor, 0x00, static_cast<std::uint8_t>(encoder.point_transform & 0x0F)});

  BitSink sink{out};
  for (std::size_t i = 0; i < differences.size(); ++i) {
    const auto& table = encoder.tables[i % c];
    const std::int16_t d = differences[i];
    const unsigned s = ljpeg_category(d);
    sink.put(table.code[s], table.code_length[s]);
    // Category 0 needs no more bits, and 16 arises from -32768 alone, for which T.81 sends none.
    // Other differences add their low s bits, negatives after subtracting 1: 3 gives 11, while -3
    // becomes -4 and gives 00.
    if (s >= 1 && s <= 15) {
      const int v = d > 0 ? d : d - 1;
      sink.put(static_cast<std::uint32_t>(v), s);
    }
  }
  sink.finish();
  out.insert(out.end(), {0xFF, 0xD9});
  return out;
}

}  // namespace ambrisa::raw
