/*
 * Wraps ONNX Runtime sessions in types that own their memory and report failures as MlError.
 * create_onnx_session sets the options, opens the model and records the graph's input and output
 * names. OnnxSession::run checks the requested outputs against those names, wraps the caller's
 * buffers as tensors, runs the graph and copies the results out. The C API reports errors as
 * status objects, which status_message turns into text and frees. Callers supply the wording, with
 * {} marking where the detail goes. The runtime must have been loaded beforehand.
 */
#include "ambrisa/ml/session.hpp"

#include <onnxruntime_c_api.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <system_error>
#include <utility>

#include "ambrisa/ml/onnx_runtime.hpp"

namespace ambrisa::ml {

namespace {

// The DirectML provider's table of functions as the DirectML build of the
// runtime hands it out (GetExecutionProviderApi("DML", ...)). Only its first
// entry, which appends the provider on an adapter, is used.
struct DirectMlProviderApi {
  // Has to stay the first member, because the runtime's own table is cast to this type and the
  // call goes through that position.
  OrtStatus*(ORT_API_CALL* append_execution_provider)(OrtSessionOptions* options, int device_id);
};

std::string trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n");
  return std::string(text.substr(first, last - first + 1));
}

// Takes a status: the runtime's message (trimmed), or nullopt for success.
std::optional<std::string> status_message(const OrtApi* api, OrtStatus* status) {
  // A null status is how the C API reports success.
  if (status == nullptr) return std::nullopt;
  const char* message = api->GetErrorMessage(status);
  // The message belongs to the status, so it is copied before the status is released.
  std::string text = trimmed(message != nullptr ? message : "");
  api->ReleaseStatus(status);
  // Keeps an error with a blank message from showing up as nothing after the caller's words.
  if (text.empty()) text = "ONNX Runtime reported an error without a message";
  return text;
}

MlError failure(std::string_view text, std::string_view detail) { return MlError::message(fill_text(text, detail)); }

// The release functions are reached through the API table, so the deleter has to carry a pointer
// to it.
struct OptionsRelease {
  const OrtApi* api;
  void operator()(OrtSessionOptions* options) const { api->ReleaseSessionOptions(options); }
};
struct ValueRelease {
  const OrtApi* api;
  void operator()(OrtValue* value) const { api->ReleaseValue(value); }
};
using ValuePtr = std::unique_ptr<OrtValue, ValueRelease>;

// Reads the names of one side of the graph in index order; inputs chooses the side. The first
// failing call ends the whole read, so a partial list is not returned.
std::expected<std::vector<std::string>, std::string> graph_names(const OrtApi* api, OrtSession* session, bool inputs) {
  OrtAllocator* allocator = nullptr;
  // This is the runtime's shared default allocator. It is borrowed, so it is not freed here.
  if (auto error = status_message(api, api->GetAllocatorWithDefaultOptions(&allocator))) return std::unexpected(*error);
  std::size_t count = 0;
  if (auto error = status_message(api, inputs ? api->SessionGetInputCount(session, &count)
                                              : api->SessionGetOutputCount(session, &count))) {
    return std::unexpected(*error);
  }
  std::vector<std::string> names;
  names.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    char* name = nullptr;
    if (auto error = status_message(api, inputs ? api->SessionGetInputName(session, i, allocator, &name)
                                                : api->SessionGetOutputName(session, i, allocator, &name))) {
      return std::unexpected(*error);
    }
    names.emplace_back(name != nullptr ? name : "");
    // The name was allocated by the runtime and has been copied above, so it goes back to the same
    // allocator. A failure to free is ignored, but status_message still releases the status.
    if (name != nullptr) (void)status_message(api, api->AllocatorFree(allocator, name));
  }
  return names;
}

