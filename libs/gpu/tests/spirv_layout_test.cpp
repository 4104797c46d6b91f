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

// What read_block finds for one struct. A struct that is not in the module leaves both fields
// empty.
struct BlockLayout {
  // Keyed by the member's name in the shader, with byte offsets from the start of the struct. The
  // test compares the whole map, so a member missing on either side fails just as a wrong offset
  // does.
  std::map<std::string, std::uint32_t> member_offsets;
  std::optional<std::uint32_t> binding;
};

// Decodes a SPIR-V literal string: four bytes to a word, lowest byte first, ended by a zero byte.
// "width" is stored as the word 0x74646977 for "widt" and then 0x00000068 for "h" with its
// terminator and padding.
std::string literal_string(std::span<const std::uint32_t> words) {
  std::string text;
  for (std::uint32_t w : words) {
    for (int i = 0; i < 4; ++i) {
      const char c = static_cast<char>((w >> (8 * i)) & 0xFF);
      // Stops at the terminator, so the caller may pass all remaining operands of an instruction
      // without working out the string's length.
      if (c == '\0') return text;
      text.push_back(c);
    }
  }
  return text;
}

// Reads the member offsets of the struct named `block` from a SPIR-V module,
// and the binding of the variable of that struct's type.
BlockLayout read_block(std::span<const std::uint32_t> module, const std::string& block) {
  // Numbers from the SPIR-V specification. The first six are opcodes; kOffset and kBinding are
  // decorations, which appear as an operand of the two decorate instructions and must not be
  // compared with an opcode.
  constexpr std::uint32_t kOpName = 5, kOpMemberName = 6, kOpTypePointer = 32, kOpVariable = 59, kOpDecorate = 71,
                          kOpMemberDecorate = 72, kOffset = 35, kBinding = 33;
  // Names by the id they are attached to. The map holds types, variables and functions alike,
  // since OpName can label any id.
  std::map<std::uint32_t, std::string> names;
  // This map and the next share a key, the struct's type id and the member's index, which is how a
  // name and an offset are joined after the walk.
  std::map<std::pair<std::uint32_t, std::uint32_t>, std::string> member_names;
  std::map<std::pair<std::uint32_t, std::uint32_t>, std::uint32_t> offsets;
  // Three links from a binding to its struct: pointee takes a pointer type to the type it points
  // at, variable_type takes a variable to its pointer type, and bindings takes a variable to its
  // binding number.
  std::map<std::uint32_t, std::uint32_t> pointee, variable_type, bindings;
  // The first word of a module is this magic number. gtest's fatal ASSERT needs a function
  // returning void, so an EXPECT records the failure here and the walk goes on.
  EXPECT_EQ(module[0], 0x07230203u) << "not a SPIR-V module";
  // Instructions begin after the five header words: magic, version, generator, id bound and
  // schema.
  for (std::size_t at = 5; at < module.size();) {
    // The first word of an instruction packs the opcode in its low half and the length in its high
    // half. 0x00050048 is opcode 72, OpMemberDecorate, five words long.
    const std::uint32_t opcode = module[at] & 0xFFFF, count = module[at] >> 16;
    // The length includes the first word, so a five-word instruction has four operands. Valid
    // SPIR-V has a length of at least one, and the walk depends on that both for this subtraction
    // and to move forward.
    const auto operands = module.subspan(at + 1, count - 1);
    if (opcode == kOpName) names[operands[0]] = literal_string(operands.subspan(1));
    // Operands are the struct's type id, the member index and then the name.
    if (opcode == kOpMemberName) member_names[{operands[0], operands[1]}] = literal_string(operands.subspan(2));
    // The opcode is tested first, so an operand is read only where the instruction has it. The
    // offset in operands[3] is there only for kOffset; some other member decorations carry no
    // extra value.
    if (opcode == kOpMemberDecorate && operands[2] == kOffset) offsets[{operands[0], operands[1]}] = operands[3];
    // Same order of checks: a decoration such as Block ends at operands[1], and only a binding is
    // followed by its number.
    if (opcode == kOpDecorate && operands[1] == kBinding) bindings[operands[0]] = operands[2];
    // Operands are the pointer type's id, its storage class and the type pointed at; the storage
    // class is not needed.
    if (opcode == kOpTypePointer) pointee[operands[0]] = operands[2];
    // The order is reversed compared with OpTypePointer: the result type comes first and the
    // variable's own id second.
    if (opcode == kOpVariable) variable_type[operands[1]] = operands[0];
    at += count;
  }
  BlockLayout layout;
  // Joined only after the walk, because SPIR-V places names and decorations ahead of the types and
  // variables they refer to. Names need not be unique in a module, so the whole map is searched by
  // value.
  for (const auto& [id, name] : names) {
    if (name != block) continue;
    for (const auto& [key, offset] : offsets) {
      // A member with an offset but no name in the module would land under a blank key and so fail
      // the comparison in the test.
      if (key.first == id) layout.member_offsets[member_names[key]] = offset;
    }
    for (const auto& [variable, type] : variable_type) {
      // Follows variable to pointer type to struct. A struct that is only nested in another block
      // has no variable pointing straight at it, so its binding stays empty. Function-local
      // variables of the struct's type are dropped because they carry no binding. An unknown
      // pointer type yields 0, which is never a valid id.
      if (pointee[type] == id && bindings.contains(variable)) layout.binding = bindings[variable];
    }
  }
  return layout;
}

