#pragma once

// The server's semantic runtime as the command API uses it: it encodes a text
// into an embedding and names the model profile it encodes for. The server
// brings it up from the semantic model files under its runtime root.
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "ambrisa/platform/uuid.hpp"

namespace corbrin {

struct SemanticRuntime {
  virtual ~SemanticRuntime() = default;
  virtual ambrisa::platform::Uuid model_profile_id() const = 0;
  // The text's embedding, or the runtime's readable failure.
  virtual std::expected<std::vector<float>, std::string> encode_text(std::string_view text) const = 0;
};

}  // namespace corbrin

#include "ambrisa/ml/semantic_siglip2.hpp"

namespace ambrisa::ml {
class SemanticQueryService;
}

namespace corbrin {

// The command API's runtime over the model layer's query service.
std::shared_ptr<SemanticRuntime> semantic_runtime_over(std::shared_ptr<const ambrisa::ml::SemanticQueryService> service);

// The runtime when the semantic model files are under the runtime root;
// none when they are not, and none with one line to `log_line` when they
// cannot be opened.
// `pins` are the accepted digests of the model files (the program's own by default).
std::shared_ptr<SemanticRuntime> start_server_semantic_runtime(
    const std::filesystem::path& runtime_root, const std::function<void(const std::string&)>& log_line,
    const ambrisa::ml::Siglip2PinnedDigests& pins = ambrisa::ml::siglip2_pinned_digests());

}  // namespace corbrin