ONNXTensorElementDataType onnx_type(TensorElement element) {
  switch (element) {
    case TensorElement::Float32: return ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT;
    case TensorElement::Float16: return ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT16;
    case TensorElement::Int32: return ONNX_TENSOR_ELEMENT_DATA_TYPE_INT32;
    case TensorElement::Int64: return ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64;
    case TensorElement::UInt8: return ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT8;
    case TensorElement::Bool: return ONNX_TENSOR_ELEMENT_DATA_TYPE_BOOL;
  }
  return ONNX_TENSOR_ELEMENT_DATA_TYPE_UNDEFINED;
}

// Bytes per element. run() multiplies this by the value count to get the buffer size, so it must
// agree with the type that onnx_type reports for the same element.
std::size_t element_size(TensorElement element) {
  switch (element) {
    case TensorElement::Float32:
    case TensorElement::Int32: return 4;
    case TensorElement::Float16: return 2;
    case TensorElement::Int64: return 8;
    case TensorElement::UInt8:
    case TensorElement::Bool: return 1;
  }
  return 1;
}

// Renders a shape for error texts: {1, 3, 640} becomes "[1, 3, 640]", and a shape without
// dimensions becomes "[]".
std::string shape_text(std::span<const std::int64_t> shape) {
  std::string text = "[";
  for (std::size_t i = 0; i < shape.size(); ++i) {
    if (i > 0) text += ", ";
    text += std::to_string(shape[i]);
  }
  return text + "]";
}

template <typename T>
std::vector<T> copy_values(const void* data, std::size_t count) {
  // read_output leaves data null for an empty tensor, so the pointer is not touched when there is
  // nothing to copy.
  if (count == 0) return {};
  const T* first = static_cast<const T*>(data);
  return std::vector<T>(first, first + count);
}

// Copies one output value out of the runtime; the error is the detail text.
std::expected<Tensor, std::string> read_output(const OrtApi* api, OrtValue* value, const std::string& name) {
  int is_tensor = 0;
  if (auto error = status_message(api, api->IsTensor(value, &is_tensor))) return std::unexpected(*error);
  if (is_tensor == 0) return std::unexpected(name + " is not a tensor");
  OrtTensorTypeAndShapeInfo* info = nullptr;
  if (auto error = status_message(api, api->GetTensorTypeAndShape(value, &info))) return std::unexpected(*error);
  ONNXTensorElementDataType type = ONNX_TENSOR_ELEMENT_DATA_TYPE_UNDEFINED;
  std::size_t rank = 0;
  std::size_t count = 0;
  // From here the first error is kept and later queries are skipped, instead of returning at once,
  // so that control always reaches the release of info below.
  std::optional<std::string> error = status_message(api, api->GetTensorElementType(info, &type));
  if (!error) error = status_message(api, api->GetDimensionsCount(info, &rank));
  // If an earlier query failed, rank is still 0 and this is simply empty.
  std::vector<std::int64_t> shape(rank);
  if (!error) error = status_message(api, api->GetDimensions(info, shape.data(), rank));
  if (!error) error = status_message(api, api->GetTensorShapeElementCount(info, &count));
  api->ReleaseTensorTypeAndShapeInfo(info);
  if (error) return std::unexpected(*error);
  void* data = nullptr;
  // A shape such as [0, 5] has no elements, so no pointer is requested and the result keeps its
  // shape with an empty value list.
  if (count > 0) {
    if (auto failure_text = status_message(api, api->GetTensorMutableData(value, &data))) {
      return std::unexpected(*failure_text);
    }
  }
  Tensor tensor;
  tensor.name = name;
  tensor.shape = std::move(shape);
  switch (type) {
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT:
      tensor.element = TensorElement::Float32;
      tensor.values = copy_values<float>(data, count);
      break;
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT16:
      tensor.element = TensorElement::Float16;
      // Half floats are handed on as raw 16-bit patterns; converting them is left to the caller.
      tensor.values = copy_values<std::uint16_t>(data, count);
      break;
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT32:
      tensor.element = TensorElement::Int32;
      tensor.values = copy_values<std::int32_t>(data, count);
      break;
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64:
      tensor.element = TensorElement::Int64;
      tensor.values = copy_values<std::int64_t>(data, count);
      break;
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT8:
      tensor.element = TensorElement::UInt8;
      tensor.values = copy_values<std::uint8_t>(data, count);
      break;
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_BOOL:
      tensor.element = TensorElement::Bool;
      // Bools take one byte each and share their storage type with UInt8, so element is what tells
      // the two apart.
      tensor.values = copy_values<std::uint8_t>(data, count);
      break;
    default:
      // The type is known only after the queries, so an unsupported one is reported with its ONNX
      // number and the tensor's name.
      return std::unexpected(name + " has an element type this program does not read (ONNX type " +
                             std::to_string(static_cast<int>(type)) + ")");
  }
  return tensor;
}

