/*
 * Converts ONNX models between protobuf bytes and a tree of fields that can be edited, and builds
 * new nodes, attributes and tensors for that tree. Decoder walks the bytes and asks the schema
 * tables which length-delimited fields are messages; those become child messages, the others stay
 * raw bytes, so unknown fields survive a round trip. Fields keep their order, which the encoder
 * follows when writing. Encoding measures first and writes second, so encoded_size and encode_into
 * have to agree byte for byte. Views and pointers handed out by the accessors refer to the tree's
 * own storage and last only until the fields they come from change.
 */
#include "ambrisa/ml/onnx_model.hpp"

#include <algorithm>
#include <limits>
#include <optional>

namespace ambrisa::ml {
namespace {

using Kind = OnnxMessageKind;

// A field that the ONNX schema declares as a message.
struct MessageFieldRule {
  std::uint32_t number;
  Kind kind;
  // Decides what a second occurrence does: a repeated field gains another entry, a singular one is
  // merged into the message already there.
  bool repeated;
};

// Which fields of each ONNX message are messages themselves (onnx.proto of
// ONNX 1.12). Fields of later schema versions are kept as bytes.
std::span<const MessageFieldRule> message_fields(Kind kind) {
  // The arrays are static, so the returned span stays valid after the call. A wrong entry here is
  // costly: a string listed as a message would be parsed as fields, and a message left out could
  // not be reached through child or children.
  static constexpr MessageFieldRule kModel[] = {{7, Kind::Graph, false},
                                                {8, Kind::OperatorSetId, true},
                                                {14, Kind::StringStringEntry, true},
                                                {20, Kind::TrainingInfo, true},
                                                {25, Kind::Function, true}};
  static constexpr MessageFieldRule kGraph[] = {{1, Kind::Node, true},          {5, Kind::Tensor, true},
                                                {11, Kind::ValueInfo, true},    {12, Kind::ValueInfo, true},
                                                {13, Kind::ValueInfo, true},    {14, Kind::TensorAnnotation, true},
                                                {15, Kind::SparseTensor, true}};
  static constexpr MessageFieldRule kNode[] = {{5, Kind::Attribute, true}};
  static constexpr MessageFieldRule kAttribute[] = {
      {5, Kind::Tensor, false},        {6, Kind::Graph, false},         {10, Kind::Tensor, true},
      {11, Kind::Graph, true},         {14, Kind::Type, false},         {15, Kind::Type, true},
      {22, Kind::SparseTensor, false}, {23, Kind::SparseTensor, true}};
  static constexpr MessageFieldRule kTensor[] = {{3, Kind::TensorSegment, false},
                                                 {13, Kind::StringStringEntry, true}};
  static constexpr MessageFieldRule kSparseTensor[] = {{1, Kind::Tensor, false}, {2, Kind::Tensor, false}};
  static constexpr MessageFieldRule kValueInfo[] = {{2, Kind::Type, false}};
  static constexpr MessageFieldRule kType[] = {{1, Kind::TypeTensor, false},
                                               {4, Kind::TypeSequence, false},
                                               {5, Kind::TypeMap, false},
                                               {8, Kind::TypeSparseTensor, false},
                                               {9, Kind::TypeOptional, false}};
  static constexpr MessageFieldRule kTypeTensor[] = {{2, Kind::TensorShape, false}};
  static constexpr MessageFieldRule kTypeSequence[] = {{1, Kind::Type, false}};
  static constexpr MessageFieldRule kTypeMap[] = {{2, Kind::Type, false}};
  static constexpr MessageFieldRule kTypeOptional[] = {{1, Kind::Type, false}};
  static constexpr MessageFieldRule kTypeSparseTensor[] = {{2, Kind::TensorShape, false}};
  static constexpr MessageFieldRule kTensorShape[] = {{1, Kind::TensorShapeDimension, true}};
  static constexpr MessageFieldRule kTrainingInfo[] = {{1, Kind::Graph, false},
                                                       {2, Kind::Graph, false},
                                                       {3, Kind::StringStringEntry, true},
                                                       {4, Kind::StringStringEntry, true}};
  static constexpr MessageFieldRule kTensorAnnotation[] = {{2, Kind::StringStringEntry, true}};
  static constexpr MessageFieldRule kFunction[] = {{7, Kind::Node, true}, {9, Kind::OperatorSetId, true}};
  switch (kind) {
    case Kind::Model: return kModel;
    case Kind::Graph: return kGraph;
    case Kind::Node: return kNode;
    case Kind::Attribute: return kAttribute;
    case Kind::Tensor: return kTensor;
    case Kind::SparseTensor: return kSparseTensor;
    case Kind::ValueInfo: return kValueInfo;
    case Kind::Type: return kType;
    case Kind::TypeTensor: return kTypeTensor;
    case Kind::TypeSequence: return kTypeSequence;
    case Kind::TypeMap: return kTypeMap;
    case Kind::TypeOptional: return kTypeOptional;
    case Kind::TypeSparseTensor: return kTypeSparseTensor;
    case Kind::TensorShape: return kTensorShape;
    case Kind::TrainingInfo: return kTrainingInfo;
    case Kind::TensorAnnotation: return kTensorAnnotation;
    case Kind::Function: return kFunction;
    // These kinds contain no nested messages, so their length-delimited fields all stay as bytes.
    case Kind::TensorSegment:
    case Kind::TensorShapeDimension:
    case Kind::OperatorSetId:
    case Kind::StringStringEntry: return {};
  }
  return {};
}

// An empty result tells the caller to treat the field as plain data, either because the schema
// gives it another type or because the number is unknown.
std::optional<MessageFieldRule> message_field(Kind kind, std::uint32_t number) {
  for (const MessageFieldRule& rule : message_fields(kind)) {
    if (rule.number == number) return rule;
  }
  return std::nullopt;
}

// Protobuf merges a repeated occurrence of a singular message field into the
// first one: scalars of the later occurrence win, repeated fields append, and
// singular message fields merge in turn. Appending the later fields after the
// earlier ones and merging nested singular messages gives exactly that.
void merge_into(OnnxMessage& target, OnnxMessage&& later) {
  for (OnnxField& field : later.fields) {
    if (field.decoded) {
      const auto rule = message_field(target.kind, field.number);
      // Repeated messages, raw bytes and scalars skip this branch and are appended. A later string
      // then wins because string_field searches from the back.
      if (rule && !rule->repeated) {
        if (OnnxMessage* existing = target.child(field.number)) {
          merge_into(*existing, std::move(field.message));
          continue;
        }
      }
    }
    target.fields.push_back(std::move(field));
  }
}

// Reads from a view it does not own, so the bytes must outlive the decoder. Nested messages are
// parsed in place as ranges of the same view, which makes every reported offset count from the
// start of the whole input.
class Decoder {
 public:
  explicit Decoder(std::string_view bytes) : bytes_(bytes) {}

