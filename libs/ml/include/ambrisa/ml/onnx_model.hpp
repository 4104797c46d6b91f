#pragma once

// ONNX model files (the protobuf `ModelProto` of the ONNX format) decoded into
// a tree that graph rewrites can edit, and encoded back.
//
// Every message is kept as its fields in wire order. The fields that the ONNX
// schema declares as messages (graph, nodes, attributes, tensors, value infos,
// types, functions, ...) are decoded into child messages, down to 100 levels
// below the model; every other field keeps its bytes exactly as they came
// (strings, packed numbers, raw tensor data, fields of newer schema versions),
// so a model that nothing changed encodes back to the same bytes, and the
// same model and the same edits always give the same bytes.
//
// A singular message field that occurs more than once is merged into its
// first occurrence, as protobuf readers do.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ambrisa::ml {

// The ONNX message a decoded message stands for; it decides which of its
// fields are decoded as child messages.
enum class OnnxMessageKind {
  Model,
  Graph,
  Node,
  Attribute,
  Tensor,
  TensorSegment,
  SparseTensor,
  ValueInfo,
  Type,
  TypeTensor,
  TypeSequence,
  TypeMap,
  TypeOptional,
  TypeSparseTensor,
  TensorShape,
  TensorShapeDimension,
  OperatorSetId,
  StringStringEntry,
  TrainingInfo,
  TensorAnnotation,
  Function,
};

// Protobuf wire types.
enum class WireType : std::uint8_t { Varint = 0, Fixed64 = 1, LengthDelimited = 2, Fixed32 = 5 };

struct OnnxField;

struct OnnxMessage {
  OnnxMessageKind kind = OnnxMessageKind::Model;
  std::vector<OnnxField> fields;

  // The last occurrence of a string field ("" when absent), as protobuf reads
  // a singular field.
  std::string_view string_field(std::uint32_t number) const;
  // Every occurrence of a repeated string field, in order.
  std::vector<std::string_view> repeated_strings(std::uint32_t number) const;
  // Replaces every occurrence of the field by one holding `value`, at the
  // place of the first occurrence (appended when there was none).
  void set_string_field(std::uint32_t number, std::string_view value);
  // The decoded child of a singular message field; nullptr when absent.
  OnnxMessage* child(std::uint32_t number);
  const OnnxMessage* child(std::uint32_t number) const;
  // The decoded children of a repeated message field, in order.
  std::vector<OnnxMessage*> children(std::uint32_t number);
  std::vector<const OnnxMessage*> children(std::uint32_t number) const;
  // Appends a field holding a child message.
  void add_child(std::uint32_t number, OnnxMessage message);
};

struct OnnxField {
  std::uint32_t number = 0;
  WireType wire = WireType::Varint;
  std::uint64_t scalar = 0;  // Varint, Fixed64 and Fixed32 fields
  std::string bytes;         // length-delimited fields kept as bytes
  bool decoded = false;      // a length-delimited field decoded into `message`
  OnnxMessage message;

  static OnnxField varint(std::uint32_t number, std::uint64_t value);
  static OnnxField length_delimited(std::uint32_t number, std::string bytes);
  static OnnxField child(std::uint32_t number, OnnxMessage message);
};

// Field numbers of the ONNX schema that this program reads or writes.
namespace onnx_field {
inline constexpr std::uint32_t kModelProducerName = 2;
inline constexpr std::uint32_t kModelProducerVersion = 3;
inline constexpr std::uint32_t kModelGraph = 7;
inline constexpr std::uint32_t kGraphNode = 1;
inline constexpr std::uint32_t kGraphInitializer = 5;
inline constexpr std::uint32_t kNodeInput = 1;
inline constexpr std::uint32_t kNodeOutput = 2;
inline constexpr std::uint32_t kNodeName = 3;
inline constexpr std::uint32_t kNodeOpType = 4;
inline constexpr std::uint32_t kNodeAttribute = 5;
inline constexpr std::uint32_t kNodeDomain = 7;
inline constexpr std::uint32_t kAttributeName = 1;
inline constexpr std::uint32_t kAttributeInt = 3;
inline constexpr std::uint32_t kAttributeTensor = 5;
inline constexpr std::uint32_t kAttributeType = 20;
inline constexpr std::uint32_t kTensorDims = 1;
inline constexpr std::uint32_t kTensorDataType = 2;
inline constexpr std::uint32_t kTensorFloatData = 4;
inline constexpr std::uint32_t kTensorInt32Data = 5;
inline constexpr std::uint32_t kTensorInt64Data = 7;
inline constexpr std::uint32_t kTensorName = 8;
inline constexpr std::uint32_t kTensorRawData = 9;
inline constexpr std::uint32_t kTensorDoubleData = 10;
inline constexpr std::uint32_t kTensorUint64Data = 11;
}  // namespace onnx_field

inline constexpr std::uint64_t kOnnxInt64DataType = 7;   // TensorProto.DataType.INT64
inline constexpr std::uint64_t kOnnxIntAttributeType = 2;  // AttributeProto.AttributeType.INT
// How many levels of messages may nest below the model.
inline constexpr int kOnnxNestingLimit = 100;

// Decodes a model file's bytes. The error names what is wrong and where
// (the byte offset): truncated bytes, a malformed tag or length, a wire type
// protobuf does not know, or messages nested more than 100 levels deep.
std::expected<OnnxMessage, std::string> parse_onnx_model(std::string_view bytes);

// Encodes a model (or any message) back to protobuf bytes. Fails only when
// the result would pass protobuf's 2 GiB message limit.
std::expected<std::string, std::string> encode_onnx_model(const OnnxMessage& model);

// A one-dimensional INT64 TensorProto: `name`, dims = [values.size()],
// data_type INT64 and `int64_data` holding the values; nothing else.
OnnxMessage int64_initializer(std::string_view name, std::span<const std::int64_t> values);

// An INT AttributeProto named `name` whose value `i` is 0; nothing else.
OnnxMessage zero_int_attribute(std::string_view name);

// Positions (from 0, in graph order) of the nodes whose op_type is exactly
// "RandomNormalLike".
std::vector<std::size_t> sampling_node_positions(std::span<const OnnxMessage* const> nodes);

// A node built for a rewritten graph: op_type, inputs, outputs, name and
// attributes, written in the schema's field order.
OnnxMessage onnx_node(std::string_view op_type, std::vector<std::string> inputs, std::vector<std::string> outputs,
                      std::string_view name, std::vector<OnnxMessage> attributes = {});

}  // namespace ambrisa::ml
