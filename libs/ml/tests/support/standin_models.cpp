#include "support/standin_models.hpp"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <system_error>

#include "ambrisa/ml/onnx_runtime.hpp"
#include "ambrisa/platform/process.hpp"

namespace ambrisa::ml::testing {

std::filesystem::path onnx_runtime_library() { return AMBRISA_ONNXRUNTIME_LIBRARY; }

std::expected<void, MlError> load_test_onnx_runtime() {
  return resolve_onnx_execution_provider(onnx_runtime_library());
}

std::expected<std::filesystem::path, std::string> install_runtime_library(const std::filesystem::path& runtime_root,
                                                                          std::string_view folder) {
  const std::filesystem::path target = runtime_root / folder / kOnnxRuntimeLibraryName;
  std::error_code ec;
  std::filesystem::create_directories(target.parent_path(), ec);
  if (ec) return std::unexpected("cannot create " + target.parent_path().string() + ": " + ec.message());
  // create_symlink fails if the name is taken, so an earlier link goes first; remove takes away
  // the link and not the library it points to. The next call overwrites this error code.
  std::filesystem::remove(target, ec);
  std::filesystem::create_symlink(onnx_runtime_library(), target, ec);
  if (ec) return std::unexpected("cannot link " + target.string() + ": " + ec.message());
  return target;
}

std::filesystem::path standin_scripts_dir() { return AMBRISA_ML_TEST_MODELS_DIR; }

std::expected<std::filesystem::path, std::string> make_standin_model(std::string_view script,
                                                                     const std::filesystem::path& output,
                                                                     const std::vector<std::string>& args) {
  platform::ProcessRequest request;
  request.program = "/usr/bin/python3";
  request.args.push_back((standin_scripts_dir() / script).string());
  request.args.push_back(output.string());
  request.args.insert(request.args.end(), args.begin(), args.end());
  // Debian's own python3 modules only: no user site or outside search path.
  request.env_remove = {"PYTHONPATH", "PYTHONHOME"};
  request.env_set = {{"PYTHONNOUSERSITE", "1"}};
  request.deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  auto result = platform::run_process(request);
  if (!result) return std::unexpected("cannot run /usr/bin/python3: " + result.error().message);
  // How the process ended is checked too, because the exit code has a meaning just when it exited
  // by itself.
  if (result->end != platform::ProcessEnd::exited || result->exit_code != 0) {
    return std::unexpected(std::string(script) + " failed (exit " + std::to_string(result->exit_code) +
                           "): " + result->stderr_bytes);
  }
  std::error_code ec;
  // Exit code 0 alone does not prove that a file was written; ec keeps a failed lookup from
  // throwing.
  if (!std::filesystem::is_regular_file(output, ec)) {
    return std::unexpected(std::string(script) + " wrote no " + output.string());
  }
  return output;
}

std::expected<std::filesystem::path, std::string> make_named_graph(const std::filesystem::path& output,
                                                                   const std::vector<std::string>& inputs,
                                                                   const std::vector<std::string>& outputs) {
  // The lists' order is kept: the first input feeds the outputs, and an output's position sets its
  // factor. Outputs "a" and "b" without dims give x + 1 and 2x + 1 for first input x.
  std::vector<std::string> args;
  for (const auto& input : inputs) args.insert(args.end(), {"--input", input});
  for (const auto& out : outputs) args.insert(args.end(), {"--output", out});
  return make_standin_model("named_graph.py", output, args);
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Replaces an existing file. The bytes are flushed when the temporary stream dies at the end of
// its statement.
void write_file(const std::filesystem::path& path, std::string_view bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// The process id separates test programs running at once, the counter the folders within one: the
// third folder made in process 4711, labelled "x", is "ambrisa-x-4711-2". Leftovers under that
// name are cleared first, as process ids get reused.
TempFolder::TempFolder(std::string_view label) {
  static std::atomic<unsigned> counter{0};
  path_ = std::filesystem::temp_directory_path() /
          ("ambrisa-" + std::string(label) + "-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
  std::filesystem::remove_all(path_);
  std::filesystem::create_directories(path_);
}

TempFolder::~TempFolder() {
  // The error code keeps filesystem errors from being thrown out of the destructor, which would
  // end the program.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

}  // namespace ambrisa::ml::testing
