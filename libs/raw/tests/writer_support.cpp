/*
 * Gives the writer tests temporary directories and runs external programs for them.
 * dcmdjpeg_decode() chains the pieces: it writes the stream to a temporary directory, has the
 * Python checker decode it to a raw file, and reads that file back as samples.
 */
#include "writer_support.hpp"

#include <chrono>
#include <cstring>
#include <fstream>
#include <random>

#include "ambrisa/platform/process.hpp"
#include "support.hpp"

namespace ambrisa::raw::test {

TempDir::TempDir() {
  std::random_device rd;
  path = std::filesystem::temp_directory_path() / ("ambrisa-raw-writer-" + std::to_string(rd()) + std::to_string(rd()));
  std::filesystem::create_directories(path);
}

TempDir::~TempDir() {
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
}

void write_bytes(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

CheckRun run_program(const std::string& program, const std::vector<std::string>& args) {
  platform::ProcessRequest request;
  request.program = program;
  request.args = args;
  request.deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  auto run = platform::run_process(request);
  if (!run) return {false, run.error().message};
  // Both streams are kept on failure, so the caller can show what the program printed.
  if (run->exit_code != 0) return {false, run->stdout_bytes + run->stderr_bytes};
  return {true, run->stdout_bytes};
}

CheckRun run_checker(const std::vector<std::string>& args) {
  std::vector<std::string> all{AMBRISA_RAW_CHECKER};
  all.insert(all.end(), args.begin(), args.end());
  return run_program("/usr/bin/python3", all);
}

// On failure the result is empty and `error` holds the run's output or launch error; on success
// `error` is left as it was.
std::vector<std::uint16_t> dcmdjpeg_decode(const std::vector<std::uint8_t>& stream, std::size_t width,
                                           std::size_t height, std::size_t cpp, unsigned bits, std::string& error) {
  TempDir dir;
  write_bytes(dir.file("in.jpg"), stream);
  const auto run = run_checker({"dcmdecode", dir.file("in.jpg").string(), dir.file("out.raw").string(),
                                std::to_string(width), std::to_string(height), std::to_string(cpp),
                                std::to_string(bits)});
  if (!run.ok) {
    error = run.output;
    return {};
  }
  const auto bytes = read_file(dir.file("out.raw").string());
  std::vector<std::uint16_t> samples(bytes.size() / 2);
  // The copy takes the samples in the host's byte order, and an odd last byte is dropped.
  std::memcpy(samples.data(), bytes.data(), samples.size() * 2);
  return samples;
}

}  // namespace ambrisa::raw::test
