/*
 * Reads typed arguments from a command's JSON input and words failures for the program that
 * called. Each optional reader first hands calls from other programs to the matching *_input
 * function and handles desktop calls itself. On that path desktop_member finds the member and
 * treats absent and null alike, and the reader then checks the type and range. Required readers
 * wrap the optional ones in require. Failures made here come back as the error of an ArgResult,
 * not as exceptions, so each step tests its result before reading it.
 */
#include "common/call_args.hpp"

#include <array>

#include "ambrisa/platform/utf8.hpp"

namespace ambrisa::commands {
namespace {

using platform::Uuid;

// Plain range tests also accept any char value: bytes of multi-byte characters fall outside all
// three ranges and count as not hexadecimal.
bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

CommandError invalid(std::string message) { return command_errors::InvalidRequest{std::move(message)}; }

std::string missing_message(const CommandCall& call, std::string_view key) {
  return "Command " + std::string(call.operation) + " is missing its argument `" + std::string(key) + "`.";
}

std::string wrong_type_message(const CommandCall& call, std::string_view key, std::string_view expected) {
  return "Command " + std::string(call.operation) + " has an invalid argument `" + std::string(key) +
         "`: expected " + std::string(expected) + ".";
}

bool desktop(const CommandCall& call) { return call.program == Program::desktop; }

// The desktop's member lookup: none when absent or null; a non-object input
// fails as the IPC layer's unreadable arguments.
ArgResult<const nlohmann::json*> desktop_member(const CommandCall& call, std::string_view key) {
  if (!call.input.is_object()) {
    return std::unexpected(
        invalid("Command " + std::string(call.operation) + " cannot read its arguments: they are not a JSON object."));
  }
  auto found = call.input.find(key);
  if (found == call.input.end() || found->is_null()) return nullptr;
  // Points into call.input, so the result may be used only while that input is alive and
  // unchanged.
  return &*found;
}

// Makes an optional result mandatory. There are two layers: value holds an error or an optional,
// and the optional may be empty. An error passes through unchanged, so a wrong type is not
// reported as a missing argument.
template <class T>
ArgResult<T> require(const CommandCall& call, std::string_view key, ArgResult<std::optional<T>> value) {
  if (!value) return std::unexpected(std::move(value.error()));
  // Tests presence and not the content, so a required boolean that is false is accepted.
  if (!*value) return std::unexpected(invalid(desktop(call) ? missing_message(call, key) : std::string(key) + " is required"));
  return std::move(**value);
}

// A desktop integer member no larger than `maximum`, written as an integer.
ArgResult<std::optional<std::uint64_t>> desktop_unsigned(const CommandCall& call, std::string_view key,
                                                         std::uint64_t maximum, std::string_view expected) {
  auto value = desktop_member(call, key);
  if (!value) return std::unexpected(std::move(value.error()));
  if (*value == nullptr) return std::nullopt;
  auto number = json_unsigned_integer(**value, maximum);
  // A number the reader refuses, such as 256 with a maximum of 255, is worded as a wrong type.
  // Callers rely on this bound when they narrow the result.
  if (!number) return std::unexpected(invalid(wrong_type_message(call, key, expected)));
  return number;
}

ArgResult<Uuid> desktop_uuid_text(const std::string& text) {
  auto parsed = Uuid::parse(text);
  if (!parsed) return std::unexpected(invalid(uuid_reader_message(text)));
  return *parsed;
}

}  // namespace

// Expects a text that has already failed to parse, and only finds the reason. Characters are
// checked first, then the groups if there is a hyphen, and the length is what remains.
std::string uuid_reader_message(std::string_view text) {
  std::string_view core = text;
  std::size_t offset = 0;
  // Strips the prefix or the braces but remembers how much was cut, so positions refer to the full
  // text: in {zz} the first bad character is reported at 1, not 0.
  if (text.starts_with("urn:uuid:")) {
    core = text.substr(9);
    offset = 9;
  } else if (text.size() >= 2 && text.front() == '{' && text.back() == '}') {
    core = text.substr(1, text.size() - 2);
    offset = 1;
  }
  for (std::size_t i = 0; i < core.size(); ++i) {
    if (is_hex(core[i]) || core[i] == '-') continue;
    const std::size_t at = offset + i;
    // One byte is the fallback when no character can be decoded at this position. Otherwise the
    // whole character is quoted, both bytes of é for example.
    std::size_t length = 1;
    if (auto point = platform::decode_utf8(text, at)) length = point->length;
    return "invalid character: found `" + std::string(text.substr(at, length)) + "` at " + std::to_string(at);
  }
  if (core.find('-') != std::string_view::npos) {
    // Starts with one empty group and opens another at each hyphen: ab-cd gives lengths 2 and 2,
    // reported as 2 groups where 5 are expected.
    std::vector<std::size_t> groups{0};
    for (char c : core) {
      if (c == '-') groups.push_back(0);
      else ++groups.back();
    }
    if (groups.size() != 5) return "invalid group count: expected 5, found " + std::to_string(groups.size());
    static constexpr std::array<std::size_t, 5> kLengths{8, 4, 4, 4, 12};
    for (std::size_t g = 0; g < 5; ++g) {
      if (groups[g] != kLengths[g]) {
        // Groups are numbered from zero, so 8-4-4-3-12 is reported as group 3: expected 4, found
        // 3.
        return "invalid group length in group " + std::to_string(g) + ": expected " + std::to_string(kLengths[g]) +
               ", found " + std::to_string(groups[g]);
      }
    }
  }
  // Counts the whole text, including any prefix or braces.
  return "invalid length: found " + std::to_string(text.size());
}

ArgResult<std::optional<std::string>> optional_string_arg(const CommandCall& call, std::string_view key) {
  if (!desktop(call)) return optional_string_input(call.input, key);
  auto value = desktop_member(call, key);
  if (!value) return std::unexpected(std::move(value.error()));
  if (*value == nullptr) return std::nullopt;
  if (!(*value)->is_string()) return std::unexpected(invalid(wrong_type_message(call, key, "a string")));
  return (*value)->get<std::string>();
}

ArgResult<std::string> required_string_arg(const CommandCall& call, std::string_view key) {
  return require(call, key, optional_string_arg(call, key));
}

ArgResult<std::optional<Uuid>> optional_uuid_arg(const CommandCall& call, std::string_view key) {
  if (!desktop(call)) return optional_uuid_input(call.input, key);
  // Reading it as a string first means a number or object fails with the wrong-type message, and
  // only real strings reach the UUID parser.
  auto text = optional_string_arg(call, key);
  if (!text) return std::unexpected(std::move(text.error()));
  if (!*text) return std::nullopt;
  auto parsed = desktop_uuid_text(**text);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  return *parsed;
}

ArgResult<Uuid> required_uuid_arg(const CommandCall& call, std::string_view key) {
  return require(call, key, optional_uuid_arg(call, key));
}

ArgResult<std::optional<bool>> optional_bool_arg(const CommandCall& call, std::string_view key) {
  if (!desktop(call)) return optional_bool_input(call.input, key);
  auto value = desktop_member(call, key);
  if (!value) return std::unexpected(std::move(value.error()));
  if (*value == nullptr) return std::nullopt;
  // Only JSON true and false pass; the number 1 and the text "true" are refused.
  if (!(*value)->is_boolean()) return std::unexpected(invalid(wrong_type_message(call, key, "a boolean")));
  return (*value)->get<bool>();
}

ArgResult<bool> required_bool_arg(const CommandCall& call, std::string_view key) {
  return require(call, key, optional_bool_arg(call, key));
}

ArgResult<std::optional<std::uint8_t>> optional_u8_arg(const CommandCall& call, std::string_view key) {
  if (!desktop(call)) return optional_u8_input(call.input, key);
  auto value = desktop_unsigned(call, key, 255, "an integer from 0 to 255");
  if (!value) return std::unexpected(std::move(value.error()));
  if (!*value) return std::nullopt;
  // Lossless, since desktop_unsigned has already refused anything above 255.
  return static_cast<std::uint8_t>(**value);
}

ArgResult<std::optional<std::uint16_t>> optional_u16_arg(const CommandCall& call, std::string_view key) {
  if (!desktop(call)) return optional_u16_input(call.input, key);
  auto value = desktop_unsigned(call, key, 65535, "an integer from 0 to 65535");
  if (!value) return std::unexpected(std::move(value.error()));
  if (!*value) return std::nullopt;
  return static_cast<std::uint16_t>(**value);
}

ArgResult<std::uint16_t> required_u16_arg(const CommandCall& call, std::string_view key) {
  return require(call, key, optional_u16_arg(call, key));
}

ArgResult<std::optional<InstantMicros>> optional_rfc3339_arg(const CommandCall& call, std::string_view key) {
  if (!desktop(call)) return optional_rfc3339_input(call.input, key);
  auto text = optional_string_arg(call, key);
  if (!text) return std::unexpected(std::move(text.error()));
  if (!*text) return std::nullopt;
  auto parsed = parse_rfc3339(**text);
  if (!parsed) {
    // Quotes both the text and the key, whereas a UUID failure on this path carries only the
    // reader's message without the key.
    return std::unexpected(invalid("invalid RFC 3339 timestamp `" + **text + "` in `" + std::string(key) +
                                   "`: expected YYYY-MM-DDTHH:MM:SS with an optional fraction and a Z or +HH:MM "
                                   "offset"));
  }
  return *parsed;
}

ArgResult<std::vector<Uuid>> asset_ids_arg(const CommandCall& call) {
  if (!desktop(call)) return asset_ids_input(call.input);
  auto value = desktop_member(call, "assetIds");
  if (!value) return std::unexpected(std::move(value.error()));
  // The list is mandatory, so null and absent both fail here. An empty array is accepted and gives
  // an empty list.
  if (*value == nullptr) return std::unexpected(invalid(missing_message(call, "assetIds")));
  if (!(*value)->is_array()) return std::unexpected(invalid(wrong_type_message(call, "assetIds", "an array of strings")));
  // Types are checked for the whole array before any id is parsed, so ["x", 5] fails as a wrong
  // type and not on the text x. The second loop can then read each element as a string.
  for (const auto& element : **value) {
    if (!element.is_string()) return std::unexpected(invalid(wrong_type_message(call, "assetIds", "an array of strings")));
  }
  std::vector<Uuid> ids;
  ids.reserve((*value)->size());
  for (const auto& element : **value) {
    auto parsed = desktop_uuid_text(element.get<std::string>());
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    ids.push_back(*parsed);
  }
  return ids;
}

}  // namespace ambrisa::commands
