// The parameter blocks' byte offsets as the compiled shaders read them must be
// the offsets of the C++ structs the passes upload.

#include <gtest/gtest.h>

#include <cstddef>
#include <map>
#include <span>
#include <string>

#include "ambrisa/gpu/layouts.hpp"
#include "ambrisa/gpu/shaders.hpp"

namespace ambrisa::gpu {
namespace {

struct BlockLayout {
  std::map<std::string, std::uint32_t> member_offsets;
  std::optional<std::uint32_t> binding;
};

std::string literal_string(std::span<const std::uint32_t> words) {
  std::string text;
  for (std::uint32_t w : words) {
    for (int i = 0; i < 4; ++i) {
      const char c = static_cast<char>((w >> (8 * i)) & 0xFF);
      if (c == '\0') return text;
      text.push_back(c);
    }
  }
  return text;
}

// Reads the member offsets of the struct named `block` from a SPIR-V module,
// and the binding of the variable of that struct's type.
BlockLayout read_block(std::span<const std::uint32_t> module, const std::string& block) {
  constexpr std::uint32_t kOpName = 5, kOpMemberName = 6, kOpTypePointer = 32, kOpVariable = 59, kOpDecorate = 71,
                          kOpMemberDecorate = 72, kOffset = 35, kBinding = 33;
  std::map<std::uint32_t, std::string> names;
  std::map<std::pair<std::uint32_t, std::uint32_t>, std::string> member_names;
  std::map<std::pair<std::uint32_t, std::uint32_t>, std::uint32_t> offsets;
  std::map<std::uint32_t, std::uint32_t> pointee, variable_type, bindings;
  EXPECT_EQ(module[0], 0x07230203u) << "not a SPIR-V module";
  for (std::size_t at = 5; at < module.size();) {
    const std::uint32_t opcode = module[at] & 0xFFFF, count = module[at] >> 16;
    const auto operands = module.subspan(at + 1, count - 1);
    if (opcode == kOpName) names[operands[0]] = literal_string(operands.subspan(1));
    if (opcode == kOpMemberName) member_names[{operands[0], operands[1]}] = literal_string(operands.subspan(2));
    if (opcode == kOpMemberDecorate && operands[2] == kOffset) offsets[{operands[0], operands[1]}] = operands[3];
    if (opcode == kOpDecorate && operands[1] == kBinding) bindings[operands[0]] = operands[2];
    if (opcode == kOpTypePointer) pointee[operands[0]] = operands[2];
    if (opcode == kOpVariable) variable_type[operands[1]] = operands[0];
    at += count;
  }
  BlockLayout layout;
  for (const auto& [id, name] : names) {
    if (name != block) continue;
    for (const auto& [key, offset] : offsets) {
      if (key.first == id) layout.member_offsets[member_names[key]] = offset;
    }
    for (const auto& [variable, type] : variable_type) {
      if (pointee[type] == id && bindings.contains(variable)) layout.binding = bindings[variable];
    }
  }
  return layout;
}

TEST(SpirvLayout, ParameterBlocksMatchTheStructsTheyAreUploadedFrom) {
  struct Case {
    std::span<const std::uint32_t> module;
    std::string block;
    std::uint32_t binding;
    std::map<std::string, std::uint32_t> offsets;
  };
  const Case cases[] = {
      {shader_words::srgb_encode,
       "SrgbEncodeParams",
       2,
       {{"width", offsetof(SrgbEncodeParams, width)},
        {"height", offsetof(SrgbEncodeParams, height)},
        {"_padding", offsetof(SrgbEncodeParams, _padding)}}},
      {shader_words::cube_lut,
       "LutPassParams",
       2,
       {{"width", offsetof(LutPassParams, width)},
        {"height", offsetof(LutPassParams, height)},
        {"pixel_count", offsetof(LutPassParams, pixel_count)},
        {"size", offsetof(LutPassParams, size)},
        {"domain_min", offsetof(LutPassParams, domain_min)},
        {"domain_max", offsetof(LutPassParams, domain_max)},
        {"strength", offsetof(LutPassParams, strength)},
        {"shaper_size", offsetof(LutPassParams, shaper_size)},
        {"_padding_0", offsetof(LutPassParams, _padding_0)},
        {"_padding_1", offsetof(LutPassParams, _padding_1)},
        {"shaper_domain_min", offsetof(LutPassParams, shaper_domain_min)},
        {"shaper_domain_max", offsetof(LutPassParams, shaper_domain_max)}}},
  };
  for (const Case& c : cases) {
    const BlockLayout layout = read_block(c.module, c.block);
    EXPECT_EQ(layout.member_offsets, c.offsets) << c.block;
    EXPECT_EQ(layout.binding, c.binding) << c.block;
  }
}

}  // namespace
}  // namespace ambrisa::gpu
