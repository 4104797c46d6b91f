#pragma once

// The DirectML-compatible copy of the LaMa inpainting graph. DirectML cannot
// run LaMa's rank-5 Fourier matrix products, so each one is rewritten into a
// rank-3 product between two reshapes; the CPU runs the shipped graph as it
// is. The copy is derived once from the pinned source graph, checked against
// a second pin (the rewrite is deterministic, so the same source always gives
// the same bytes) and published under its final name through a temporary
// file. An existing copy is never rebuilt: it is accepted when its digest is
// the pinned one and refused otherwise.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "ambrisa/ml/onnx_model.hpp"

namespace ambrisa::ml {

inline constexpr std::size_t kLamaFourierMatMulCount = 144;
inline constexpr std::string_view kLamaDirectMlProducerName = "Ambrisa LaMa DirectML graph adapter";
inline constexpr std::string_view kLamaDirectMlProducerVersion = "rank5-matmul-flatten-v1";

// Rewrites the decoded LaMa model in place. Every MatMul whose name contains
// "/rttn/" and ends with "/MatMul_2" to "/MatMul_5" becomes Shape, Gather of
// the three leading dimensions, ReduceProd, Unsqueeze, Gather of the two
// matrix dimensions, Concat, Reshape to rank 3, MatMul, Reshape back to the
// input's shape (the Fourier matrices are square, so the product keeps it).
// Fails, leaving the model unchanged, with "LaMa ONNX model is missing its
// graph", "LaMa MatMul node '{name}' has an unexpected input/output count" or
// "LaMa graph patch expected 144 Fourier MatMul nodes, found {n}".
std::expected<void, std::string> adapt_lama_graph_for_directml(OnnxMessage& model);

// The two digests the preparation is pinned to, each 64 lower-case
// hexadecimal characters.
struct LamaDirectMlPins {
  std::string source_sha256;  // the shipped model.onnx
  std::string output_sha256;  // the adapted model_directml.onnx
};

// Returns the digest of the adapted graph now at `destination`, or the
// failure's text; a failure leaves the destination as it was. Blocking.
std::expected<std::string, std::string> prepare_lama_directml_model(const std::filesystem::path& source,
                                                                    const std::filesystem::path& destination,
                                                                    const LamaDirectMlPins& pins);

// `destination` with its extension replaced by a random UUID and ".tmp"
// (model_directml.onnx -> model_directml.<uuid>.tmp).
std::filesystem::path lama_directml_temporary_path(const std::filesystem::path& destination);

}  // namespace ambrisa::ml
