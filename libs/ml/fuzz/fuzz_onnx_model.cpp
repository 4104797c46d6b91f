// libFuzzer target of the ONNX model codec: any bytes either decode or are
// refused with a message, and a decoded model encodes to bytes that decode
// and encode back to themselves.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "ambrisa/ml/onnx_model.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto model = ambrisa::ml::parse_onnx_model(bytes);
  if (!model) {
    if (model.error().empty()) std::abort();
    return 0;
  }
  auto encoded = ambrisa::ml::encode_onnx_model(*model);
  if (!encoded) std::abort();
  auto again = ambrisa::ml::parse_onnx_model(*encoded);
  if (!again) std::abort();
  auto stable = ambrisa::ml::encode_onnx_model(*again);
  if (!stable || *stable != *encoded) std::abort();
  return 0;
}
