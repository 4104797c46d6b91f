#pragma once

// Test support for the model layer: the ONNX Runtime library the tests load,
// runtime roots that hold it, and stand-in ONNX models written by generator
// scripts in tests/models (run with Debian's python3-onnx).

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "ambrisa/ml/error.hpp"
#include "ambrisa/ml/execution_provider.hpp"

namespace ambrisa::ml::testing {

// The CPU build of ONNX Runtime installed by scripts/setup.
std::filesystem::path onnx_runtime_library();

// Loads that library into this process (resolve_onnx_execution_provider).
// Tests that open sessions call it first; the load is once per process.
std::expected<void, MlError> load_test_onnx_runtime();

// Makes <runtime_root>/<folder>/libonnxruntime.so.1 a symbolic link to the
// test library and returns that path. `folder` is "onnxruntime" (the CPU
// build) or "onnxruntime-directml" (stands for the DirectML build; it is the
// same CPU library, so DirectML registration still fails on it).
std::expected<std::filesystem::path, std::string> install_runtime_library(
    const std::filesystem::path& runtime_root, std::string_view folder = kCpuRuntimeFolder);

// The folder of the generator scripts.
std::filesystem::path standin_scripts_dir();

// Runs `/usr/bin/python3 <scripts dir>/<script> <output> <args...>` (argv, no
// shell) and returns `output` once the script wrote it. The error holds the
// script's exit status and standard error.
std::expected<std::filesystem::path, std::string> make_standin_model(std::string_view script,
                                                                     const std::filesystem::path& output,
                                                                     const std::vector<std::string>& args = {});

// named_graph.py: a graph with the given inputs ("name:type:dims", e.g.
// "input:float:1x3xHxW") and outputs ("name", "name:type" or
// "name:type:dims"). Output k (from 1) without dims has the first input's
// shape and is Cast(first input) * k + 1; with dims (numbers only, e.g.
// "pooler_output:float:1x768") every value is mean(first input) * k + 1.
// Type "bool" gives "> 0" instead.
std::expected<std::filesystem::path, std::string> make_named_graph(const std::filesystem::path& output,
                                                                   const std::vector<std::string>& inputs,
                                                                   const std::vector<std::string>& outputs);

// A whole file's bytes (empty when it cannot be read).
std::string read_file(const std::filesystem::path& path);
// Writes the bytes, creating the missing parent folders.
void write_file(const std::filesystem::path& path, std::string_view bytes);

// A fresh folder under the system's temporary folder, removed with its
// contents when dropped.
class TempFolder {
 public:
  explicit TempFolder(std::string_view label);
  ~TempFolder();
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

}  // namespace ambrisa::ml::testing