  // Parses the fields in [begin, end) and calls itself for nested messages. An empty range gives a
  // message without fields, and the first malformed field ends the whole parse. Throughout, `at`
  // never passes `end`, which the unsigned subtractions `end - at` depend on.
  std::expected<OnnxMessage, std::string> message(Kind kind, std::size_t begin, std::size_t end, int depth) {
    OnnxMessage message{kind, {}};
    std::size_t at = begin;
    while (at < end) {
      const std::size_t tag_at = at;
      auto tag = varint(at, end);
      if (!tag) return std::unexpected(tag.error());
      // A tag holds the field number above three bits of wire type: byte 0x3A is 58, which splits
      // into number 7 and wire type 2.
      const std::uint64_t number = *tag >> 3;
      const auto wire = static_cast<std::uint8_t>(*tag & 7);
      // The upper bound is 2^29 - 1, protobuf's largest field number, and it also makes the
      // narrowing to 32 bits below lossless.
      if (number == 0 || number > 536'870'911) return std::unexpected(at_byte("invalid field number", tag_at));
      OnnxField field;
      field.number = static_cast<std::uint32_t>(number);
      switch (wire) {
        case 0: {
          auto value = varint(at, end);
          if (!value) return std::unexpected(value.error());
          field.wire = WireType::Varint;
          field.scalar = *value;
          break;
        }
        case 1:
        case 5: {
          const std::size_t width = wire == 1 ? 8 : 4;
          if (end - at < width) return std::unexpected(at_byte("truncated fixed-width value", at));
          std::uint64_t value = 0;
          for (std::size_t i = 0; i < width; ++i) {
            // Assembles the value with the lowest byte first, whatever the host's byte order: 00
            // 00 80 3F gives 0x3F800000. Going through unsigned char stops bytes of 0x80 and above
            // from being sign-extended into the higher bits.
            value |= static_cast<std::uint64_t>(static_cast<unsigned char>(bytes_[at + i])) << (8 * i);
          }
          at += width;
          field.wire = wire == 1 ? WireType::Fixed64 : WireType::Fixed32;
          field.scalar = value;
          break;
        }
        case 2: {
          const std::size_t length_at = at;
          auto length = varint(at, end);
          if (!length) return std::unexpected(length.error());
          // The length is compared with the space left, not added to `at`, because a huge length
          // could overflow the sum and slip past the test.
          if (*length > end - at) return std::unexpected(at_byte("length runs past the end of the data", length_at));
          const std::size_t body_end = at + static_cast<std::size_t>(*length);
          field.wire = WireType::LengthDelimited;
          const auto rule = message_field(kind, field.number);
          if (rule) {
            // Bounds the recursion, so that deep nesting ends in an error and not in an exhausted
            // call stack. The root message has depth 0.
            if (depth >= kOnnxNestingLimit) {
              return std::unexpected(at_byte("messages are nested more than 100 levels deep", at));
            }
            auto child = this->message(rule->kind, at, body_end, depth + 1);
            if (!child) return std::unexpected(child.error());
            if (!rule->repeated) {
              // A singular message seen before absorbs the new one. The `continue` skips the push
              // at the end of the loop, so `at` has to be advanced here as well.
              if (OnnxMessage* existing = message.child(field.number)) {
                merge_into(*existing, std::move(*child));
                at = body_end;
                continue;
              }
            }
            field.decoded = true;
            field.message = std::move(*child);
          } else {
            // Copies the bytes, which leaves the finished tree independent of the input buffer.
            // Packed number lists also end up here and are written back unchanged.
            field.bytes.assign(bytes_.substr(at, body_end - at));
          }
          at = body_end;
          break;
        }
        // Nothing tells how long a field of another wire type is in this decoder, so it cannot be
        // skipped and the parse stops.
        default:
          return std::unexpected(at_byte("unsupported wire type " + std::to_string(wire), tag_at));
      }
      message.fields.push_back(std::move(field));
    }
    return message;
  }

