/*
 * Turns watermark settings and an output size into a placement rectangle, for a logo image or for
 * text drawn as an SVG. Both entry points validate the settings first, then the output size, and
 * derive box, font and margin as whole percents of the shorter output edge, so portrait and
 * landscape give equal sizes. The finished box then goes to one placement helper that maps the
 * chosen position to a corner, edge or centre. Nothing is kept between calls, and refusals come
 * back as message text.
 */
#include "ambrisa/media/watermark_layout.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

#include "ambrisa/platform/utf8.hpp"
#include "ambrisa/platform/uuid.hpp"

namespace ambrisa::media {

namespace {

// Inclusive. With percents of at most 20, a derived size stays at or below 32768 * 20 / 100 =
// 6553.
constexpr std::uint32_t kOutputSideLimit = 32768;
constexpr std::uint32_t kU32Max = std::numeric_limits<std::uint32_t>::max();

// Covers tab, line breaks, DEL and the range 128 to 159, so a label cannot hold a line feed.
bool is_control(char32_t c) { return c < 32 || (c >= 127 && c <= 159); }

// 1 to 128 code points, not all white space, no control character.
bool printable_label(std::string_view text) {
  // Validity comes first, so trimming and counting work on well-formed text.
  if (!platform::is_valid_utf8(text) || platform::trim_unicode_whitespace(text).empty()) return false;
  std::size_t count = 0;
  for (std::size_t at = 0; at < text.size();) {
    auto point = platform::decode_utf8(text, at);
    if (!point || is_control(point->value)) return false;
    // Steps by the length of the code point, not by one byte: 128 three-byte characters pass
    // although they take 384 bytes.
    at += point->length;
    ++count;
  }
  // The count includes outer spaces, so 128 letters and a trailing space are refused, although the
  // layout would trim that space.
  return count >= 1 && count <= 128;
}

// Answers 0 when b reaches or passes a, where plain unsigned subtraction would wrap to a huge
// coordinate.
std::uint32_t floored_difference(std::uint64_t a, std::uint64_t b) {
  return a > b ? static_cast<std::uint32_t>(std::min<std::uint64_t>(a - b, kU32Max)) : 0;
}

std::uint32_t saturate(std::uint64_t value) { return static_cast<std::uint32_t>(std::min<std::uint64_t>(value, kU32Max)); }

// Column and row rest on the numeric order of the enumerators, row by row: value 5 gives column 2
// and row 1. Reordering the enum would move watermarks.
std::size_t column_of(ZevirWatermarkPosition position) { return static_cast<std::size_t>(position) % 3; }
std::size_t row_of(ZevirWatermarkPosition position) { return static_cast<std::size_t>(position) / 3; }

// The near edge, the middle, or the far edge less the margin, for one axis.
std::uint32_t anchor(std::size_t slot, std::uint32_t output, std::uint32_t size, std::uint32_t margin) {
  // For output 1000, size 200 and margin 20 the slots give 20, 400 and 780. The middle ignores the
  // margin, and an odd spare pixel falls on the far side.
  switch (slot) {
    case 0:
      return margin;
    case 1:
      return floored_difference(output, size) / 2;
    default:
      return floored_difference(floored_difference(output, margin), size);
  }
}

WatermarkPlacement place(ZevirWatermarkPosition position, std::uint32_t output_width, std::uint32_t output_height,
                         std::uint32_t width, std::uint32_t height, std::uint32_t margin) {
  return {anchor(column_of(position), output_width, width, margin),
          anchor(row_of(position), output_height, height, margin), width, height};
}

bool output_size_ok(std::uint32_t width, std::uint32_t height) {
  return width >= 1 && width <= kOutputSideLimit && height >= 1 && height <= kOutputSideLimit;
}

// Callers pass opacities from 0.0062 to 1, so the text is at most five characters, such as
// "0.350", and fits the buffer.
std::string three_decimals(float value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.3f", static_cast<double>(value));
  return text;
}

std::string xml_escaped(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // Bytes of multi-byte UTF-8 characters are never equal to these ASCII marks and pass unchanged.
  // One pass over the input means the ampersand of a new entity is not escaped again.
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace

std::expected<void, std::string> validate_export_watermark(const ZevirExportWatermark& watermark) {
  // The presence of a logo ID alone decides the kind. Text and logo settings then exclude each
  // other, except that white space beside a logo counts as no text.
  if (!watermark.logo_id) {
    if (!printable_label(watermark.text)) {
      return std::unexpected(std::string("Watermark text must contain 1\u2013128 printable characters"));
    }
  } else {
    const bool no_text = platform::trim_unicode_whitespace(watermark.text).empty();
    const bool id_ok = platform::Uuid::parse(*watermark.logo_id).has_value();
    // The name is optional, but a given one must meet the same label rule as watermark text.
    const bool name_ok = !watermark.logo_name || printable_label(*watermark.logo_name);
    if (!no_text || !id_ok || !name_ok) {
      return std::unexpected(std::string("A logo watermark requires a managed logo ID and no text"));
    }
  }
  // These ranges hold for both kinds. A margin of 0 is allowed; opacity and size start at 1.
  if (watermark.opacity_percent < 1 || watermark.opacity_percent > 100 || watermark.size_percent < 1 ||
      watermark.size_percent > 20 || watermark.margin_percent > 20) {
    return std::unexpected(std::string("Invalid watermark settings"));
  }
  return {};
}

// Fits the logo into a square box taken from the shorter edge, keeping its proportions. A 600x400
// logo on 4000x3000 at size 10 and margin 5 gets box 300, scale 0.5, 300x200 pixels and margin
// 150; in the last column and row it lands at 3550, 2650.
std::expected<WatermarkPlacement, std::string> logo_watermark_geometry(const ZevirExportWatermark& watermark,
                                                                       std::uint32_t output_width,
                                                                       std::uint32_t output_height,
                                                                       std::uint32_t logo_width,
                                                                       std::uint32_t logo_height) {
  if (auto valid = validate_export_watermark(watermark); !valid) return std::unexpected(valid.error());
  // Zero sides must be refused here, because the scale below divides by them.
  if (logo_width == 0 || logo_height == 0 || !watermark.logo_id) {
    return std::unexpected(std::string("Logo geometry requires a valid logo watermark and image dimensions"));
  }
  if (!output_size_ok(output_width, output_height)) {
    return std::unexpected(std::string("Invalid watermark output dimensions"));
  }
  const std::uint64_t short_edge = std::min(output_width, output_height);
  // The 64-bit edge keeps the product from wrapping, and the floor of 1 stops a tiny output from
  // giving an empty box.
  const std::uint64_t box = std::max<std::uint64_t>(short_edge * watermark.size_percent / 100, 1);
  double scale = std::min(static_cast<double>(box) / logo_width, static_cast<double>(box) / logo_height);
  // Holds the longer side to 4096 pixels even where the box is larger, as with 6553 on a 32768
  // edge.
  scale = std::min(scale, 4096.0 / std::max(logo_width, logo_height));
  // A logo is never enlarged: 50x20 in a box of 300 stays 50x20.
  scale = std::min(scale, 1.0);
  const auto scaled = [scale](std::uint32_t side) {
    const double value = std::round(side * scale);  // halves away from zero
    return value >= static_cast<double>(kU32Max) ? kU32Max : static_cast<std::uint32_t>(std::max(value, 0.0));
  };
  const std::uint32_t width = scaled(logo_width);
  const std::uint32_t height = scaled(logo_height);
  if (output_width < width || output_height < height) {
    return std::unexpected(std::string("Watermark does not fit inside output dimensions"));
  }
  const auto margin = static_cast<std::uint32_t>(short_edge * watermark.margin_percent / 100);
  return place(watermark.position, output_width, output_height, width, height, margin);
}

// Estimates the text's width, fits it between the margins and builds the SVG to that size. Six
// characters on 1920x1080 at size 5 and margin 3 give font 54, margin 32, inset 4, length 208 and
// a box of 216x75.
std::expected<TextWatermarkLayout, std::string> text_watermark_layout(const ZevirExportWatermark& watermark,
                                                                      std::uint32_t output_width,
                                                                      std::uint32_t output_height) {
  if (auto valid = validate_export_watermark(watermark); !valid) return std::unexpected(valid.error());
  if (watermark.logo_id) {
    return std::unexpected(std::string("Logo watermarks use image geometry rather than text geometry"));
  }
  if (!output_size_ok(output_width, output_height)) {
    return std::unexpected(std::string("Invalid watermark output dimensions"));
  }
  // Outer white space is neither drawn nor counted in the width.
  const std::string_view text = platform::trim_unicode_whitespace(watermark.text);
  const std::size_t characters = platform::utf8_code_point_count(text);
  if (characters == 0) return std::unexpected(std::string("Watermark text cannot be whitespace"));
  const std::uint64_t short_edge = std::min(output_width, output_height);
  if (short_edge <= 15) return std::unexpected(std::string("This export is too small for a readable watermark"));

  const auto margin = saturate(short_edge * watermark.margin_percent / 100);
  // On a 100 pixel edge 5 percent would be 5, raised to 8; on 32768, 20 percent would be 6553, cut
  // to 512.
  const std::uint32_t font = std::clamp<std::uint32_t>(saturate(short_edge * watermark.size_percent / 100), 8, 512);
  // The factor is just over one twelfth, so font 12 gives 1 and font 24 gives 2, where rounding
  // down an exact fraction could fall short. Font 8 gives 0, raised to 1. The result serves as
  // both padding and stroke width.
  const std::uint32_t inset = std::max<std::uint32_t>(static_cast<std::uint32_t>((std::uint64_t{font} * 5462) >> 16), 1);
  // No font is measured; a character is taken as 0.64 of the font size wide.
  const double estimate = std::ceil(static_cast<double>(font) * static_cast<double>(characters) * 0.64);
  const std::uint32_t estimated_width =
      estimate >= static_cast<double>(kU32Max) ? kU32Max : std::max<std::uint32_t>(static_cast<std::uint32_t>(estimate), 1);
  std::uint32_t length =
      floored_difference(floored_difference(output_width, std::uint64_t{2} * margin), std::uint64_t{2} * inset);
  // Long text is held to the room available: 128 characters at font 54 would need 4424, but get
  // 1848 on a 1920 wide output with margin 32.
  length = std::min(std::max<std::uint32_t>(length, 1), estimated_width);
  const std::uint32_t box_width = saturate(std::uint64_t{length} + 2ull * inset);
  // The extra quarter of the font leaves room under the baseline, which sits at font plus inset,
  // for descending letters.
  const std::uint32_t box_height = saturate(std::uint64_t{font} + 2ull * inset + font / 4);
  if (output_height < box_height || output_width < box_width) {
    return std::unexpected(std::string("Watermark does not fit inside output dimensions"));
  }

  const float fill_opacity = static_cast<float>(watermark.opacity_percent) / 100.0f;
  const float stroke_opacity = std::min(0.62f * fill_opacity, 0.62f);
  // The outline takes the opposite colour of the fill, so the text keeps an edge on light and dark
  // pictures.
  const bool white = watermark.color == ZevirWatermarkColor::white;
  const std::string w = std::to_string(box_width), h = std::to_string(box_height);
  const std::string i = std::to_string(inset), f = std::to_string(font);
  // The view box equals the pixel size, so one unit is one pixel. textLength makes the renderer
  // stretch or squeeze glyphs to the computed length whatever font it finds, and paint-order puts
  // the outline beneath the fill. Only the label is free text, hence its escaping.
  std::string svg = "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + w + "\" height=\"" + h +
                    "\" viewBox=\"0 0 " + w + " " + h + "\"><text x=\"" + i + "\" y=\"" +
                    std::to_string(std::uint64_t{font} + inset) + "\" textLength=\"" + std::to_string(length) +
                    "\" lengthAdjust=\"spacingAndGlyphs\" font-family=\"Arial, sans-serif\" font-size=\"" + f +
                    "\" font-weight=\"600\" fill=\"" + (white ? "#FFFFFF" : "#000000") + "\" fill-opacity=\"" +
                    three_decimals(fill_opacity) + "\" stroke=\"" + (white ? "#000000" : "#FFFFFF") +
                    "\" stroke-opacity=\"" + three_decimals(stroke_opacity) + "\" stroke-width=\"" + i +
                    "\" stroke-linejoin=\"round\" paint-order=\"stroke\">" + xml_escaped(text) + "</text></svg>";
  return TextWatermarkLayout{std::move(svg),
                             place(watermark.position, output_width, output_height, box_width, box_height, margin)};
}

}  // namespace ambrisa::media
