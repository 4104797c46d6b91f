#pragma once

#include <optional>
#include <string_view>

#include "http/http_message.hpp"

namespace corbrin {

// Compares two byte strings of equal length over their whole length, so the
// time taken never depends on where the first difference lies.
bool equal_constant_time(std::string_view a, std::string_view b);

// The bearer rule: the first authorization header must be visible ASCII (space
// and tab allowed), exactly "Bearer " followed by the expected token.
bool bearer_matches(std::optional<std::string_view> authorization, std::string_view expected_token);
bool request_has_bearer(const HeaderList& headers, std::string_view expected_token);

}  // namespace corbrin
