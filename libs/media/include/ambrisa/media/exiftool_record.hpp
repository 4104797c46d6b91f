#pragma once

// ExifTool's group-qualified JSON ("-json -G1 -a -s") as evidence: when the
// output counts as one record, and how a tag is looked up when ExifTool gives
// it under several groups. Entries are visited in ascending byte order of
// their keys (nlohmann::json keeps objects sorted so), and "first" always
// means first in that order. The lookups never fail: every doubt is absent.

#include <cstdint>
#include <expected>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "ambrisa/media/error.hpp"

namespace ambrisa::media {

inline constexpr std::string_view kRecordEngineName = "exiftool-libvips";

// The only record of the output, its SourceFile entries removed. Fails (engine
// "exiftool-libvips") unless the output is an array of exactly one object, or
// when the record carries a non-blank Error text.
std::expected<nlohmann::json, MediaEngineError> single_exiftool_record(const nlohmann::json& output,
                                                                      const std::string& path);

// Whether `key` is the tag itself or a group-qualified form of it ("G:Tag").
bool tag_key_matches(std::string_view key, std::string_view tag);

// The text a value gives: a string trimmed of white space, a number's JSON text.
std::optional<std::string> entry_text(const nlohmann::json& value);

// The text all matching entries agree on; absent when none or when two differ.
std::optional<std::string> unique_tag_text(const nlohmann::json& record, std::string_view tag);
// The same over keys that are exactly one of the groups, ":" and the tag.
std::optional<std::string> unique_group_tag_text(const nlohmann::json& record,
                                                 std::initializer_list<std::string_view> groups,
                                                 std::string_view tag);
// The first matching entry that gives a non-empty text.
std::optional<std::string> first_tag_text(const nlohmann::json& object, std::string_view tag);
// A copy of the first matching entry's value, whatever its type.
std::optional<nlohmann::json> first_tag_value(const nlohmann::json& record, std::string_view tag);
// unique_tag_text read as a whole signed decimal integer.
std::optional<std::int64_t> tag_i64(const nlohmann::json& record, std::string_view tag);
// first_tag_text read as a whole unsigned decimal integer.
std::optional<std::uint64_t> tag_u64(const nlohmann::json& object, std::string_view tag);

// Parses a tool's standard output as one JSON document; the error is the
// parser's description of the fault.
std::expected<nlohmann::json, std::string> parse_tool_json(std::string_view output);

}  // namespace ambrisa::media