// Stores the data pointer and copies no values, so the caller's buffer must stay alive and
// unchanged until run() has returned.
TensorInput make_input(std::string name, TensorElement element, std::vector<std::int64_t> shape, const void* data,
                       std::size_t count) {
  return TensorInput{std::move(name), element, std::move(shape), data, count};
}

}  // namespace

// Puts value in place of the first {} only: "RawNIND model: {}" with "bad file" gives "RawNIND
// model: bad file". Text without {} comes back unchanged and value is dropped. A {} inside value
// is not expanded, since the result is not scanned again.
std::string fill_text(std::string_view text, std::string_view value) {
  const auto at = text.find("{}");
  if (at == std::string_view::npos) return std::string(text);
  std::string filled;
  filled.reserve(text.size() + value.size());
  filled.append(text.substr(0, at)).append(value).append(text.substr(at + 2));
  return filled;
}

TensorInput TensorInput::floats(std::string name, std::vector<std::int64_t> shape, std::span<const float> values) {
  return make_input(std::move(name), TensorElement::Float32, std::move(shape), values.data(), values.size());
}
// Takes half floats as their 16-bit patterns, in the same form in which read_output returns them.
TensorInput TensorInput::float16s(std::string name, std::vector<std::int64_t> shape,
                                  std::span<const std::uint16_t> bits) {
  return make_input(std::move(name), TensorElement::Float16, std::move(shape), bits.data(), bits.size());
}
TensorInput TensorInput::int32s(std::string name, std::vector<std::int64_t> shape,
                                std::span<const std::int32_t> values) {
  return make_input(std::move(name), TensorElement::Int32, std::move(shape), values.data(), values.size());
}
TensorInput TensorInput::int64s(std::string name, std::vector<std::int64_t> shape,
                                std::span<const std::int64_t> values) {
  return make_input(std::move(name), TensorElement::Int64, std::move(shape), values.data(), values.size());
}
TensorInput TensorInput::uint8s(std::string name, std::vector<std::int64_t> shape,
                                std::span<const std::uint8_t> values) {
  return make_input(std::move(name), TensorElement::UInt8, std::move(shape), values.data(), values.size());
}
// Takes one byte per bool, because the runtime needs a contiguous byte buffer.
TensorInput TensorInput::bools(std::string name, std::vector<std::int64_t> shape,
                               std::span<const std::uint8_t> values) {
  return make_input(std::move(name), TensorElement::Bool, std::move(shape), values.data(), values.size());
}

// Takes over the raw session, which the destructor later releases; nobody else may release it.
OnnxSession::OnnxSession(OrtSession* session, SessionProvider provider, std::vector<std::string> inputs,
                         std::vector<std::string> outputs)
    : session_(session), provider_(provider), inputs_(std::move(inputs)), outputs_(std::move(outputs)) {}

// The exchange leaves other with a null session, so its destructor releases nothing and the
// session has one owner.
OnnxSession::OnnxSession(OnnxSession&& other) noexcept
    : session_(std::exchange(other.session_, nullptr)),
      provider_(other.provider_),
      inputs_(std::move(other.inputs_)),
      outputs_(std::move(other.outputs_)) {}