 private:
  // Reads seven bits per byte, lowest group first, and moves `at` past the bytes used. AC 02 gives
  // 44 + (2 << 7) = 300. Errors name the first byte of the number, not the one where reading
  // stopped.
  std::expected<std::uint64_t, std::string> varint(std::size_t& at, std::size_t end) const {
    const std::size_t start = at;
    std::uint64_t value = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      if (at >= end) return std::unexpected(at_byte("truncated varint", start));
      const auto byte = static_cast<unsigned char>(bytes_[at++]);
      // Nine bytes supply 63 bits, so the tenth may add only one. A value above 1 would lose bits
      // or ask for an eleventh byte.
      if (shift == 63 && byte > 1) return std::unexpected(at_byte("varint overflows 64 bits", start));
      value |= static_cast<std::uint64_t>(byte & 0x7f) << shift;
      if ((byte & 0x80) == 0) return value;
    }
    return std::unexpected(at_byte("varint overflows 64 bits", start));
  }

  static std::string at_byte(std::string what, std::size_t offset) {
    return what + " at byte " + std::to_string(offset);
  }

  std::string_view bytes_;
};

// The inverse of the decoder's varint: 300 is written as AC 02 and zero as a single 00 byte. It
// uses the shortest form, so input with padded varints comes back shorter.
void put_varint(std::string& out, std::uint64_t value) {
  while (value >= 0x80) {
    out.push_back(static_cast<char>((value & 0x7f) | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<char>(value));
}

void put_tag(std::string& out, std::uint32_t number, WireType wire) {
  // The enumerator's value goes into the low three bits as it is, so the WireType values must
  // equal protobuf's wire type numbers.
  put_varint(out, (static_cast<std::uint64_t>(number) << 3) | static_cast<std::uint64_t>(wire));
}

// Has to count exactly the bytes that put_varint writes: 1 for 127, 2 for 128 and for 300.
std::size_t varint_size(std::uint64_t value) {
  std::size_t size = 1;
  while (value >= 0x80) {
    value >>= 7;
    ++size;
  }
  return size;
}

// The encoded size of a message, so that a child's length can be written
// before the child itself and no nested message is built apart and copied.
std::size_t encoded_size(const OnnxMessage& message) {
  std::size_t size = 0;
  for (const OnnxField& field : message.fields) {
    // A raw field number 1 holding "abc" counts 1 byte of tag, 1 of length and 3 of data, 5 in
    // all. A child message made of just that field, stored as field 7, counts 1 + 1 + 5 = 7.
    size += varint_size((static_cast<std::uint64_t>(field.number) << 3) | static_cast<std::uint64_t>(field.wire));
    switch (field.wire) {
      case WireType::Varint: size += varint_size(field.scalar); break;
      case WireType::Fixed64: size += 8; break;
      case WireType::Fixed32: size += 4; break;
      case WireType::LengthDelimited: {
        const std::size_t body = field.decoded ? encoded_size(field.message) : field.bytes.size();
        size += varint_size(body) + body;
        break;
      }
    }
  }
  return size;
}

// Writes the fields in list order, without sorting them by number, so moving a field in the tree
// changes the bytes and any digest taken of them.
void encode_into(std::string& out, const OnnxMessage& message) {
  for (const OnnxField& field : message.fields) {
    put_tag(out, field.number, field.wire);
    switch (field.wire) {
      case WireType::Varint: put_varint(out, field.scalar); break;
      case WireType::Fixed64:
      case WireType::Fixed32: {
        const int width = field.wire == WireType::Fixed64 ? 8 : 4;
        for (int i = 0; i < width; ++i) out.push_back(static_cast<char>((field.scalar >> (8 * i)) & 0xff));
        break;
      }
      case WireType::LengthDelimited:
        // The flag alone selects the source: once it is set, the message is written and the
        // `bytes` member is ignored.
        if (field.decoded) {
          put_varint(out, encoded_size(field.message));
          encode_into(out, field.message);
        } else {
          put_varint(out, field.bytes.size());
          out += field.bytes;
        }
        break;
    }
  }
}

}  // namespace

// Searches from the back because the last occurrence of a singular protobuf field counts. A
// missing field and an empty string both give an empty view.
std::string_view OnnxMessage::string_field(std::uint32_t number) const {
  for (auto it = fields.rbegin(); it != fields.rend(); ++it) {
    if (it->number == number && it->wire == WireType::LengthDelimited && !it->decoded) return it->bytes;
  }
  return {};
}

// Keeps the order of the fields, which matters for node inputs and outputs since ONNX identifies
// those by position.
std::vector<std::string_view> OnnxMessage::repeated_strings(std::uint32_t number) const {
  std::vector<std::string_view> values;
  for (const OnnxField& field : fields) {
    if (field.number == number && field.wire == WireType::LengthDelimited && !field.decoded) {
      values.push_back(field.bytes);
    }
  }
  return values;
}

// Replaces the first field with this number, or appends one if there is none, so an existing field
// keeps its place in the encoding. With fields 2:"a", 5, 2:"b", setting number 2 to "c" leaves
// 2:"c", 5.
void OnnxMessage::set_string_field(std::uint32_t number, std::string_view value) {
  const auto first = std::find_if(fields.begin(), fields.end(), [&](const OnnxField& f) { return f.number == number; });
  if (first == fields.end()) {
    fields.push_back(OnnxField::length_delimited(number, std::string(value)));
    return;
  }
  *first = OnnxField::length_delimited(number, std::string(value));
  // Later fields with the same number have to go, since string_field would otherwise return the
  // last of them and not the new value.
  const auto index = first - fields.begin();
  std::erase_if(fields, [&, i = std::ptrdiff_t{0}](const OnnxField& f) mutable {
    return i++ > index && f.number == number;
  });
}

// Returns the first decoded match. For singular fields of a parsed model that is the only one, as
// the decoder merges repeats. Adding fields to this message can move the child and leave the
// pointer dangling.
OnnxMessage* OnnxMessage::child(std::uint32_t number) {
  for (OnnxField& field : fields) {
    if (field.number == number && field.decoded) return &field.message;
  }
  return nullptr;
}

const OnnxMessage* OnnxMessage::child(std::uint32_t number) const {
  // Casting const away only reuses the search, which modifies nothing, and the result is const
  // again on return.
  return const_cast<OnnxMessage*>(this)->child(number);
}

// The pointers allow editing in place, in field order, but adding or removing fields of this
// message invalidates them.
std::vector<OnnxMessage*> OnnxMessage::children(std::uint32_t number) {
  std::vector<OnnxMessage*> found;
  for (OnnxField& field : fields) {
    if (field.number == number && field.decoded) found.push_back(&field.message);
  }
  return found;
}

std::vector<const OnnxMessage*> OnnxMessage::children(std::uint32_t number) const {
  std::vector<const OnnxMessage*> found;
  for (const OnnxField& field : fields) {
    if (field.number == number && field.decoded) found.push_back(&field.message);
  }
  return found;
}

// Appends without looking for an existing child. For a singular field that already exists, child
// would go on returning the earlier one.
void OnnxMessage::add_child(std::uint32_t number, OnnxMessage message) {
  fields.push_back(OnnxField::child(number, std::move(message)));
}

OnnxField OnnxField::varint(std::uint32_t number, std::uint64_t value) {
  OnnxField field;
  field.number = number;
  field.wire = WireType::Varint;
  field.scalar = value;
  return field;
}

// Stores a value as raw bytes and leaves `decoded` at its default; string_field and
// repeated_strings pass over fields that have it set.
OnnxField OnnxField::length_delimited(std::uint32_t number, std::string bytes) {
  OnnxField field;
  field.number = number;
  field.wire = WireType::LengthDelimited;
  field.bytes = std::move(bytes);
  return field;
}

OnnxField OnnxField::child(std::uint32_t number, OnnxMessage message) {
  OnnxField field;
  field.number = number;
  field.wire = WireType::LengthDelimited;
  // Marks the field so that child, children and the encoder use the message. Without it the field
  // would be encoded from its empty `bytes`.
  field.decoded = true;
  field.message = std::move(message);
  return field;
}

// Starts at depth 0 with the whole input as one model. Only the wire format is checked, so empty
// input succeeds with an empty model, and callers must test for the parts they need.
std::expected<OnnxMessage, std::string> parse_onnx_model(std::string_view bytes) {
  Decoder decoder(bytes);
  return decoder.message(Kind::Model, 0, bytes.size(), 0);
}

std::expected<std::string, std::string> encode_onnx_model(const OnnxMessage& model) {
  const std::size_t size = encoded_size(model);
  // The size is checked before any output is allocated. The limit is 2^31 - 1, or 2147483647
  // bytes.
  if (size > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
    return std::unexpected("the encoded model is " + std::to_string(size) +
                           " bytes, more than protobuf's 2 GiB message limit");
  }
  std::string out;
  // The exact size is known, so the string does not have to grow and copy itself during encoding.
  out.reserve(size);
  encode_into(out, model);
  return out;
}

// Builds a one-dimensional tensor whose only dimension is the number of values. For {0, 1, 2} the
// dimension is 3 and the packed data is 00 01 02. A negative value is converted to unsigned and
// takes ten bytes.
OnnxMessage int64_initializer(std::string_view name, std::span<const std::int64_t> values) {
  std::string packed;
  for (const std::int64_t value : values) put_varint(packed, static_cast<std::uint64_t>(value));
  OnnxMessage tensor{Kind::Tensor, {}};
  tensor.fields.push_back(OnnxField::varint(onnx_field::kTensorDims, values.size()));
  tensor.fields.push_back(OnnxField::varint(onnx_field::kTensorDataType, kOnnxInt64DataType));
  tensor.fields.push_back(OnnxField::length_delimited(onnx_field::kTensorInt64Data, std::move(packed)));
  tensor.fields.push_back(OnnxField::length_delimited(onnx_field::kTensorName, std::string(name)));
  return tensor;
}

OnnxMessage zero_int_attribute(std::string_view name) {
  OnnxMessage attribute{Kind::Attribute, {}};
  attribute.fields.push_back(OnnxField::length_delimited(onnx_field::kAttributeName, std::string(name)));
  // The zero is stored as a field of its own because the encoder writes just what the list
  // contains and supplies no defaults.
  attribute.fields.push_back(OnnxField::varint(onnx_field::kAttributeInt, 0));
  attribute.fields.push_back(OnnxField::varint(onnx_field::kAttributeType, kOnnxIntAttributeType));
  return attribute;
}

// The results index the span that was passed in, in ascending order, and are not positions in a
// graph's field list. Every pointer must be non-null, as each is dereferenced.
std::vector<std::size_t> sampling_node_positions(std::span<const OnnxMessage* const> nodes) {
  std::vector<std::size_t> positions;
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    if (nodes[i]->string_field(onnx_field::kNodeOpType) == "RandomNormalLike") positions.push_back(i);
  }
  return positions;
}

OnnxMessage onnx_node(std::string_view op_type, std::vector<std::string> inputs, std::vector<std::string> outputs,
                      std::string_view name, std::vector<OnnxMessage> attributes) {
  // The fields are added in a fixed order: inputs, outputs, name, operator, attributes. Encoding
  // keeps that order, so rearranging these lines would alter the digest that
  // prepare_lama_directml_model compares.
  OnnxMessage node{Kind::Node, {}};
  for (std::string& input : inputs) node.fields.push_back(OnnxField::length_delimited(onnx_field::kNodeInput, std::move(input)));
  for (std::string& output : outputs) {
    node.fields.push_back(OnnxField::length_delimited(onnx_field::kNodeOutput, std::move(output)));
  }
  node.fields.push_back(OnnxField::length_delimited(onnx_field::kNodeName, std::string(name)));
  node.fields.push_back(OnnxField::length_delimited(onnx_field::kNodeOpType, std::string(op_type)));
  for (OnnxMessage& attribute : attributes) node.add_child(onnx_field::kNodeAttribute, std::move(attribute));
  return node;
}

}  // namespace ambrisa::ml
