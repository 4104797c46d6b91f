/*
 * Holds the steps around a YuNet run that need no session: checking the arguments, building the
 * padded input tensor, naming the outputs, decoding them into faces, and joining the results of
 * two passes. Input and decoding must agree on the padded size, so both take it from
 * yunet_padded_side. Decoded positions start in padded pixels and leave as fractions of the
 * unpadded picture, which lets results from differently sized copies be merged directly.
 */
#include <algorithm>
#include <cmath>
#include <limits>

#include "ambrisa/ml/yunet.hpp"

namespace ambrisa::ml {
namespace {

// A NaN passes through both comparisons unchanged; the decoder relies on this to drop such scores
// and boxes.
float clamp_to(float v, float high) { return std::min(std::max(v, 0.0F), high); }

std::uint32_t round_at_least_one(float v) {
  const float r = std::round(v);
  // Written as a negated comparison so that NaN ends here too, along with 0 and negative values;
  // 0.3 rounds to 0 and becomes 1.
  if (!(r > 1.0F)) return 1;
  // As a float this limit is 2^32, so anything that would not fit the cast below is caught here.
  if (r >= 4294967295.0F) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(r);
}

}  // namespace

std::uint32_t yunet_padded_side(std::uint32_t side) {
  // Rounds up to the next multiple, which works only while kYuNetPadding is a power of two. With a
  // padding of 32, a side of 33 becomes 64 and a side of 32 stays 32.
  return ((side - 1) & ~(kYuNetPadding - 1)) + kYuNetPadding;
}

bool yunet_arguments_valid(std::uint32_t width, std::uint32_t height, float score_threshold,
                           float overlap_threshold) {
  // Both ends of the range are allowed, while NaN and infinity are refused.
  auto unit = [](float v) { return std::isfinite(v) && v >= 0.0F && v <= 1.0F; };
  return width != 0 && height != 0 && unit(score_threshold) && unit(overlap_threshold);
}

YuNetInput yunet_input_tensor(const RgbImage& image) {
  YuNetInput input;
  input.padded_width = yunet_padded_side(image.width);
  input.padded_height = yunet_padded_side(image.height);
  const std::size_t plane = std::size_t{input.padded_width} * input.padded_height;
  input.values.assign(3 * plane, 0.0F);
  // The picture sits at the top left and the zero padding lies to its right and below, so pixel
  // coordinates need no shift when decoding. Values stay in 0 to 255, without scaling.
  for (std::uint32_t y = 0; y < image.height; ++y) {
    for (std::uint32_t x = 0; x < image.width; ++x) {
      const std::size_t at = static_cast<std::size_t>(y) * input.padded_width + x;
      // Blue, green, red: the planes run opposite to the picture's channels.
      for (unsigned c = 0; c < 3; ++c) input.values[c * plane + at] = static_cast<float>(image.at(x, y, 2 - c));
    }
  }
  return input;
}

std::array<std::string, 4> yunet_output_names(std::uint32_t stride) {
  const std::string s = std::to_string(stride);
  return {"cls_" + s, "obj_" + s, "bbox_" + s, "kps_" + s};
}

std::expected<std::vector<FaceDetection>, std::string> decode_yunet_outputs(
    const std::array<YuNetStrideOutputs, 3>& outputs, float score_threshold, std::uint32_t width,
    std::uint32_t height) {
  const std::uint32_t padded_w = yunet_padded_side(width);
  const std::uint32_t padded_h = yunet_padded_side(height);
  const auto wp = static_cast<float>(padded_w);
  const auto hp = static_cast<float>(padded_h);
  const auto w = static_cast<float>(width);
  const auto h = static_cast<float>(height);
  // Divides by the real side, not the padded one, so a point inside the padding ends up at 1.
  auto fx = [&](float x) { return clamp_to(x / w, 1.0F); };
  auto fy = [&](float y) { return clamp_to(y / h, 1.0F); };

  std::vector<FaceDetection> found;
  for (std::size_t level = 0; level < kYuNetStrides.size(); ++level) {
    const std::uint32_t s = kYuNetStrides[level];
    const auto sf = static_cast<float>(s);
    // The grid covers the padded picture: 320x320 at stride 8 has 40 columns and 1600 anchors.
    const std::size_t columns = padded_w / s;
    const std::size_t anchors = columns * (padded_h / s);
    const auto& out = outputs[level];
    const auto names = yunet_output_names(s);
    // Pairs of the size present and the size needed, in the same order as the names. The loops
    // below index without checks, so a short output must be refused here; a longer one is
    // accepted.
    const std::array<std::pair<std::size_t, std::size_t>, 4> sizes{
        {{out.cls.size(), anchors}, {out.obj.size(), anchors}, {out.bbox.size(), 4 * anchors},
         {out.kps.size(), 10 * anchors}}};
    for (std::size_t k = 0; k < sizes.size(); ++k) {
      if (sizes[k].first < sizes[k].second) {
        return std::unexpected("YuNet output " + names[k] + " holds fewer values than its grid needs");
      }
    }
    for (std::size_t i = 0; i < anchors; ++i) {
      // The geometric mean of class score and objectness: 0.9 and 0.4 give 0.6. Clamping first
      // keeps negative values out of the root.
      const float score = std::sqrt(clamp_to(out.cls[i], 1.0F) * clamp_to(out.obj[i], 1.0F));
      // A score that is not a number is never a face.
      if (!(score >= score_threshold)) continue;
      const auto column = static_cast<float>(i % columns);
      const auto row = static_cast<float>(i / columns);
      const float* b = &out.bbox[4 * i];
      // The centre is an offset from the anchor's cell, counted in cells, and the sizes are
      // logarithms. At stride 8, column 5 with an offset of 0.5 has its centre at 44; a b[2] of 0
      // means a width of 8, so the box runs from 40 to 48.
      const float cx = (b[0] + column) * sf;
      const float cy = (b[1] + row) * sf;
      const float bw = std::exp(b[2]) * sf;
      const float bh = std::exp(b[3]) * sf;
      // Right and bottom are measured from the clamped left and top, so a box
      // cut at the left or top edge keeps its full width or height.
      const float left = clamp_to(cx - bw / 2, wp);
      const float top = clamp_to(cy - bh / 2, hp);
      const float right = std::min(wp, left + bw);
      const float bottom = std::min(hp, top + bh);
      // Drops boxes that begin at or beyond the far edge of the padded picture, and boxes whose
      // left or top is NaN.
      if (!(left < right) || !(top < bottom)) continue;

      // Keypoints in the model's own order: eyes, nose tip, mouth corners.
      std::array<float, 10> points{};
      const float* p = &out.kps[10 * i];
      for (std::size_t k = 0; k < 5; ++k) {
        points[2 * k] = fx(clamp_to((p[2 * k] + column) * sf, wp));
        points[2 * k + 1] = fy(clamp_to((p[2 * k + 1] + row) * sf, hp));
      }
      found.push_back(FaceDetection{points, fx(left), fy(top), fx(right), fy(bottom), score});
    }
  }
  return found;
}

YuNetSize yunet_second_pass_size(std::uint32_t width, std::uint32_t height) {
  // Scales the longer side to kYuNetSecondPassSide and keeps the proportions. Both inputs must not
  // be 0 together; a very thin side still gets at least one pixel.
  const float scale = static_cast<float>(kYuNetSecondPassSide) / static_cast<float>(std::max(width, height));
  return {round_at_least_one(static_cast<float>(width) * scale), round_at_least_one(static_cast<float>(height) * scale)};
}

std::vector<FaceDetection> merge_yunet_passes(std::vector<FaceDetection> first, std::vector<FaceDetection> second,
                                              float overlap_threshold) {
  first.insert(first.end(), second.begin(), second.end());
  // The largest possible limit means the merged list is not cut to a count, only thinned by
  // overlap.
  return suppress_face_detections(std::move(first), overlap_threshold, std::numeric_limits<std::size_t>::max());
}

}  // namespace ambrisa::ml
