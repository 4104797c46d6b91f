#pragma once

// The argument readers of the command endpoint. An operation's input is one
// JSON value whose object members are its arguments; a key that is absent or
// null counts as not given. Every failure is an invalid_request whose message
// names the key.
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "ambrisa/platform/uuid.hpp"
#include "ambrisa/commands/error.hpp"

namespace ambrisa::commands {

template <class T>
using ArgResult = std::expected<T, CommandError>;

// A date-time written with its offset, held as the UTC instant.
using InstantMicros = std::chrono::sys_time<std::chrono::microseconds>;

ArgResult<std::optional<std::string>> optional_string_input(const nlohmann::json& input, std::string_view key);
ArgResult<std::string> required_string_input(const nlohmann::json& input, std::string_view key);
ArgResult<std::optional<ambrisa::platform::Uuid>> optional_uuid_input(const nlohmann::json& input,
                                                                      std::string_view key);
ArgResult<ambrisa::platform::Uuid> required_uuid_input(const nlohmann::json& input, std::string_view key);
ArgResult<std::optional<bool>> optional_bool_input(const nlohmann::json& input, std::string_view key);
ArgResult<bool> required_bool_input(const nlohmann::json& input, std::string_view key);
ArgResult<std::optional<std::uint16_t>> optional_u16_input(const nlohmann::json& input, std::string_view key);
ArgResult<std::optional<std::uint8_t>> optional_u8_input(const nlohmann::json& input, std::string_view key);
ArgResult<std::optional<float>> optional_f32_input(const nlohmann::json& input, std::string_view key);
ArgResult<std::optional<InstantMicros>> optional_rfc3339_input(const nlohmann::json& input, std::string_view key);

// assetIds: an array of 1 to 1000 UUID texts, in request order, repeats kept.
ArgResult<std::vector<ambrisa::platform::Uuid>> asset_ids_input(const nlohmann::json& input);

// A JSON integer written without fraction or exponent, 0 to `maximum`; none otherwise.
std::optional<std::uint64_t> json_unsigned_integer(const nlohmann::json& value, std::uint64_t maximum);

// An RFC 3339 date-time with a "Z" or numeric offset (seconds may carry a
// fraction of up to nine digits); none when the text is not one.
std::optional<InstantMicros> parse_rfc3339(std::string_view text);

// The switch rule of a few boolean members: on only for the JSON value true.
bool switch_input(const nlohmann::json& input, std::string_view key);

}  // namespace ambrisa::commands
