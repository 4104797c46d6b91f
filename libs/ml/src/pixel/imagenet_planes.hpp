#pragma once

#include <vector>

#include "ambrisa/ml/decoded_image.hpp"

namespace ambrisa::ml {

// The picture as three planes (red, then green, then blue, row by row), each
// value (v/255 - mean)/deviation with the ImageNet means 0.485, 0.456, 0.406
// and deviations 0.229, 0.224, 0.225.
std::vector<float> imagenet_planes(const RgbImage& image);

}  // namespace ambrisa::ml
