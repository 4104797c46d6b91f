/*
 * Turns a fixed map into an EnvReader, so a test can supply variables without touching the process
 * environment; a missing name gives nullopt, while an empty value still counts as present.
 */
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "ambrisa/tessit/config.hpp"

namespace ambrisa::tessit::testing {

// An environment that holds exactly these variables.
inline EnvReader env_of(std::map<std::string, std::string> values) {
  return [values = std::move(values)](std::string_view name) -> std::optional<std::string> {
    auto it = values.find(std::string(name));
    if (it == values.end()) return std::nullopt;
    return it->second;
  };
}

}  // namespace ambrisa::tessit::testing
