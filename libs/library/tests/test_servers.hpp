#pragma once

#include <sys/types.h>

#include <atomic>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ambrisa/library/errors.hpp"

namespace ambrisa::library::testing {

// The value, or the error's message behind "error: ".
template <typename T>
std::string shown(const std::expected<T, ProviderError>& result) {
  if (!result) return "error: " + result.error().message();
  if constexpr (std::is_same_v<T, bool>) {
    return *result ? "true" : "false";
  } else {
    return *result;
  }
}

// A fresh folder below the system's temporary folder, removed afterwards.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// A port on 127.0.0.1 that was free a moment ago.
int free_port();

// A child process started with an argv (no shell) in its own process group;
// killed and reaped on destruction.
class Child {
 public:
  explicit Child(const std::vector<std::string>& argv);
  ~Child();
  // Waits for the child to end; its exit status.
  int wait();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

 private:
  pid_t pid_ = -1;
};

// Waits until something accepts connections on 127.0.0.1:port.
bool wait_for_port(int port, std::chrono::milliseconds limit = std::chrono::seconds(20));

void write_file(const std::filesystem::path& path, std::string_view bytes);
std::string sha256_hex(std::string_view bytes);
// Deterministic bytes of the given length.
std::string pattern_bytes(std::size_t size, unsigned seed);

// Runs /usr/bin/python3 with a script and arguments; yields its exit code and captured stdout.
struct ProcessOutput {
  int status = -1;
  std::string out;
};
ProcessOutput run_python(const std::string& script, const std::vector<std::string>& args);

// s3rver on a free loopback port with one bucket; objects are put with botocore.
class S3Server {
 public:
  explicit S3Server(std::string bucket = "photos");
  std::string endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }
  const std::string& bucket() const { return bucket_; }
  static constexpr const char* kAccessKey = "S3RVER";
  static constexpr const char* kSecretKey = "S3RVER";
  // Puts the file's bytes under the key.
  void put(const std::string& key, const std::filesystem::path& file) const;
  void put_bytes(const std::string& key, std::string_view bytes) const;

 private:
  TempDir data_;
  std::string bucket_;
  int port_;
  std::unique_ptr<Child> child_;
};

// rclone's WebDAV server over a folder, with Basic authentication.
class WebDavServer {
 public:
  WebDavServer();
  std::string endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }
  const std::filesystem::path& folder() const { return dir_.path(); }
  static constexpr const char* kUser = "alice";
  static constexpr const char* kPassword = "wonderland";

 private:
  TempDir dir_;
  int port_;
  std::unique_ptr<Child> child_;
};

// A tiny HTTP server on loopback: each connection gets the next canned answer
// (the last one repeats). An empty answer means: accept and never reply.
class FakeHttpServer {
 public:
  explicit FakeHttpServer(std::vector<std::string> answers);
  ~FakeHttpServer();
  std::string endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int connections() const { return connections_.load(); }
  // The request heads received so far, in order.
  std::vector<std::string> requests() const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> requests_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::vector<std::string> answers_;
  std::atomic<int> connections_{0};
  std::atomic<bool> stop_{false};
  std::vector<int> held_;
  std::thread thread_;
};

}  // namespace ambrisa::library::testing
