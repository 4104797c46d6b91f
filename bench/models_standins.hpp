#pragma once

// The models bench's stand-in graphs: one named ONNX graph with the given
// input and output ("name:type:shape"), written by the tests' script.
#include <filesystem>
#include <string>

#include "ambrisa/platform/process.hpp"

inline bool make_bench_standin_graph(const std::filesystem::path& path, const std::string& input,
                                     const std::string& output) {
  ambrisa::platform::ProcessRequest request;
  request.program = "/usr/bin/python3";
  request.args = {std::string(AMBRISA_ML_STANDIN_SCRIPTS_DIR) + "/named_graph.py", path.string(), "--input", input,
                  "--output", output};
  auto ran = ambrisa::platform::run_process(request);
  return ran && ran->exit_code == 0;
}
