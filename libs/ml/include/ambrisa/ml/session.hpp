#pragma once

// ONNX Runtime sessions in one shape for every model: builder, intra-op
// threads, inter-op threads, optional DirectML provider, commit from the model
// file, then the graph's name checks; each step fails with the model's own
// text. A small typed run helper feeds tensors in and copies named outputs out.
//
// Every "{}" in a text below is replaced by the failure's own message (or by
// the name, for the name checks).

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "ambrisa/ml/error.hpp"
#include "ambrisa/ml/execution_provider.hpp"

struct OrtSession;

namespace ambrisa::ml {

// Texts of a model's session steps, e.g. for portrait matting "failed to
// create matting session: {}", "failed to configure matting session: {}"
// (both thread steps), "portrait matting DirectML provider: {}", "failed to
// load matting model: {}".
struct SessionTexts {
  std::string create;
  std::string intra_threads;
  std::string inter_threads;
  std::string directml;
  std::string load;
  // Only for sessions that switch the CPU memory arena or the memory pattern off.
  std::string cpu_arena = {};
  std::string memory_pattern = {};
};

// Options a model sets; everything else keeps ONNX Runtime's defaults.
struct SessionSettings {
  std::optional<int> intra_op_threads;
  std::optional<int> inter_op_threads;
  bool directml = false;
  int directml_device = 0;  // the DirectML adapter
  bool cpu_memory_arena = true;
  bool memory_pattern = true;
};

// Element types the run helper moves in and out. Float16 values travel as
// their raw 16-bit patterns; Bool as one byte per value (0 or 1).
enum class TensorElement { Float32, Float16, Int32, Int64, UInt8, Bool };

// One input of a run. It borrows its values: they must outlive the run.
struct TensorInput {
  std::string name;
  TensorElement element = TensorElement::Float32;
  std::vector<std::int64_t> shape;
  const void* data = nullptr;
  std::size_t count = 0;  // number of values
  // This input's own failure text (its "{}" the reason); empty uses the run's.
  std::string failure_text = {};

  static TensorInput floats(std::string name, std::vector<std::int64_t> shape, std::span<const float> values);
  static TensorInput float16s(std::string name, std::vector<std::int64_t> shape, std::span<const std::uint16_t> bits);
  static TensorInput int32s(std::string name, std::vector<std::int64_t> shape, std::span<const std::int32_t> values);
  static TensorInput int64s(std::string name, std::vector<std::int64_t> shape, std::span<const std::int64_t> values);
  static TensorInput uint8s(std::string name, std::vector<std::int64_t> shape, std::span<const std::uint8_t> values);
  static TensorInput bools(std::string name, std::vector<std::int64_t> shape, std::span<const std::uint8_t> values);
};

// One output of a run, copied out of the runtime.
struct Tensor {
  std::string name;
  TensorElement element = TensorElement::Float32;
  std::vector<std::int64_t> shape;
  // Float32: float; Float16: uint16_t; Int32; Int64; UInt8 and Bool: uint8_t.
  std::variant<std::vector<float>, std::vector<std::uint16_t>, std::vector<std::int32_t>, std::vector<std::int64_t>,
               std::vector<std::uint8_t>>
      values;

