#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "ambrisa/platform/uuid.hpp"

namespace ambrisa::ml {

// One model profile as the programs exchange it and the catalog registers it
// per space (model_profiles).
struct ModelProfileDescriptor {
  platform::Uuid model_profile_id;
  std::string capability;
  std::string profile_version;
  nlohmann::json manifest;
};

}  // namespace ambrisa::ml