OnnxSession& OnnxSession::operator=(OnnxSession&& other) noexcept {
  // Without this test, assigning a session to itself would release it.
  if (this != &other) {
    // The session held so far is released before its pointer is overwritten, as nothing else
    // refers to it.
    if (session_ != nullptr) {
      if (const LoadedOnnxRuntime* runtime = loaded_onnx_runtime()) runtime->api->ReleaseSession(session_);
    }
    session_ = std::exchange(other.session_, nullptr);
    provider_ = other.provider_;
    inputs_ = std::move(other.inputs_);
    outputs_ = std::move(other.outputs_);
  }
  return *this;
}

OnnxSession::~OnnxSession() {
  if (session_ == nullptr) return;
  // A session exists only after a successful load, which is never undone.
  if (const LoadedOnnxRuntime* runtime = loaded_onnx_runtime()) runtime->api->ReleaseSession(session_);
  session_ = nullptr;
}

// Compares the whole name, including case, with the list read when the session was created.
bool OnnxSession::has_input(std::string_view name) const {
  return std::find(inputs_.begin(), inputs_.end(), name) != inputs_.end();
}

bool OnnxSession::has_output(std::string_view name) const {
  return std::find(outputs_.begin(), outputs_.end(), name) != outputs_.end();
}

// Runs the graph once and returns the tensors in the order of outputs, each owning a copy of its
// values. Input buffers are borrowed for the length of the call. Each stage has its own text in
// texts, so the error tells whether preparing inputs, running or reading outputs failed.
std::expected<std::vector<Tensor>, MlError> OnnxSession::run(std::span<const TensorInput> inputs,
                                                             std::span<const std::string> outputs,
                                                             const RunTexts& texts) const {
  auto runtime = require_onnx_runtime();
  if (!runtime) return std::unexpected(runtime.error());
  const OrtApi* api = (*runtime)->api;

  // Checking the names before any tensor is made gives the caller's missing_output text instead of
  // a general failure from the run.
  for (const std::string& name : outputs) {
    if (!has_output(name)) return std::unexpected(MlError::message(fill_text(texts.missing_output, name)));
  }

  // Describes the place where the input buffers live. It is ordinary CPU memory, whichever
  // provider the session uses.
  OrtMemoryInfo* memory = nullptr;
  if (auto error = status_message(api, api->CreateCpuMemoryInfo(OrtArenaAllocator, OrtMemTypeDefault, &memory))) {
    return std::unexpected(failure(texts.input, *error));
  }
  std::vector<ValuePtr> input_values;
  input_values.reserve(inputs.size());
  std::optional<std::string> input_error;
  std::string_view input_text = texts.input;
  for (const TensorInput& input : inputs) {
    // An input may bring its own failure text. The else branch sets the common one again, so that
    // one input's text does not carry over to the next.
    if (!input.failure_text.empty()) input_text = input.failure_text;
    else input_text = texts.input;
    // The product of the dimensions must equal the number of values: {1, 3, 2} needs 6. An empty
    // shape leaves the product at 1, which is a scalar, and any dimension of 0 makes it 0.
    std::size_t expected_count = 1;
    bool shape_ok = true;
    for (std::int64_t dim : input.shape) {
      if (dim < 0) shape_ok = false;
      // A negative dimension is already marked as bad above; clamping it to 0 keeps the cast from
      // turning it into a huge number.
      expected_count *= static_cast<std::size_t>(std::max<std::int64_t>(dim, 0));
    }
    if (!shape_ok || expected_count != input.count) {
      input_error = input.name + " has shape " + shape_text(input.shape) + " but " + std::to_string(input.count) +
                    " values";
      // Leaves the loop instead of returning, because the memory info still has to be released
      // below.
      break;
    }
    OrtValue* value = nullptr;
    // The runtime reads input buffers only; the cast is what its C API asks.
    if (auto error = status_message(
            api, api->CreateTensorWithDataAsOrtValue(memory, const_cast<void*>(input.data),
                                                     input.count * element_size(input.element), input.shape.data(),
                                                     input.shape.size(), onnx_type(input.element), &value))) {
      input_error = *error;
      break;
    }
    // From here the wrapper frees the tensor on every way out of the function.
    input_values.emplace_back(value, ValueRelease{api});
  }
  // Needed only while tensors are being created, and released ahead of the error return so that
  // both outcomes free it.
  api->ReleaseMemoryInfo(memory);
  if (input_error) return std::unexpected(failure(input_text, *input_error));

  // Names and values are parallel arrays matched by index. They hold plain pointers into inputs
  // and input_values, which both outlive the run.
  std::vector<const char*> input_names;
  std::vector<const OrtValue*> input_pointers;
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    input_names.push_back(inputs[i].name.c_str());
    input_pointers.push_back(input_values[i].get());
  }
  std::vector<const char*> output_names;
  for (const std::string& name : outputs) output_names.push_back(name.c_str());
  // Null entries ask the runtime to allocate the output tensors itself.
  std::vector<OrtValue*> output_values(outputs.size(), nullptr);

  if (auto error = status_message(api, api->Run(session_, nullptr, input_names.data(), input_pointers.data(),
                                                input_pointers.size(), output_names.data(), output_names.size(),
                                                output_values.data()))) {
    return std::unexpected(failure(texts.run, *error));
  }
  // The outputs are now ours to free. Wrapping them all before reading any means that an early
  // return in the loop below still releases the rest.
  std::vector<ValuePtr> owned;
  owned.reserve(output_values.size());
  for (OrtValue* value : output_values) owned.emplace_back(value, ValueRelease{api});

  std::vector<Tensor> result;
  result.reserve(outputs.size());
  for (std::size_t i = 0; i < outputs.size(); ++i) {
    if (owned[i] == nullptr) return std::unexpected(MlError::message(fill_text(texts.missing_output, outputs[i])));
    // The values are copied out here, since the runtime's tensors are freed when owned goes out of
    // scope.
    auto tensor = read_output(api, owned[i].get(), outputs[i]);
    if (!tensor) return std::unexpected(failure(texts.output, tensor.error()));
    result.push_back(std::move(*tensor));
  }
  return result;
}

