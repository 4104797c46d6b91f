/*
 * Builds the remote worker's settings from environment variables and works out which analysis
 * capabilities it can announce. Reading stops at the first missing or invalid setting, and the
 * server URL must pass is_allowed_server_url before it is kept. The capabilities depend on model
 * and library files under the runtime root, narrowed by what the caller's runtimes offer.
 */
#include "ambrisa/tessit/remote/remote_config.hpp"

#include <curl/curl.h>

#include <array>
#include <charconv>
#include <memory>
#include <system_error>

namespace ambrisa::tessit::remote {
namespace {

WorkerError config_error(std::string text) { return WorkerError::remote_configuration(std::move(text)); }

// Only an unset variable is an error here; one set to an empty string passes, and refusing it is
// left to the caller's own checks.
std::expected<std::string, WorkerError> required(const EnvReader& env, std::string_view name) {
  auto value = env(name);
  if (!value) return std::unexpected(config_error(std::string(name) + " is required"));
  return std::move(*value);
}

// A decimal 16-bit unsigned number: digits with at most one leading "+".
std::optional<std::uint16_t> parse_u16(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint16_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Refuses overflow such as "70000" and leftover text such as "30s".
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Reads one part of a parsed URL. It borrows the handle, so it must not outlive it.
struct UrlPart {
  CURLU* url;
  CURLUPart part;
  std::optional<std::string> get() const {
    char* value = nullptr;
    // A part the URL does not have is reported by curl as an error code, which becomes nullopt.
    // The string belongs to curl and is copied before it is freed.
    if (curl_url_get(url, part, &value, 0) != CURLUE_OK || value == nullptr) return std::nullopt;
    std::string text(value);
    curl_free(value);
    return text;
  }
};

bool regular_file(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::is_regular_file(path, ec);  // follows links; a failure counts as absent
}

}  // namespace

bool is_allowed_server_url(const std::string& url) {
  // The fixed beginnings first (byte-exact: the scheme in lower case), then a
  // real parse, so that "http://localhost:1@elsewhere" cannot pass for loopback.
  const bool https = url.starts_with("https://");
  if (!https && !url.starts_with("http://127.0.0.1:") && !url.starts_with("http://localhost:")) return false;
  // Spaces and control characters are refused before the parser sees the text, so the result does
  // not depend on how it treats them.
  for (const unsigned char c : url) {
    if (c <= 0x20 || c == 0x7f) return false;
  }
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> handle(curl_url(), &curl_url_cleanup);
  if (!handle || curl_url_set(handle.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return false;
  // In the example above, "localhost" parses as the user name and "1" as the password, so the URL
  // is refused here.
  if (UrlPart{handle.get(), CURLUPART_USER}.get() || UrlPart{handle.get(), CURLUPART_PASSWORD}.get()) return false;
  const auto scheme = UrlPart{handle.get(), CURLUPART_SCHEME}.get();
  const auto host = UrlPart{handle.get(), CURLUPART_HOST}.get();
  if (!scheme || !host || host->empty()) return false;
  // The address has to be a plain base: "?a=1" or "#x" at its end is refused.
  if (UrlPart{handle.get(), CURLUPART_QUERY}.get() || UrlPart{handle.get(), CURLUPART_FRAGMENT}.get()) return false;
  if (https) return *scheme == "https";
  const auto port = UrlPart{handle.get(), CURLUPART_PORT}.get();
  return *scheme == "http" && (*host == "127.0.0.1" || *host == "localhost") && port && !port->empty();
}

// Checks the settings in a fixed order and returns the first problem, so a caller sees one error
// at a time. No partly filled config is ever returned.
std::expected<RemoteWorkerConfig, WorkerError> read_remote_config(const EnvReader& env) {
  RemoteWorkerConfig config;
  auto url = required(env, "AMBRISA_REMOTE_API_URL");
  if (!url) return std::unexpected(url.error());
  while (!url->empty() && url->back() == '/') url->pop_back();
  if (!is_allowed_server_url(*url)) {
    return std::unexpected(config_error("AMBRISA_REMOTE_API_URL must use HTTPS outside loopback"));
  }
  config.api_url = std::move(*url);

  auto token = required(env, "TESSIT_TOKEN");
  if (!token) return std::unexpected(token.error());
  if (token->size() < 32) return std::unexpected(config_error("TESSIT_TOKEN must contain at least 32 characters"));
  // The token goes into a header line: a line break in it would split the request.
  if (token->find_first_of("\r\n") != std::string::npos) {
    return std::unexpected(config_error("TESSIT_TOKEN must not contain a line break"));
  }
  config.token = std::move(*token);

  auto id = required(env, "TESSIT_ID");
  if (!id) return std::unexpected(id.error());
  auto parsed = platform::Uuid::parse(*id);
  if (!parsed) return std::unexpected(config_error("TESSIT_ID is invalid: " + parsed.error()));
  config.worker_id = *parsed;

  auto name = required(env, "TESSIT_NAME");
  if (!name) return std::unexpected(name.error());
  config.display_name = std::move(*name);

  auto root = required(env, "AMBRISA_RUNTIME_ROOT");
  if (!root) return std::unexpected(root.error());
  config.runtime_root = *root;
  // A relative root would change its meaning with the working directory.
  if (!config.runtime_root.is_absolute()) return std::unexpected(config_error("AMBRISA_RUNTIME_ROOT must be absolute"));

  // The lease is the one optional setting. Unset, it keeps the config's default; set, it must be a
  // number from 15 to 300, so "14" and "abc" are errors and do not fall back.
  if (auto lease = env("TESSIT_LEASE_SECONDS")) {
    const auto value = parse_u16(*lease);
    if (!value || *value < 15 || *value > 300) {
      return std::unexpected(config_error("TESSIT_LEASE_SECONDS must be 15..=300"));
    }
    config.lease_seconds = *value;
  }
  return config;
}

// Each group of files is all or nothing: one missing file drops every capability that depends on
// it. The ONNX runtime library stands in both lists, so without it neither group is found. The
// offer is all true here, which leaves the files alone to decide.
RemoteCapabilities detect_remote_capabilities(const std::filesystem::path& root) {
  static constexpr std::array<const char*, 8> kAnalysisFiles = {
      "mediapipe/libmediapipe.so",
      "models/siglip2-base-224/text_model_quantized.onnx",
      "models/siglip2-base-224/vision_model_quantized.onnx",
      "models/siglip2-base-224/tokenizer.json",
      "models/siglip2-base-224.json",
      "models/face_landmarker.task",
      "models/face-identity/buffalo-l/w600k_r50.onnx",
      "onnxruntime/libonnxruntime.so.1",
  };
  static constexpr std::array<const char*, 4> kPetFiles = {
      "onnxruntime/libonnxruntime.so.1",
      "models/pet-recognition-v1/detection/model.onnx",
      "models/pet-recognition-v1/recognition/model.onnx",
      "models/pet-recognition-v1.json",
  };
  const auto all_present = [&](const auto& files) {
    for (const char* file : files) {
      if (!regular_file(root / file)) return false;
    }
    return true;
  };
  RemoteCapabilities found;
  found.analysis_files = all_present(kAnalysisFiles);
  found.pet_files = all_present(kPetFiles);
  return announced_capabilities(found, RuntimeOffer{true, true, true});
}

// Announces a capability only if its files were found and its runtime is offered. The two file
// flags are copied unchanged, so they still tell what is on disk when a runtime is not offered.
RemoteCapabilities announced_capabilities(const RemoteCapabilities& found, const RuntimeOffer& offer) {
  RemoteCapabilities announced;
  announced.analysis_files = found.analysis_files;
  announced.pet_files = found.pet_files;
  // Adds to both lists together, so the entries at the same index belong to each other.
  const auto add = [&](const char* capability, const char* profile) {
    announced.capabilities.emplace_back(capability);
    announced.model_profile_ids.emplace_back(profile);
  };
  // These four stand or fall together. With the analysis files present, curation not offered,
  // semantic offered and no pet files, the result is "semantic_embedding" alone.
  if (found.analysis_files && offer.curation) {
    add("visual_embedding", "d2e6dfb5-2c73-4d1c-a8de-4f9e8a5c6b72");
    add("zevir_quality", "13000ff7-e66b-441f-ab49-b66375df7ebe");
    add("face_curation", "8e63731c-25b2-42cd-9fb9-c623fa540191");
    add("face_identity_embedding", "e844e780-8079-46b1-999d-2e3a27078a50");
  }
  if (found.analysis_files && offer.semantic) add("semantic_embedding", kSemanticProfileId);
  if (found.pet_files && offer.pet) {
    add("pet_detection", "520c94c6-18cb-43a7-9f27-d0102dd863ba");
    add("pet_identity_embedding", "ff786f3a-a088-4418-a899-a82f063a092c");
  }
  return announced;
}

}  // namespace ambrisa::tessit::remote
