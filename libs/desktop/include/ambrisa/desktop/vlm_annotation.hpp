#pragma once

// Captions and tags of one asset from a vision-language model (VLM) server
// on this machine: the settings read once at start-up, the analysis that
// sends the original's bytes and stores the checked answer, and the
// revocation of a stored answer.
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "ambrisa/db/pool.hpp"
#include "ambrisa/desktop/backend_location.hpp"
#include "ambrisa/library/context.hpp"
#include "ambrisa/ml/ai_resource_budget.hpp"
#include "ambrisa/ml/model_profile.hpp"
#include "ambrisa/ml/vlm_checks.hpp"
#include "ambrisa/platform/uuid.hpp"

namespace ambrisa::desktop {

struct VlmSettings {
  std::string model;
  std::string profile_version;
  nlohmann::json manifest;
  platform::Uuid model_profile_id;
  std::string prompt = "Describe the image and return concise tags.";
  // The endpoint and the bounds: 30 s, 32 MiB in, 256 KiB out, 4096
  // characters of caption, 128 tags of at most 256 characters.
  ml::VlmConfig limits;
  // Sent as "Authorization: Bearer ..."; never written anywhere else.
  std::optional<std::string> bearer_token;
};

// The fixed provenance manifest of the VLM profile.
nlohmann::json vlm_manifest();
ml::ModelProfileDescriptor vlm_profile_descriptor(const VlmSettings& settings);

// The settings from AMBRISA_VLM_ENDPOINT and its companions; none when the
// endpoint is not set.
std::expected<std::optional<VlmSettings>, std::string> read_vlm_settings(const EnvironmentLookup& lookup);

struct VlmCatalog {
  const db::Pool& pool;
  const platform::Uuid& space_id;
  const library::LibraryContext& library;
  const ml::AiResourceBudget& budget;
};

inline constexpr std::string_view kVlmDisabled = "VLM is disabled; configure an explicit local or HTTPS endpoint";
inline constexpr std::string_view kVlmRevokeDisabled = "VLM is disabled; there is no configured profile to revoke";

// The stored annotation as its reply's JSON text, or the failure's message.
std::expected<std::string, std::string> analyze_asset_with_vlm(const VlmCatalog& catalog,
                                                               const VlmSettings& settings,
                                                               const platform::Uuid& asset_id);
// True when an active annotation of the asset under the profile was revoked.
std::expected<bool, std::string> revoke_asset_vlm_annotation(const db::Pool& pool, const platform::Uuid& space_id,
                                                             const VlmSettings& settings,
                                                             const platform::Uuid& asset_id);

}  // namespace ambrisa::desktop
