#include "ambrisa/ml/semantic_query_service.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <variant>

namespace ambrisa::ml {
namespace {

bool is_space(unsigned char c) { return c == ' ' || (c >= 0x09 && c <= 0x0D); }

// One run's outcome, published once: the embedding or the error's full text.
struct Flight {
  std::mutex mutex;
  std::condition_variable published;
  std::optional<std::variant<SemanticEmbedding, std::string>> value;
  bool closed = false;

  void publish(std::optional<std::variant<SemanticEmbedding, std::string>> outcome) {
    {
      std::lock_guard lock(mutex);
      value = std::move(outcome);
      closed = true;
    }
    published.notify_all();
  }
};

struct CacheEntry {
  std::string text;
  SemanticEmbedding embedding;
};

}  // namespace

struct SemanticQueryService::Shared {
  Shared(std::shared_ptr<const SemanticEncoder> e, AiResourceBudget b, AiResourceRequest r)
      : encoder(std::move(e)), budget(std::move(b)), request(r) {}
  std::shared_ptr<const SemanticEncoder> encoder;
  AiResourceBudget budget;
  AiResourceRequest request;
  mutable std::mutex cache_mutex;
  std::deque<CacheEntry> cache;  // newest first
  std::mutex flights_mutex;
  std::unordered_map<std::string, std::shared_ptr<Flight>> flights;
};

namespace {

// The cached vector of the text, moved to the front; none when not cached.
std::optional<SemanticEmbedding> cached(SemanticQueryService::Shared& shared, const std::string& text) {
  std::lock_guard lock(shared.cache_mutex);
  for (auto it = shared.cache.begin(); it != shared.cache.end(); ++it) {
    if (it->text != text) continue;
    CacheEntry entry = std::move(*it);
    shared.cache.erase(it);
    shared.cache.push_front(std::move(entry));
    return shared.cache.front().embedding;
  }
  return std::nullopt;
}

void run_query_flight(const std::shared_ptr<SemanticQueryService::Shared>& shared, const std::string& text,
                      const std::shared_ptr<Flight>& flight) {
  std::optional<std::variant<SemanticEmbedding, std::string>> outcome;
  try {
    // Nothing cancels a run once it has started.
    const platform::CancellationToken never;
    auto permit = shared->budget.acquire(shared->request, never);
    if (!permit) {
      outcome = permit.error().message();
    } else {
      auto embedding = shared->encoder->embed_text(text);
      if (embedding) {
        embedding = check_query_embedding(std::move(*embedding), shared->encoder->profile());
      }
      if (embedding) {
        std::lock_guard lock(shared->cache_mutex);
        shared->cache.push_front({text, *embedding});
        while (shared->cache.size() > kSemanticQueryCacheEntries) shared->cache.pop_back();
      }
      outcome = embedding ? std::variant<SemanticEmbedding, std::string>(std::move(*embedding))
                          : std::variant<SemanticEmbedding, std::string>(embedding.error().message());
    }
  } catch (...) {
    outcome.reset();  // askers see a flight that ended without a result
  }
  flight->publish(std::move(outcome));
  std::lock_guard lock(shared->flights_mutex);
  const auto it = shared->flights.find(text);
  if (it != shared->flights.end() && it->second == flight) shared->flights.erase(it);
}

}  // namespace

std::expected<std::string, MlError> normalize_semantic_query(std::string_view query) {
  std::string out;
  std::size_t at = 0;
  while (at < query.size()) {
    while (at < query.size() && is_space(static_cast<unsigned char>(query[at]))) ++at;
    const std::size_t start = at;
    while (at < query.size() && !is_space(static_cast<unsigned char>(query[at]))) ++at;
    if (at > start) {
      if (!out.empty()) out.push_back(' ');
      out.append(query.substr(start, at - start));
    }
  }
  if (out.empty()) {
    return std::unexpected(
        MlError::with_detail(MlErrorKind::SemanticQueryInvalid, "query must contain non-whitespace text"));
  }
  std::size_t characters = 0;
  for (const unsigned char c : out) characters += (c & 0xC0) != 0x80 ? 1 : 0;
  if (characters > kMaxSemanticQueryCharacters) {
    return std::unexpected(MlError::with_detail(
        MlErrorKind::SemanticQueryInvalid, "query exceeds " + std::to_string(kMaxSemanticQueryCharacters) + " characters"));
  }
  return out;
}

std::expected<SemanticEmbedding, MlError> check_query_embedding(SemanticEmbedding embedding,
                                                                const SemanticProfile& profile) {
  if (embedding.model_profile_id != profile.descriptor.model_profile_id) {
    return std::unexpected(MlError::with_detail(MlErrorKind::SemanticEmbeddingInvalid,
                                                "query Profile does not match the selected semantic Profile"));
  }
  if (auto valid = validate_embedding(profile, embedding.vector); !valid) return std::unexpected(valid.error());
  return embedding;
}

SemanticQueryService::SemanticQueryService(std::shared_ptr<const SemanticEncoder> encoder, AiResourceBudget budget,
                                           AiResourceRequest request)
    : shared_(std::make_shared<Shared>(std::move(encoder), std::move(budget), request)) {}

std::expected<SemanticEmbedding, MlError> SemanticQueryService::lookup_embedding_cache(const std::string& text) const {
  std::optional<SemanticEmbedding> hit = cached(*shared_, text);
  std::shared_ptr<Flight> flight;
  bool run_here = false;
  if (!hit) {
    std::lock_guard lock(shared_->flights_mutex);
    const auto found = shared_->flights.find(text);
    if (found != shared_->flights.end()) {
      flight = found->second;
    } else {
      // A run fills the cache before it leaves the map, so one that ended
      // since the first look has left its vector there. The cache lock is
      // only ever taken inside this one, never the other way round.
      hit = cached(*shared_, text);
      if (!hit) {
        flight = std::make_shared<Flight>();
        shared_->flights.emplace(text, flight);
        run_here = true;
      }
    }
  }
  // The first asker runs the flight itself, outside both locks: the call
  // cannot be abandoned part way, so the run always finishes and fills the
  // cache, and no thread is started per query (starting one cost several
  // times the model run of a short text). Later askers wait on the flight.
  if (run_here) run_query_flight(shared_, text, flight);
  if (!hit) {
    std::unique_lock lock(flight->mutex);
    flight->published.wait(lock, [&] { return flight->closed; });
    if (!flight->value) {
      return std::unexpected(MlError::message("semantic query flight ended without a result"));
    }
    if (const auto* error = std::get_if<std::string>(&*flight->value)) return std::unexpected(MlError::message(*error));
    hit = std::get<SemanticEmbedding>(*flight->value);
  }
  return check_query_embedding(std::move(*hit), shared_->encoder->profile());
}

const SemanticEncoder& SemanticQueryService::encoder() const { return *shared_->encoder; }

std::vector<std::string> SemanticQueryService::cached_texts() const {
  std::lock_guard lock(shared_->cache_mutex);
  std::vector<std::string> out;
  for (const CacheEntry& entry : shared_->cache) out.push_back(entry.text);
  return out;
}

}  // namespace ambrisa::ml