// Builds the options step by step, then opens the model. Each step that fails returns with its own
// text from texts, so the message shows which one it was. An error from a runtime that was not
// loaded is passed on as it is.
std::expected<OnnxSession, MlError> create_onnx_session(const std::filesystem::path& model,
                                                        const SessionSettings& settings, const SessionTexts& texts) {
  auto runtime = require_onnx_runtime();
  if (!runtime) return std::unexpected(runtime.error());
  const OrtApi* api = (*runtime)->api;

  OrtSessionOptions* raw_options = nullptr;
  if (auto error = status_message(api, api->CreateSessionOptions(&raw_options))) {
    return std::unexpected(failure(texts.create, *error));
  }
  // The options are freed on every return from here on, also after success, as they are needed
  // only until the session has been created.
  std::unique_ptr<OrtSessionOptions, OptionsRelease> options(raw_options, OptionsRelease{api});

  // An unset thread count skips the call and leaves the runtime's own default in force; the next
  // block does the same for the inter-op count.
  if (settings.intra_op_threads) {
    if (auto error = status_message(api, api->SetIntraOpNumThreads(options.get(), *settings.intra_op_threads))) {
      return std::unexpected(failure(texts.intra_threads, *error));
    }
  }
  if (settings.inter_op_threads) {
    if (auto error = status_message(api, api->SetInterOpNumThreads(options.get(), *settings.inter_op_threads))) {
      return std::unexpected(failure(texts.inter_threads, *error));
    }
  }
  // The provider has to be added to the options before the session is created. A runtime without
  // DirectML fails in this block, which is what lets open_with_provider_choice move on to the CPU
  // under Auto.
  if (settings.directml) {
    const void* provider_api = nullptr;
    if (auto error = status_message(api, api->GetExecutionProviderApi("DML", ORT_API_VERSION, &provider_api))) {
      return std::unexpected(failure(texts.directml, *error));
    }
    // A successful status with a null table is treated as a missing provider, since the table is
    // used right below.
    if (provider_api == nullptr) {
      return std::unexpected(failure(texts.directml, "the DirectML provider is not available in this runtime"));
    }
    const auto* directml = static_cast<const DirectMlProviderApi*>(provider_api);
    if (auto error = status_message(api, directml->append_execution_provider(options.get(), settings.directml_device))) {
      return std::unexpected(failure(texts.directml, *error));
    }
  }
  // The arena is switched off only on request, and so is the memory pattern in the next block.
  if (!settings.cpu_memory_arena) {
    if (auto error = status_message(api, api->DisableCpuMemArena(options.get()))) {
      return std::unexpected(failure(texts.cpu_arena, *error));
    }
  }
  if (!settings.memory_pattern) {
    if (auto error = status_message(api, api->DisableMemPattern(options.get()))) {
      return std::unexpected(failure(texts.memory_pattern, *error));
    }
  }

  std::error_code ec;
  // Testing first puts the path into the message in fixed words. A lookup that fails for another
  // reason counts as a missing file too.
  if (!std::filesystem::exists(model, ec)) {
    return std::unexpected(failure(texts.load, "File at `" + model.string() + "` does not exist"));
  }
  OrtSession* session = nullptr;
  if (auto error = status_message(api, api->CreateSession((*runtime)->env, model.c_str(), options.get(), &session))) {
    return std::unexpected(failure(texts.load, *error));
  }
  // The session is still a bare pointer here, so a failure to read the names has to release it by
  // hand. Ownership passes to OnnxSession only in the final return.
  auto inputs = graph_names(api, session, true);
  // Outputs are not read once inputs has failed; the empty success stands in, and the error
  // reported below is then the one from inputs.
  auto outputs = inputs ? graph_names(api, session, false) : std::expected<std::vector<std::string>, std::string>{};
  if (!inputs || !outputs) {
    api->ReleaseSession(session);
    return std::unexpected(failure(texts.load, !inputs ? inputs.error() : outputs.error()));
  }
  // The provider recorded is the one requested, and that holds because a failure to add DirectML
  // would have returned earlier.
  return OnnxSession(session, settings.directml ? SessionProvider::DirectMl : SessionProvider::Cpu,
                     std::move(*inputs), std::move(*outputs));
}