  const std::vector<float>* floats() const { return std::get_if<std::vector<float>>(&values); }
  const std::vector<std::int64_t>* int64s() const { return std::get_if<std::vector<std::int64_t>>(&values); }
  const std::vector<std::int32_t>* int32s() const { return std::get_if<std::vector<std::int32_t>>(&values); }
  const std::vector<std::uint16_t>* float16s() const { return std::get_if<std::vector<std::uint16_t>>(&values); }
  const std::vector<std::uint8_t>* bytes() const { return std::get_if<std::vector<std::uint8_t>>(&values); }
};

// Texts of a run's failures: building an input tensor ("RawNIND tensor: {}"),
// the run itself ("RawNIND inference: {}"), an output the run did not give
// ({} is the output's name, e.g. "RawNIND returned no output"), and reading an
// output ("RawNIND output: {}").
struct RunTexts {
  std::string input = "ONNX Runtime input tensor: {}";
  std::string run = "ONNX Runtime inference: {}";
  std::string missing_output = "ONNX Runtime returned no output {}";
  std::string output = "ONNX Runtime output: {}";
};

// A committed session. Move-only; released when dropped. Runs may come from
// several threads at once (ONNX Runtime allows it); models that must
// serialise their inference keep their own lock.
class OnnxSession {
 public:
  OnnxSession(OnnxSession&& other) noexcept;
  OnnxSession& operator=(OnnxSession&& other) noexcept;
  OnnxSession(const OnnxSession&) = delete;
  OnnxSession& operator=(const OnnxSession&) = delete;
  ~OnnxSession();

  // The graph's declared names, in graph order.
  const std::vector<std::string>& input_names() const { return inputs_; }
  const std::vector<std::string>& output_names() const { return outputs_; }
  bool has_input(std::string_view name) const;
  bool has_output(std::string_view name) const;

  // The provider the session was built on.
  SessionProvider provider() const { return provider_; }

  // Runs the graph on `inputs` and returns the outputs named in `outputs`, in
  // that order.
  std::expected<std::vector<Tensor>, MlError> run(std::span<const TensorInput> inputs,
                                                  std::span<const std::string> outputs,
                                                  const RunTexts& texts = {}) const;

  // The runtime's own session, for callers that need more of the C API.
  OrtSession* raw() const { return session_; }

 private:
  friend std::expected<OnnxSession, MlError> create_onnx_session(const std::filesystem::path&, const SessionSettings&,
                                                                 const SessionTexts&);
  OnnxSession(OrtSession* session, SessionProvider provider, std::vector<std::string> inputs,
              std::vector<std::string> outputs);

  OrtSession* session_ = nullptr;
  SessionProvider provider_ = SessionProvider::Cpu;
  std::vector<std::string> inputs_;
  std::vector<std::string> outputs_;
};

// Builds and commits a session in the common order. The runtime must have
// been resolved (resolve_onnx_execution_provider) first; a failed load is
// handed on with its text. A model file that does not exist fails before the
// runtime is called, with the load text around "File at `{path}` does not
// exist". The DirectML provider (on `directml_device`) is registered so that
// its failure is an error; the CPU build of the runtime has none, so it always
// fails. Then the CPU memory arena and the memory pattern are switched off
// when the settings say so.
std::expected<OnnxSession, MlError> create_onnx_session(const std::filesystem::path& model,
                                                        const SessionSettings& settings, const SessionTexts& texts);

enum class GraphSide { Input, Output };

// One name the graph must declare; `missing_text` is the failure, with "{}"
// (if any) replaced by the name.
struct GraphNameCheck {
  GraphSide side = GraphSide::Input;
  std::string name;
  std::string missing_text;
};

// Checks the names in order (exact, case-sensitive); the first missing one fails.
std::expected<void, MlError> check_graph_names(const OnnxSession& session, std::span<const GraphNameCheck> checks);

// Opens a session under a preference: cpu builds without DirectML, directml
// with it (no fallback); auto tries DirectML and, when that fails, writes
// `fallback_line` (its "{}" replaced by the failure's message) as one line to
// standard error and builds without it; the CPU failure is then the result.
using SessionBuild = std::function<std::expected<OnnxSession, MlError>(bool directml)>;
std::expected<OnnxSession, MlError> open_with_provider_choice(ExecutionProviderPreference preference,
                                                              std::string_view fallback_line,
                                                              const SessionBuild& build);

// `text` with its first "{}" replaced by `value` (unchanged when it has none).
std::string fill_text(std::string_view text, std::string_view value);

}  // namespace ambrisa::ml
