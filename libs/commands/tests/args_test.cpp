// The argument readers: what counts as not given, the accepted JSON types and
// the exact invalid_request messages.
#include <gtest/gtest.h>

#include <functional>

#include "ambrisa/commands/args.hpp"

namespace ambrisa::commands {
namespace {

// What a reader made of one input: "ok:<value>", "none" or the message.
using Reader = std::function<std::string(const nlohmann::json&)>;

// get_if gives null for any other kind of error, and the fixed text then makes the comparison fail
// readably.
std::string message_of(const CommandError& error) {
  const auto* invalid = std::get_if<command_errors::InvalidRequest>(&error);
  return invalid ? invalid->message : "not an invalid_request";
}

// For required readers: a success is always a value, so show_value writes the "ok:" prefix itself.
template <class T, class Show>
std::string show(const ArgResult<T>& result, Show show_value) {
  if (!result) return message_of(result.error());
  return show_value(*result);
}

// For optional readers, which have three outcomes: an error message, "none" for a value not given,
// or "ok:" plus the shown value. The prefix is added here, so the callbacks below leave it out.
template <class T, class Show>
std::string show_optional(const ArgResult<std::optional<T>>& result, Show show_value) {
  if (!result) return message_of(result.error());
  return *result ? "ok:" + show_value(**result) : "none";
}

// Each reader below fixes one function and one key, so the table can treat them alike and the
// expected messages can name the key.
const Reader kUuid = [](const nlohmann::json& in) {
  return show_optional(optional_uuid_input(in, "assetId"), [](const auto& v) { return v.to_string(); });
};
const Reader kRequiredUuid = [](const nlohmann::json& in) {
  return show(required_uuid_input(in, "assetId"), [](const auto& v) { return "ok:" + v.to_string(); });
};
// std::to_string prints the promoted integer, so the 8-bit reader below also shows digits and not
// a character.
const Reader kU16 = [](const nlohmann::json& in) {
  return show_optional(optional_u16_input(in, "limit"), [](auto v) { return std::to_string(v); });
};
const Reader kU8 = [](const nlohmann::json& in) {
  return show_optional(optional_u8_input(in, "rating"), [](auto v) { return std::to_string(v); });
};
// std::to_string gives a float six decimals, hence "3.000000" for 3 and "0.000000" for 1e-50.
const Reader kF32 = [](const nlohmann::json& in) {
  return show_optional(optional_f32_input(in, "threshold"), [](float v) { return std::to_string(v); });
};
const Reader kBool = [](const nlohmann::json& in) {
  return show_optional(optional_bool_input(in, "paused"), [](bool v) { return std::string(v ? "true" : "false"); });
};
// A required reader goes through show, so this callback carries the "ok:" that kBool gets from
// show_optional.
const Reader kRequiredBool = [](const nlohmann::json& in) {
  return show(required_bool_input(in, "paused"), [](bool v) { return std::string(v ? "ok:true" : "ok:false"); });
};
// The brackets make an empty string and outer spaces visible: "" shows as ok:[].
const Reader kRequiredString = [](const nlohmann::json& in) {
  return show(required_string_input(in, "query"), [](const std::string& v) { return "ok:[" + v + "]"; });
};
const Reader kString = [](const nlohmann::json& in) {
  return show_optional(optional_string_input(in, "query"), [](const std::string& v) { return "[" + v + "]"; });
};
// Shows the raw tick count since the epoch. The cases expect 1000000 for one second, so a tick is
// a microsecond; 01:00:01.5 at +01:00 is 00:00:01.5 UTC and gives 1500000.
const Reader kRfc3339 = [](const nlohmann::json& in) {
  return show_optional(optional_rfc3339_input(in, "startAt"),
                       [](auto v) { return std::to_string(v.time_since_epoch().count()); });
};

// The canonical lower-case form. The upper-case, undashed, braced and urn spellings in the table
// must all come back as this text.
constexpr const char* kId = "0f4d2c9e-6a1b-4c3d-9e8f-7a6b5c4d3e2f";

// One row of the table. The reader is held by pointer, so no function object is copied and rows
// can share one.
struct Case {
  const char* name;
  const Reader* reader;
  const char* input;
  std::string expected;
};

// Runs one input through one reader per row and compares the outcome text, so a changed message
// fails just like a changed value.
TEST(CommandArgs, ReadersAndTheirMessages) {
  const std::string ok_id = std::string("ok:") + kId;
  // Number rows sit at the edges: 65535 fits 16 bits and 65536 does not. 10.0 and 1e1 equal ten
  // but parse as floating point, so the integer reader refuses them. 1e39 is beyond the largest
  // float, whereas 1e-50 rounds to zero and is accepted. Null counts as absent: an error for a
  // required reader, "none" for an optional one.
  const Case cases[] = {
      {"array input", &kRequiredUuid, "[]", "command input must be an object"},
      {"number input", &kString, "42", "command input must be an object"},
      {"null required", &kRequiredUuid, R"({"assetId":null})", "assetId is required"},
      {"absent required", &kRequiredUuid, "{}", "assetId is required"},
      {"null optional", &kUuid, R"({"assetId":null})", "none"},
      {"uuid number", &kUuid, R"({"assetId":7})", "assetId must be a string"},
      {"uuid empty", &kUuid, R"({"assetId":""})", "assetId must be a UUID"},
      {"uuid leading space", &kUuid, R"({"assetId":" 0f4d2c9e-6a1b-4c3d-9e8f-7a6b5c4d3e2f"})", "assetId must be a UUID"},
      {"uuid upper", &kUuid, R"({"assetId":"0F4D2C9E-6A1B-4C3D-9E8F-7A6B5C4D3E2F"})", ok_id},
      {"uuid simple", &kUuid, R"({"assetId":"0f4d2c9e6a1b4c3d9e8f7a6b5c4d3e2f"})", ok_id},
      {"uuid braced", &kUuid, R"({"assetId":"{0f4d2c9e-6a1b-4c3d-9e8f-7a6b5c4d3e2f}"})", ok_id},
      {"uuid urn", &kUuid, R"({"assetId":"urn:uuid:0f4d2c9e-6a1b-4c3d-9e8f-7a6b5c4d3e2f"})", ok_id},
      {"u16 max", &kU16, R"({"limit":65535})", "ok:65535"},
      {"u16 over", &kU16, R"({"limit":65536})", "limit must be an unsigned 16-bit integer"},
      {"u16 negative", &kU16, R"({"limit":-1})", "limit must be an unsigned 16-bit integer"},
      {"u16 fraction form", &kU16, R"({"limit":10.0})", "limit must be an unsigned 16-bit integer"},
      {"u16 exponent form", &kU16, R"({"limit":1e1})", "limit must be an unsigned 16-bit integer"},
      {"u16 text", &kU16, R"({"limit":"10"})", "limit must be an unsigned 16-bit integer"},
      {"u8 max", &kU8, R"({"rating":255})", "ok:255"},
      {"u8 over", &kU8, R"({"rating":256})", "rating must be an unsigned 8-bit integer"},
      {"f32 beyond range", &kF32, R"({"threshold":1e39})", "threshold must be a finite number"},
      {"f32 integer", &kF32, R"({"threshold":3})", "ok:3.000000"},
      {"f32 tiny", &kF32, R"({"threshold":1e-50})", "ok:0.000000"},
      {"f32 text", &kF32, R"({"threshold":"1"})", "threshold must be a finite number"},
      {"bool text", &kBool, R"({"paused":"true"})", "paused must be a boolean"},
      {"bool value", &kBool, R"({"paused":false})", "ok:false"},
      {"required bool absent", &kRequiredBool, "{}", "paused is required"},
      {"required bool number", &kRequiredBool, R"({"paused":1})", "paused must be a boolean"},
      {"empty string is a value", &kRequiredString, R"({"query":""})", "ok:[]"},
      {"string kept as is", &kString, R"({"query":"  a "})", "ok:[  a ]"},
      {"string number", &kRequiredString, R"({"query":1})", "query must be a string"},
      {"rfc3339 utc", &kRfc3339, R"({"startAt":"1970-01-01T00:00:01Z"})", "ok:1000000"},
      {"rfc3339 offset", &kRfc3339, R"({"startAt":"1970-01-01T01:00:01.5+01:00"})", "ok:1500000"},
      {"rfc3339 no offset", &kRfc3339, R"({"startAt":"2024-05-01T12:00:00"})", "startAt must be RFC3339"},
      {"rfc3339 bad date", &kRfc3339, R"({"startAt":"2024-02-30T12:00:00Z"})", "startAt must be RFC3339"},
      {"rfc3339 number", &kRfc3339, R"({"startAt":5})", "startAt must be a string"},
  };
  // The row's name is printed on a mismatch, since the inputs alone look much alike.
  for (const Case& c : cases) {
    // The server's body reader keeps number kinds as written, as nlohmann's parser does.
    EXPECT_EQ((*c.reader)(nlohmann::json::parse(c.input)), c.expected) << c.name;
  }
}

// A switch has no error path: the reader gives a plain bool, and anything but a JSON true means
// off.
TEST(CommandArgs, SwitchesAreOnOnlyForTrue) {
  EXPECT_TRUE(switch_input(nlohmann::json::parse(R"({"includeInactive":true})"), "includeInactive"));
  // Covers the near misses: the text "true", the number 1, an absent key and an input that is no
  // object.
  for (const char* off : {R"({"includeInactive":"true"})", R"({"includeInactive":1})", "{}", "[]"}) {
    EXPECT_FALSE(switch_input(nlohmann::json::parse(off), "includeInactive")) << off;
  }
}

}  // namespace
}  // namespace ambrisa::commands
