// Requests per second and p99 latency of the server's /healthz and
// capabilities answers over 64 keep-alive connections, HTTP and HTTPS, next to
// nginx serving static files with the same bytes on loopback.
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "http/handlers.hpp"
#include "http_load.hpp"
#include "http/http_server.hpp"
#include "startup/runtime.hpp"
#include "http/service.hpp"
#include "startup/tls_material.hpp"

// Measures the server in the benchmark's own process against an nginx child process. A plain and a
// TLS listener share one runtime and one service, and the JSON they answer with is also written to
// files for nginx to serve. Once both sides listen, wrk loads each path over HTTP and then HTTPS,
// first on the server and then on nginx, and each pair is reported together. nginx has to exit
// before its folder is removed.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace corbrin;
using ambrisa::bench::Load;
using ambrisa::bench::free_port;

std::optional<Load> wrk(const std::string& url);

// Both ends use this value: the server state expects it and wrk sends it as the bearer token.
const std::string kToken = "bench-api-token-0123456789abcdefghijklmnop";
constexpr int kConnections = 64;
constexpr const char* kDuration = "5s";




bool write_file(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out << bytes;
  return static_cast<bool>(out);
}

// The certificate and key as PEM files for nginx.
bool write_pem(const TlsMaterial& material, const fs::path& certificate, const fs::path& key) {
  // The d2i functions move the pointer they are given past the bytes they read, so a separate
  // cursor is used and set anew for the key.
  const unsigned char* cursor = material.certificate_der.data();
  X509* x509 = d2i_X509(nullptr, &cursor, static_cast<long>(material.certificate_der.size()));
  cursor = material.private_key_der.data();
  EVP_PKEY* pkey = d2i_AutoPrivateKey(nullptr, &cursor, static_cast<long>(material.private_key_der.size()));
  FILE* c = std::fopen(certificate.c_str(), "w");
  FILE* k = std::fopen(key.c_str(), "w");
  // The && chain keeps null pointers away from the PEM writers. The key is written without a
  // cipher, so nginx can load it without a passphrase.
  const bool ok = x509 && pkey && c && k && PEM_write_X509(c, x509) == 1 &&
                  PEM_write_PrivateKey(k, pkey, nullptr, nullptr, 0, nullptr, nullptr) == 1;
  // fclose must not get a null pointer, while the two OpenSSL free functions accept one.
  if (c) std::fclose(c);
  if (k) std::fclose(k);
  X509_free(x509);
  EVP_PKEY_free(pkey);
  return ok;
}

std::optional<Load> wrk(const std::string& url) {
  return ambrisa::bench::run_wrk({.url = url, .headers = {"Authorization: Bearer " + kToken}}, "bench_server");
}

}  // namespace

int main() {
  // Half of the hardware threads, leaving the rest to the load generator: 8 give 4.
  // hardware_concurrency may return 0, which max raises to 1. nginx gets the same number of
  // workers.
  const unsigned threads = std::max(1u, std::thread::hardware_concurrency() / 2);
  auto runtime = Runtime::create(threads);
  if (!runtime) return 1;
  ServerState state;
  state.api_token = kToken;
  state.worker_token = kToken + "-worker";
  state.space = *ambrisa::platform::Uuid::parse("0f4d2c9e-6a1b-4c3d-9e8f-7a6b5c4d3e2f");
  auto service = std::make_shared<const Service>(std::vector<std::string>{"https://app.example"}, state, (*runtime)->blocking());
  auto material = generate_tls_material("localhost");
  if (!material) return 1;

  HttpServer plain((*runtime)->io(), service);
  HttpServer secure((*runtime)->io(), service);
  // Port 0 lets the system pick a free port; bind returns the one chosen, and the URLs below use
  // it.
  const auto plain_port = plain.bind({"127.0.0.1", 0, false});
  const auto secure_port = secure.bind({"127.0.0.1", 0, false});
  if (!plain_port || !secure_port || !secure.enable_tls(*material)) return 1;
  plain.start(nullptr);
  secure.start(nullptr);

  const fs::path prefix = fs::temp_directory_path() / ("bench-server-nginx-" + std::to_string(::getpid()));
  fs::create_directories(prefix / "www");
  // nginx workers may run as another user, who needs to enter this folder and read from it.
  fs::permissions(prefix, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                              fs::perms::others_exec);
  // The bodies come from the server's own JSON functions, so both sides send the same payload.
  write_file(prefix / "www/healthz", health_status_json("ok"));
  write_file(prefix / "www/capabilities", system_capabilities_json(state));
  write_pem(*material, prefix / "cert.pem", prefix / "key.pem");
  // The nginx configuration has to name its ports, so they are picked before it is written.
  const std::uint16_t nginx_http = free_port();
  const std::uint16_t nginx_https = free_port();
  const pid_t nginx = ambrisa::bench::start_nginx(
      prefix, threads,
      "  default_type application/json;\n  server {\n    listen 127.0.0.1:" + std::to_string(nginx_http) +
          ";\n    listen 127.0.0.1:" + std::to_string(nginx_https) + " ssl;\n    ssl_certificate " +
          (prefix / "cert.pem").string() + ";\n    ssl_certificate_key " + (prefix / "key.pem").string() +
          ";\n    root " + (prefix / "www").string() + ";\n  }\n");
  // Gives nginx time to open its ports before the first load run.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  std::printf("bench_server: %u server threads and %u nginx workers, %d connections, %s per run\n", threads, threads,
              kConnections, kDuration);

  struct Target {
    // The paths differ because nginx serves the files straight from its root folder, without the
    // API prefix.
    std::string figure, path, nginx_path;
  };
  const std::vector<Target> targets = {{"healthz", "/healthz", "/healthz"},
                                       {"capabilities", "/ambrisa-api/v1/system/capabilities", "/capabilities"}};
  int status = 0;
  for (const auto& target : targets) {
    for (const bool tls : {false, true}) {
      const std::string scheme = tls ? "https" : "http";
      const auto ours = wrk(scheme + "://127.0.0.1:" + std::to_string(tls ? *secure_port : *plain_port) + target.path);
      // Without a running nginx the server is still measured and reported, just with no reference.
      const auto reference = nginx > 0 ? wrk(scheme + "://127.0.0.1:" + std::to_string(tls ? nginx_https : nginx_http) +
                                             target.nginx_path)
                                       : std::nullopt;
      // A failed run of the server sets the exit code, and the other targets still run. A missing
      // reference leaves the exit code alone.
      if (!ours) {
        status = 1;
        continue;
      }
      ambrisa::bench::report_load("server", target.figure + "_" + scheme, *ours, reference);
    }
  }
  if (nginx > 0) {
    ::kill(nginx, SIGQUIT);
    // waitpid needs somewhere to put the exit status, which isn't used. The wait itself matters:
    // it reaps nginx before its files are deleted.
    int ignored;
    ::waitpid(nginx, &ignored, 0);
  }
  plain.close();
  secure.close();
  (*runtime)->shutdown();
  fs::remove_all(prefix);
  return status;
}
