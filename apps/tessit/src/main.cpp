// tessit: the worker. Claims jobs from the catalog (or a server) and runs them.
#include "ambrisa/tessit/branches/curation_branch.hpp"
#include "ambrisa/tessit/branches/pet_branch.hpp"
#include "ambrisa/tessit/branches/video_moment_branch.hpp"
#include "ambrisa/tessit/branches/semantic_branch.hpp"
#include "ambrisa/tessit/branches/thumbnail_branch.hpp"
#include "ambrisa/tessit/entry.hpp"
#include "ambrisa/tessit/handlers/branches.hpp"
#include "ambrisa/tessit/local_startup.hpp"
#include "ambrisa/tessit/remote/remote_worker.hpp"

#include <cstdio>

namespace {

void log_line(const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); }

}  // namespace

int main(int argc, char** argv) {
  using namespace ambrisa::tessit;
  WorkerPrograms programs{
      .start_local = [](WorkerMode mode, const WorkerHostContract& contract, const EnvReader& env) {
        // The job kinds this worker runs; the others are refused with their kind named.
        JobBranches branches = handlers::catalog_job_branches();
        branches[ambrisa::db::JobKind::GenerateThumbnail] = thumbnail_branch();
        branches[ambrisa::db::JobKind::AnalyzeCurationAsset] = curation_branch();
        branches[ambrisa::db::JobKind::AnalyzeSemanticAsset] = semantic_branch();
        branches[ambrisa::db::JobKind::AnalyzePetAsset] = pet_branch();
        branches[ambrisa::db::JobKind::AnalyzeVideoMomentAsset] = video_moment_branch();
        return start_local_worker(mode, contract, env, std::move(branches), &log_line);
      },
      .run_remote_worker =
          []() {
            // The model runtimes the worker's runtime root holds, under the built-in pack digests.
            remote::RemoteWorkerHooks hooks;
            hooks.load_runtimes = remote::model_runtimes();
            return remote::run_remote_worker(hooks);
          },
      .env = process_env(),
      .log_line = &log_line,
  };
  return worker_main(argc, argv, programs);
}
