#pragma once

// The OCR job runner: analyze_ocr_asset jobs are never taken by the lanes;
// the analysis pass drains them with this runner, which reads each job's
// preview with the loaded recognizer and stores the text it found (or marks
// the job "ocr:no_text").

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "ambrisa/db/jobs.hpp"
#include "ambrisa/db/pool.hpp"
#include "ambrisa/ml/ocr_engine.hpp"
#include "ambrisa/tessit/job_error.hpp"

namespace ambrisa::tessit {

// The worker's OCR recognizer with its catalog.
class OcrRuntime {
 public:
  OcrRuntime(db::Pool pool, std::shared_ptr<const ml::OcrProvider> provider)
      : pool_(std::move(pool)), provider_(std::move(provider)) {}

  const db::Pool& pool() const { return pool_; }
  const ml::OcrProvider& provider() const { return *provider_; }
  std::shared_ptr<const ml::OcrProvider> shared_provider() const { return provider_; }

 private:
  db::Pool pool_;
  std::shared_ptr<const ml::OcrProvider> provider_;
};

// The OCR pack under the runtime root, opened: null when it is not installed,
// its text when it cannot be used.
std::expected<std::shared_ptr<OcrRuntime>, std::string> start_ocr_runtime(const db::Pool& pool,
                                                                          const std::filesystem::path& runtime_root);

// The same, for a program that goes on without OCR: none, with one line
// "{program} OCR runtime is unavailable: {}" to `log_line`, when the pack is
// not installed ("the OCR model pack is not installed") or cannot be used.
std::shared_ptr<OcrRuntime> start_ocr_runtime_or_report(const db::Pool& pool, const std::filesystem::path& runtime_root,
                                                        const std::string& program,
                                                        const std::function<void(const std::string&)>& log_line);

// One claimed OCR job: recognition of its preview, then the observation (or
// the no-text mark) and the completion under the lease. The failure's text.
std::expected<void, std::string> process_ocr_job(const OcrRuntime& runtime, const db::Job& job);

// Claims OCR jobs (of the space, when given) one at a time under a 600 s
// lease until none is claimable, processes each and settles every failure:
// a canceled job is left alone, a pause is honoured, otherwise the attempt is
// recorded for a retry. The number of jobs completed, or the first error
// that ends the run.
std::expected<std::uint64_t, WorkerJobError> run_ocr_jobs(const OcrRuntime& runtime,
                                                          const std::optional<platform::Uuid>& space_id);

}  // namespace ambrisa::tessit