TEST(SpirvLayout, ParameterBlocksMatchTheStructsTheyAreUploadedFrom) {
  struct Case {
    std::span<const std::uint32_t> module;
    std::string block;
    std::optional<std::uint32_t> binding;  // none for a struct nested in a block
    // The C++ side, taken with offsetof, so a reordered or resized field changes the expected
    // value without an edit to the table.
    std::map<std::string, std::uint32_t> offsets;
  };
  // Each string must spell the member as the shader does, padding included, since the lookup is by
  // name. A member added to both the shader and the struct needs a row here, or the shader's map
  // has one entry too many. A shader with several structs is listed once for each, as
  // rapid_preview is.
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
      {shader_words::tone_equalizer_blur,
       "ToneParams",
       3,
       {{"width", offsetof(ToneParams, width)},
        {"height", offsetof(ToneParams, height)},
        {"radius", offsetof(ToneParams, radius)},
        {"direction", offsetof(ToneParams, direction)},
        {"mask_contrast", offsetof(ToneParams, mask_contrast)},
        {"exposure_compensation", offsetof(ToneParams, exposure_compensation)},
        {"max_ev", offsetof(ToneParams, max_ev)},
        {"_padding", offsetof(ToneParams, _padding)},
        {"bands", offsetof(ToneParams, bands)}}},
      {shader_words::draw_layer,
       "DrawLayerParams",
       3,
       {{"width", offsetof(DrawLayerParams, width)},
        {"height", offsetof(DrawLayerParams, height)},
        {"layer_width", offsetof(DrawLayerParams, layer_width)},
        {"layer_height", offsetof(DrawLayerParams, layer_height)},
        {"transform", offsetof(DrawLayerParams, transform)},
        {"blend_mode", offsetof(DrawLayerParams, blend_mode)},
        {"_padding", offsetof(DrawLayerParams, _padding)},
        {"rect", offsetof(DrawLayerParams, rect)}}},
      {shader_words::brush_raster,
       "DrawStrokeParams",
       5,
       {{"width", offsetof(DrawStrokeParams, width)},
        {"height", offsetof(DrawStrokeParams, height)},
        {"tiles_x", offsetof(DrawStrokeParams, tiles_x)},
        {"tiles_y", offsetof(DrawStrokeParams, tiles_y)},
        {"blend_mode", offsetof(DrawStrokeParams, blend_mode)},
        {"stamp_count", offsetof(DrawStrokeParams, stamp_count)},
        {"tile_size", offsetof(DrawStrokeParams, tile_size)},
        {"active_tile_count", offsetof(DrawStrokeParams, active_tile_count)}}},
      {shader_words::brush_raster,
       "DrawStrokeStamp",
       std::nullopt,
       {{"center_radius_major", offsetof(DrawStrokeStamp, center_radius_major)},
        {"orientation_opacity", offsetof(DrawStrokeStamp, orientation_opacity)},
        {"color", offsetof(DrawStrokeStamp, color)},
        {"flags", offsetof(DrawStrokeStamp, flags)}}},
      {shader_words::contrast_equalizer_decompose,
       "ContrastParams",
       3,
       {{"width", offsetof(ContrastParams, width)},
        {"height", offsetof(ContrastParams, height)},
        {"step", offsetof(ContrastParams, step)},
        {"_padding", offsetof(ContrastParams, _padding)},
        {"edge_threshold", offsetof(ContrastParams, edge_threshold)},
        {"edge_scale", offsetof(ContrastParams, edge_scale)},
        {"luma_amount", offsetof(ContrastParams, luma_amount)},
        {"chroma_amount", offsetof(ContrastParams, chroma_amount)}}},
      {shader_words::post_process_atmosphere,
       "PostParams",
       3,
       {{"width", offsetof(PostParams, width)},
        {"height", offsetof(PostParams, height)},
        {"_padding", offsetof(PostParams, _padding)},
        {"scalars", offsetof(PostParams, scalars)},
        {"noise_a", offsetof(PostParams, noise_a)},
        {"noise_b", offsetof(PostParams, noise_b)}}},
      {shader_words::rapid_preview,
       "ZevirParams",
       2,
       {
        {"exposure_ev", offsetof(ZevirParams, exposure_ev)},
        {"contrast", offsetof(ZevirParams, contrast)},
        {"highlights", offsetof(ZevirParams, highlights)},
        {"shadows", offsetof(ZevirParams, shadows)},
        {"temperature_offset", offsetof(ZevirParams, temperature_offset)},
        {"tint", offsetof(ZevirParams, tint)},
        {"hue_degrees", offsetof(ZevirParams, hue_degrees)},
        {"saturation_adjust", offsetof(ZevirParams, saturation_adjust)},
        {"luminance_adjust", offsetof(ZevirParams, luminance_adjust)},
        {"pixel_count", offsetof(ZevirParams, pixel_count)},
        {"width", offsetof(ZevirParams, width)},
        {"height", offsetof(ZevirParams, height)},
        {"sharpening", offsetof(ZevirParams, sharpening)},
        {"sharpening_mask", offsetof(ZevirParams, sharpening_mask)},
        {"luminance_noise_reduction", offsetof(ZevirParams, luminance_noise_reduction)},
        {"color_noise_reduction", offsetof(ZevirParams, color_noise_reduction)},
        {"luminance_noise_detail", offsetof(ZevirParams, luminance_noise_detail)},
        {"luminance_noise_contrast", offsetof(ZevirParams, luminance_noise_contrast)},
        {"color_noise_detail", offsetof(ZevirParams, color_noise_detail)},
        {"color_noise_smoothness", offsetof(ZevirParams, color_noise_smoothness)},
        {"vignette", offsetof(ZevirParams, vignette)},
        {"lens_vignette", offsetof(ZevirParams, lens_vignette)},
        {"lens_vignette_midpoint", offsetof(ZevirParams, lens_vignette_midpoint)},
        {"vignette_canvas_width", offsetof(ZevirParams, vignette_canvas_width)},
        {"vignette_canvas_height", offsetof(ZevirParams, vignette_canvas_height)},
        {"vignette_midpoint", offsetof(ZevirParams, vignette_midpoint)},
        {"vignette_feather", offsetof(ZevirParams, vignette_feather)},
        {"vignette_roundness", offsetof(ZevirParams, vignette_roundness)},
        {"vignette_highlights", offsetof(ZevirParams, vignette_highlights)},
        {"vignette_style", offsetof(ZevirParams, vignette_style)},
        {"manual_lens_vignette", offsetof(ZevirParams, manual_lens_vignette)},
        {"manual_lens_vignette_midpoint", offsetof(ZevirParams, manual_lens_vignette_midpoint)},
        {"vignette_coordinates", offsetof(ZevirParams, vignette_coordinates)},
        {"grading_shadows", offsetof(ZevirParams, grading_shadows)},
        {"grading_midtones", offsetof(ZevirParams, grading_midtones)},
        {"grading_highlights", offsetof(ZevirParams, grading_highlights)},
        {"grading_balance", offsetof(ZevirParams, grading_balance)},
        {"global_advanced", offsetof(ZevirParams, global_advanced)},
        {"global_finish", offsetof(ZevirParams, global_finish)},
        {"sharpening_controls", offsetof(ZevirParams, sharpening_controls)},
        {"scene_tone", offsetof(ZevirParams, scene_tone)},
        {"hsl_mixer", offsetof(ZevirParams, hsl_mixer)},
        {"color_balance", offsetof(ZevirParams, color_balance)},
        {"color_calibration", offsetof(ZevirParams, color_calibration)},
        {"point_color", offsetof(ZevirParams, point_color)},
        {"color_harmonizer", offsetof(ZevirParams, color_harmonizer)},
        {"color_primaries", offsetof(ZevirParams, color_primaries)},
        {"capture_sharpen", offsetof(ZevirParams, capture_sharpen)},
        {"film_grain", offsetof(ZevirParams, film_grain)},
        {"film_grain_tone", offsetof(ZevirParams, film_grain_tone)},
        {"film_grain_seed", offsetof(ZevirParams, film_grain_seed)},
        {"_film_grain_padding", offsetof(ZevirParams, _film_grain_padding)},
        {"color_transfer_source_mean", offsetof(ZevirParams, color_transfer_source_mean)},
        {"color_transfer_source_std", offsetof(ZevirParams, color_transfer_source_std)},
        {"color_transfer_target_mean", offsetof(ZevirParams, color_transfer_target_mean)},
        {"color_transfer_target_std", offsetof(ZevirParams, color_transfer_target_std)},
        {"color_transfer_controls", offsetof(ZevirParams, color_transfer_controls)}}},
      {shader_words::rapid_preview,
       "ZevirCurveParams",
       3,
       {{"curves", offsetof(ZevirCurveParams, curves)},
        {"count", offsetof(ZevirCurveParams, count)},
        {"_padding0", offsetof(ZevirCurveParams, _padding0)},
        {"_padding1", offsetof(ZevirCurveParams, _padding1)},
        {"_padding2", offsetof(ZevirCurveParams, _padding2)}}},
      {shader_words::rapid_preview,
       "ZevirCurveLaneParams",
       std::nullopt,
       {{"points", offsetof(ZevirCurveLaneParams, points)},
        {"count", offsetof(ZevirCurveLaneParams, count)},
        {"channel", offsetof(ZevirCurveLaneParams, channel)},
        {"_padding", offsetof(ZevirCurveLaneParams, _padding)}}},
  };
  for (const Case& c : cases) {
    // The module is decoded again for each case, so nothing carries over between structs of the
    // same shader.
    const BlockLayout layout = read_block(c.module, c.block);
    // This check also catches a struct that is absent or renamed in the shader: its map comes back
    // empty, and no case expects an empty one. The binding check alone would not, since a nested
    // struct expects no binding either.
    EXPECT_EQ(layout.member_offsets, c.offsets) << c.block;
    EXPECT_EQ(layout.binding, c.binding) << c.block;
  }
}

}  // namespace
}  // namespace ambrisa::gpu
