#pragma once

// The checks of the local vision-language model (VLM) analysis: the endpoint
// must be an http(s) URL on this machine's loopback address and every bound
// non-zero before a request is built, and a reply must keep the caption, tag
// and structured-output contract before anything of it is stored.
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ambrisa/ml/error.hpp"

namespace ambrisa::ml {

struct VlmConfig {
  std::optional<std::string> endpoint;
  std::chrono::nanoseconds request_timeout{std::chrono::seconds(120)};
  std::uint64_t max_image_bytes = 8 * 1024 * 1024;
  std::uint64_t max_response_bytes = 1024 * 1024;
  std::uint64_t max_caption_chars = 4096;
  std::uint64_t max_tags = 128;
  std::uint64_t max_tag_chars = 256;
};

struct VlmResponse {
  std::string caption;
  std::vector<std::string> tags;
  nlohmann::json structured;
};

// The parts of an endpoint URL the check reads; nothing when the text is not
// a URL ("scheme:" then, for http, https, ws, wss and ftp, "//" and a host).
struct VlmEndpointUrl {
  std::string scheme;    // lower case
  std::string username;
  std::optional<std::string> password;
  std::optional<std::string> host;  // lower case; an IPv6 address keeps its brackets
};
std::optional<VlmEndpointUrl> parse_vlm_endpoint(std::string_view text);

// "localhost", an IPv4 address whose first octet is 127, or [::1].
bool is_loopback_host(const std::optional<std::string>& host);

// In order: "VLM network access is disabled; configure a local loopback
// endpoint", "invalid VLM endpoint", "VLM endpoint must be a local loopback
// HTTP(S) URL", "VLM bounds must be non-zero".
std::expected<void, MlError> validate_vlm_config(const VlmConfig& config);

// Caption not blank and within its limit, at most the tag-count limit of
// tags each not blank and within its limit, structured output an object;
// else "VLM response violates the caption/tag/structured-output contract".
std::expected<void, MlError> validate_vlm_response(const VlmResponse& response, const VlmConfig& config);

}  // namespace ambrisa::ml
