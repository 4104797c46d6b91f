#pragma once

// A JSON object with one member set or taken out, for tables of reader inputs
// that each differ from a valid record in one place.
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

namespace ambrisa::editing::testing {

inline nlohmann::json with(nlohmann::json value, const std::string& key, nlohmann::json member) {
  value[key] = std::move(member);
  return value;
}

inline nlohmann::json without(nlohmann::json value, const std::string& key) {
  value.erase(key);
  return value;
}

}  // namespace ambrisa::editing::testing