// Stops at the first missing name. That name fills the {} in the check's text; a text without {},
// such as "RawNIND graph has no input tensor", is shown as written.
std::expected<void, MlError> check_graph_names(const OnnxSession& session, std::span<const GraphNameCheck> checks) {
  for (const GraphNameCheck& check : checks) {
    const bool present = check.side == GraphSide::Input ? session.has_input(check.name) : session.has_output(check.name);
    if (!present) return std::unexpected(MlError::message(fill_text(check.missing_text, check.name)));
  }
  return {};
}

// Only Auto falls back. An explicit Cpu or DirectMl builds once and returns that result, error
// included. Under Auto any failure of the DirectML build leads to a second build on the CPU, not
// just a missing provider, so a missing model file is tried twice.
std::expected<OnnxSession, MlError> open_with_provider_choice(ExecutionProviderPreference preference,
                                                              std::string_view fallback_line,
                                                              const SessionBuild& build) {
  switch (preference) {
    case ExecutionProviderPreference::Cpu: return build(false);
    case ExecutionProviderPreference::DirectMl: return build(true);
    case ExecutionProviderPreference::Auto: break;
  }
  auto on_directml = build(true);
  if (on_directml) return on_directml;
  // This line is the only trace of the DirectML error, because the caller receives the result of
  // the CPU build.
  const std::string line = fill_text(fallback_line, on_directml.error().message()) + "\n";
  // The whole line, newline included, goes out in one call, so output from other threads does not
  // land in the middle of it.
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
  return build(false);
}

}  // namespace ambrisa::ml
