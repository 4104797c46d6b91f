// Installation throughput of a model pack whose one large file (128 MiB) comes
// from a local pack server: download to the partial file, size and SHA-256
// check, publication. The reference is curl writing the same file from the
// same server in the same run (curl does no digest, so the ratio includes our
// verification). Best of three runs each. Then the portrait matting figures.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "ambrisa/ml/model_installer.hpp"
#include "ambrisa/platform/sha256.hpp"
#include "ambrisa/platform/uuid.hpp"
#include "support/pack_server.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// curl with an argv, no shell; the wall time of the whole run, or a negative value on failure.
double run_curl(const std::string& url, const fs::path& out) {
  const auto start = Clock::now();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::execl("/usr/bin/curl", "curl", "-s", "-f", "-o", out.c_str(), url.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  return seconds_since(start);
}

}  // namespace

bool bench_portrait_matting(const std::filesystem::path& dir);
bool bench_rawnind(const std::filesystem::path& dir);
bool bench_realplksr(const std::filesystem::path& dir);
bool bench_sam(const std::filesystem::path& dir);
bool bench_sd15(const std::filesystem::path& dir);

int main() {
  using namespace ambrisa;
  constexpr std::size_t kSize = 128u << 20;
  std::string bytes(kSize, '\0');
  for (std::size_t i = 0; i < kSize; ++i) bytes[i] = static_cast<char>((i * 2654435761u) >> 24);
  const fs::path root = fs::temp_directory_path() / ("ambrisa-bench-models-" + platform::Uuid::random_v4().to_string());
  fs::create_directories(root);

  ml::testing::PackServer server;
  ml::ModelPackPins pins = ml::shipped_model_pack_pins();
  for (ml::ModelArtifact& artifact : pins.artifacts) {
    if (artifact.pack != ml::ModelPack::Pets) continue;
    const std::string body = artifact.relative_path.find("detection") != std::string::npos ? bytes : "small";
    artifact.size = body.size();
    artifact.sha256 = platform::sha256_hex(body);
    artifact.source_url = server.url("/" + artifact.relative_path);
    server.serve("/" + artifact.relative_path, ml::testing::ServedFile(body));
  }
  const std::string large_url = server.url("/models/pet-recognition-v1/detection/model.onnx");
  auto catalogue = ml::ModelPackCatalogue::from_pins(pins);
  if (!catalogue) {
    std::fprintf(stderr, "bench models: %s\n", catalogue.error().c_str());
    return 1;
  }
  const auto shared = std::make_shared<const ml::ModelPackCatalogue>(std::move(*catalogue));

  double ours = 1e9;
  double reference = 1e9;
  for (int run = 0; run < 3; ++run) {
    fs::remove_all(root / "models");
    const ml::ModelManager manager{root, shared, std::make_shared<ml::VerifiedModelFiles>(), {}};
    const ml::PauseSignal pause{false};
    const auto start = Clock::now();
    auto status = ml::install_pack(manager, pause, ml::ModelPack::Pets);
    const double took = seconds_since(start);
    if (!status || !status->installed) {
      std::fprintf(stderr, "bench models: installation failed: %s\n",
                   status ? "not installed" : status.error().message().c_str());
      return 1;
    }
    ours = std::min(ours, took);
    const double curl = run_curl(large_url, root / "curl.out");
    if (curl < 0) {
      std::fprintf(stderr, "bench models: curl failed\n");
      return 1;
    }
    reference = std::min(reference, curl);
  }
  const double mib = static_cast<double>(kSize) / (1 << 20);
  std::printf("BENCH models.install_throughput %.1f MiB/s\n", mib / ours);
  std::printf("BENCH models.install_throughput_ratio %.3f x\n", reference / ours);
  std::printf("BENCH models.curl_throughput %.1f MiB/s\n", mib / reference);
  const bool matting = bench_portrait_matting(root);
  const bool rawnind = bench_rawnind(root);
  const bool realplksr = bench_realplksr(root);
  const bool sam = bench_sam(root);
  const bool sd15 = bench_sd15(root);
  std::error_code ignored;
  fs::remove_all(root, ignored);
  return matting && rawnind && realplksr && sam && sd15 ? 0 : 1;
}
