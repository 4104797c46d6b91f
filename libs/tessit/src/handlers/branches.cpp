/*
 * Builds the table that maps five catalog job kinds to the handlers that run them. Each entry
 * makes a handler context from the executor's context, runs its handler and reduces the result to
 * success or an error message. The entries all hold the same pairing flag through a shared
 * pointer, so the flag lives as long as the table does.
 */
#include "ambrisa/tessit/handlers/branches.hpp"

#include "ambrisa/tessit/branches/thumbnail_branch.hpp"

#include "ambrisa/tessit/handlers/extract_metadata.hpp"
#include "ambrisa/tessit/handlers/hash_asset.hpp"
#include "ambrisa/tessit/handlers/import_scan.hpp"
#include "ambrisa/tessit/handlers/observe_media_pairs.hpp"
#include "ambrisa/tessit/handlers/observe_sidecar.hpp"

namespace ambrisa::tessit::handlers {

namespace {

// Made anew for each job. When the executor carries no library context, one is built from the pool
// alone.
HandlerContext handler_context(const ExecutorContext& context, const std::shared_ptr<std::atomic<bool>>& pairing) {
  return HandlerContext{context.pool, context.library ? *context.library : library::LibraryContext(context.pool, {}),
                        media_engine_for(context.tools), pairing};
}

// Drops the handler's value and keeps only the message of an error, because execute_job's callers
// see nothing but a string. The kind of error is lost at this point.
template <class T>
std::expected<void, std::string> as_outcome(const std::expected<T, library::LibraryError>& result) {
  if (!result) return std::unexpected(result.error().message());
  return {};
}

}  // namespace

// Kinds not entered here make execute_job answer that this worker cannot run them, unless the
// caller adds branches of its own.
JobBranches catalog_job_branches(std::shared_ptr<std::atomic<bool>> group_raw_jpeg_pairs) {
  JobBranches branches;
  branches[db::JobKind::ImportScan] = [group_raw_jpeg_pairs](const ExecutorContext& context, const LaneSet&,
                                                             const db::Job& job,
                                                             const platform::CancellationToken& signal) {
    // The scan watches its own job during the walk; an outside signal reaches the walk too.
    std::atomic<bool> canceled{false};
    // The callback writes to a local variable, so the subscription must not outlive this call;
    // that is why it is removed before the result is returned. execute_job hands this kind a token
    // without a watch, so the scan's own check of its job is what notices a canceled row.
    const auto id = signal.subscribe([&canceled] { canceled.store(true); });
    auto result = create_scan_and_discover_files(handler_context(context, group_raw_jpeg_pairs), job, canceled);
    signal.unsubscribe(id);
    return as_outcome(result);
  };
  branches[db::JobKind::HashAsset] = [group_raw_jpeg_pairs](const ExecutorContext& context, const LaneSet&,
                                                            const db::Job& job, const platform::CancellationToken& signal) {
    // Unlike the scan, this handler takes the token itself, which under execute_job is the signal
    // of the CancelWatch. The three entries below work the same way.
    return as_outcome(run_hash_asset_job(handler_context(context, group_raw_jpeg_pairs), job, signal));
  };
  branches[db::JobKind::ExtractMetadata] = [group_raw_jpeg_pairs](const ExecutorContext& context, const LaneSet&,
                                                                  const db::Job& job,
                                                                  const platform::CancellationToken& signal) {
    return as_outcome(run_extract_metadata_job(handler_context(context, group_raw_jpeg_pairs), job, signal));
  };
  branches[db::JobKind::ObserveSidecar] = [group_raw_jpeg_pairs](const ExecutorContext& context, const LaneSet&,
                                                                 const db::Job& job,
                                                                 const platform::CancellationToken& signal) {
    return as_outcome(run_observe_sidecar_job(handler_context(context, group_raw_jpeg_pairs), job, signal));
  };
  branches[db::JobKind::ObserveMediaPairs] = [group_raw_jpeg_pairs](const ExecutorContext& context, const LaneSet&,
                                                                    const db::Job& job,
                                                                    const platform::CancellationToken& signal) {
    return as_outcome(run_observe_media_pairs_job(handler_context(context, group_raw_jpeg_pairs), job, signal));
  };
  return branches;
}

}  // namespace ambrisa::tessit::handlers
