#include "ambrisa/commands/semantic_runtime.hpp"

#include "ambrisa/ml/error.hpp"
#include "ambrisa/ml/semantic_query_service.hpp"

namespace ambrisa::commands {
namespace {

// The model layer's query service as the command API's runtime: one model
// run per distinct query text, the 32 newest vectors cached.
class QueryServiceRuntime final : public SemanticRuntime {
 public:
  explicit QueryServiceRuntime(std::shared_ptr<const ambrisa::ml::SemanticQueryService> service)
      : service_(std::move(service)) {}

  ambrisa::platform::Uuid model_profile_id() const override {
    return service_->encoder().profile().descriptor.model_profile_id;
  }

  std::expected<std::vector<float>, std::string> encode_text(std::string_view text) const override {
    auto embedding = service_->lookup_embedding_cache(std::string(text));
    if (!embedding) return std::unexpected(embedding.error().message());
    return std::move(embedding->vector);
  }

 private:
  std::shared_ptr<const ambrisa::ml::SemanticQueryService> service_;
};

}  // namespace

std::shared_ptr<SemanticRuntime> semantic_runtime_over(std::shared_ptr<const ambrisa::ml::SemanticQueryService> service) {
  return std::make_shared<QueryServiceRuntime>(std::move(service));
}

}  // namespace ambrisa::commands
