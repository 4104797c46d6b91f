// `tessit --remote-watch` for the remote worker process test: the worker
// entry, configuration, registration, runtime loader and claim loop of the
// tessit program, except that the semantic pack and face weight digests it
// accepts are those of the files under AMBRISA_RUNTIME_ROOT (the stand-in
// packs the test wrote) instead of the built-in ones, which no stand-in
// matches.
#include <cstdio>

#include "ambrisa/ml/semantic_siglip2.hpp"
#include "ambrisa/tessit/entry.hpp"
#include "ambrisa/tessit/remote/remote_worker.hpp"
#include "support/face_standins.hpp"
#include "support/semantic_standins.hpp"

namespace {

void log_line(const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); }

}  // namespace

int main(int argc, char** argv) {
  using namespace ambrisa::tessit;
  WorkerPrograms programs{
      .start_local = [](WorkerMode, const WorkerHostContract&,
                        const EnvReader&) -> std::expected<LocalWorker, WorkerError> {
        return std::unexpected(WorkerError::ml_runtime("this test program runs only --remote-watch"));
      },
      .run_remote_worker =
          []() {
            ambrisa::ml::Siglip2PinnedDigests pins;
            ambrisa::ml::FaceModelPins face_pins = ambrisa::ml::buffalo_model_pins();
            if (auto root = process_env()("AMBRISA_RUNTIME_ROOT")) {
              face_pins = ambrisa::ml::testing::face_pins_of(*root);
              const auto paths = ambrisa::ml::siglip2_runtime_paths(*root);
              pins = {ambrisa::ml::testing::file_sha256(paths.text_model),
                      ambrisa::ml::testing::file_sha256(paths.image_model),
                      ambrisa::ml::testing::file_sha256(paths.tokenizer)};
            }
            remote::RemoteWorkerHooks hooks;
            hooks.load_runtimes =
                remote::model_runtimes(pins, ambrisa::ml::shipped_pet_model_pins(), std::move(face_pins));
            return remote::run_remote_worker(hooks);
          },
      .env = process_env(),
      .log_line = &log_line,
  };
  return worker_main(argc, argv, programs);
}
