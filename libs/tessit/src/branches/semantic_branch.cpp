/*
 * Turns an asset's cached preview image into a normalized embedding and stores it in the catalog
 * under the runtime's profile. The branch finds the thumbnail folder and calls the indexing
 * function, which checks the job, waits for a budget permit, runs the encoder and writes the
 * vector. The branch finishes the job only after that has succeeded, and a failure on the way is
 * returned as text. The video moment branch uses the same runtime, so its inferences draw on the
 * same budget.
 */
#include "ambrisa/tessit/branches/semantic_branch.hpp"

#include <exception>
#include <fstream>
#include <future>
#include <iterator>

#include "ambrisa/json/json.hpp"

#include "ambrisa/db/catalog/semantic_embeddings.hpp"
#include "ambrisa/ml/semantic_contract.hpp"
#include "ambrisa/tessit/branches/preview_files.hpp"

namespace ambrisa::tessit {
namespace {

namespace fs = std::filesystem;

// The payload of an analyze_semantic_asset job; other keys are the queue's.
struct SemanticEmbeddingJobPayload {
  platform::Uuid asset_id;
  std::string source_blob;
  std::string preview_path;
};
const auto& describe(json::Tag<SemanticEmbeddingJobPayload>) {
  static const auto d = json::record<SemanticEmbeddingJobPayload>(
      "SemanticEmbeddingJobPayload", json::lenient, json::field("assetId", &SemanticEmbeddingJobPayload::asset_id),
      json::field("sourceBlob", &SemanticEmbeddingJobPayload::source_blob),
      json::field("previewPath", &SemanticEmbeddingJobPayload::preview_path));
  return d;
}

ml::MlError cancelled() { return ml::MlError::fixed(ml::MlErrorKind::ResourceCancelled); }

}  // namespace

SemanticRuntime::SemanticRuntime(std::shared_ptr<const ml::SemanticEncoder> encoder, ml::AiResourceBudget budget,
                                 ml::AiResourceRequest request)
    : encoder_(std::move(encoder)), budget_(std::move(budget)), request_(request) {}

// Blocks while the whole file is read and encoded, which is why the branches call it through
// std::async. A file that cannot be opened is an error value, not an exception.
std::expected<std::vector<float>, ml::MlError> SemanticRuntime::embed_image_file(const fs::path& path) const {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(ml::MlError::message("failed to decode image: " + path.string() + " cannot be opened"));
  // The extra parentheses around the first iterator keep this from being parsed as a function
  // declaration.
  const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto embedding = encoder_->embed_image_bytes(bytes);
  if (!embedding) return std::unexpected(embedding.error());
  return std::move(embedding->vector);
}

std::expected<void, AnalysisError> index_semantic_asset(const SemanticRuntime& runtime, const db::Job& job,
                                                        const db::Pool& pool, const fs::path& thumbnail_root,
                                                        const platform::CancellationToken& signal) {
  // A job of another kind, or one that is not running, is refused before its payload is parsed.
  if (job.kind != db::JobKind::AnalyzeSemanticAsset || job.state != db::JobState::Running) {
    return std::unexpected(ml::MlError::fixed(ml::MlErrorKind::SemanticJobRequired));
  }
  auto payload = json::read_text<SemanticEmbeddingJobPayload>(job.payload.text);
  if (!payload) return std::unexpected(ml::MlError::json(payload.error()));
  const fs::path preview = payload->preview_path;
  // The path comes from the payload, so it must resolve to a file under the thumbnail root before
  // it is opened.
  if (!is_thumbnail_cache_file(preview, thumbnail_root)) {
    return std::unexpected(ml::MlError::preview_missing(preview));
  }

  // The permit lives until the function returns, so it also spans the normalization and the
  // catalog write.
  auto permit = runtime.budget().acquire(runtime.request(), signal);
  if (!permit) return std::unexpected(permit.error());
  // The job may have been cancelled while it waited for the permit.
  if (signal.is_cancelled()) return std::unexpected(cancelled());

  // The inference runs on a thread of its own; the lane waits for it.
  auto task = std::async(std::launch::async, [&runtime, preview]() { return runtime.embed_image_file(preview); });
  std::expected<std::vector<float>, ml::MlError> raw = std::unexpected(ml::MlError::message(""));
  try {
    // get() waits for the thread and rethrows what it threw. Because of that wait, the thread can
    // hold the runtime by reference.
    raw = task.get();
  } catch (const std::exception& error) {
    return std::unexpected(ml::MlError::message(std::string("semantic image task failed: ") + error.what()));
  }
  if (!raw) return std::unexpected(raw.error());
  // The inference does not see the signal, so a cancelled job still waits for it to end, but
  // stores nothing.
  if (signal.is_cancelled()) return std::unexpected(cancelled());

  auto normalized = ml::normalize_embedding(runtime.profile(), *raw);
  if (!normalized) return std::unexpected(normalized.error());
  raw->clear();

  auto conn = pool.acquire();
  if (!conn) return std::unexpected(conn.error());
  auto stored = db::catalog::store_semantic_embedding(**conn, payload->asset_id, job.space_id, runtime.profile_id(),
                                                      payload->source_blob, *normalized);
  if (!stored) return std::unexpected(stored.error());
  return {};
}

JobBranch semantic_branch() {
  return [](const ExecutorContext& context, const LaneSet& lanes, const db::Job& job,
            const platform::CancellationToken& signal) -> std::expected<void, std::string> {
    if (!lanes.runtimes.semantic) {
      return std::unexpected(std::string("local semantic search runtime is not configured for the worker"));
    }
    // Without a library this stays empty and the folder passed below is the relative path
    // "thumbnails".
    fs::path cache_root;
    if (context.library) {
      auto root = context.library->thumbnail_cache_root();
      if (!root) return std::unexpected(root.error().message());
      cache_root = *root;
    }
    auto indexed = index_semantic_asset(*lanes.runtimes.semantic, job, context.pool, cache_root / "thumbnails", signal);
    if (!indexed) return std::unexpected(indexed.error().message());
    auto conn = context.pool.acquire();
    if (!conn) return std::unexpected(conn.error().message());
    auto finished = db::finish_job(**conn, job);
    if (!finished) return std::unexpected(finished.error().message());
    // The embedding is already stored at this point; a lost lease only keeps this run from
    // reporting success.
    if (!*finished) return std::unexpected(std::string("semantic job lease was lost before completion"));
    return {};
  };
}

}  // namespace ambrisa::tessit
