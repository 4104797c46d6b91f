/*
 * Starts the semantic embedder from the model files and wraps it in a query service and then a
 * runtime, returning null at the first step that gives no embedder.
 */
#include "startup/server_semantic_runtime.hpp"

#include "ambrisa/ml/error.hpp"
#include "ambrisa/ml/semantic_query_service.hpp"

namespace corbrin {

using ambrisa::commands::SemanticRuntime;
using ambrisa::commands::semantic_runtime_over;

std::shared_ptr<SemanticRuntime> start_server_semantic_runtime(const std::filesystem::path& runtime_root,
                                                               const std::function<void(const std::string&)>& log_line,
                                                               const ambrisa::ml::Siglip2PinnedDigests& pins) {
  auto embedder =
      ambrisa::ml::start_semantic_embedder(runtime_root, ambrisa::ml::builtin_visual_embedding_profile_id(), pins);
  if (!embedder) {
    log_line("corbrin semantic runtime is unavailable: " + embedder.error());
    return nullptr;
  }
  // Success holding an empty pointer means there is no embedder but also no failure, so this exit
  // logs nothing, unlike the one above.
  if (!*embedder) return nullptr;
  auto service = std::make_shared<const ambrisa::ml::SemanticQueryService>(
      *embedder, ambrisa::ml::AiResourceBudget(ambrisa::ml::kDefaultAiCpuBudget, 0));
  return semantic_runtime_over(std::move(service));
}

}  // namespace corbrin
