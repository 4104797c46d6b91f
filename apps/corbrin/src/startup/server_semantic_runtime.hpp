#pragma once

// The server's semantic runtime, brought up from the semantic model files
// under its runtime root.
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "ambrisa/commands/semantic_runtime.hpp"
#include "ambrisa/ml/semantic_siglip2.hpp"

namespace corbrin {

// The runtime when the semantic model files are under the runtime root;
// none when they are not, and none with one line to `log_line` when they
// cannot be opened.
// `pins` are the accepted digests of the model files (the program's own by default).
std::shared_ptr<ambrisa::commands::SemanticRuntime> start_server_semantic_runtime(
    const std::filesystem::path& runtime_root, const std::function<void(const std::string&)>& log_line,
    const ambrisa::ml::Siglip2PinnedDigests& pins = ambrisa::ml::siglip2_pinned_digests());

}  // namespace corbrin
