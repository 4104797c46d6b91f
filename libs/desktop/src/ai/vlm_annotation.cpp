/*
 * Sends an asset's original to a configured vision-language model server and stores the caption,
 * tags and structured data it answers. The settings are read once from the environment; each
 * analysis then takes a budget permit, checks the asset and its file, asks the server, checks the
 * answer and only then writes to the catalog. The server's reply is JSON that carries the model's
 * own JSON as a string, so it is parsed in two stages. Revocation works on the catalog alone.
 */
#include "ambrisa/desktop/vlm_annotation.hpp"

#include <openssl/evp.h>

#include <cstdlib>
#include <cerrno>
#include <fstream>
#include <iterator>
#include <limits>

#include "ambrisa/db/catalog/model_profiles.hpp"
#include "ambrisa/db/catalog/vlm_annotations.hpp"
#include "ambrisa/json/json.hpp"
#include "ambrisa/library/catalog.hpp"
#include "ambrisa/library/original.hpp"
#include "ambrisa/platform/http_client.hpp"
#include "ambrisa/platform/process.hpp"
#include "ambrisa/platform/sha256.hpp"
#include "ambrisa/platform/utf8.hpp"

namespace ambrisa::ml {

// The model's answer: an object with the three members (others skipped), or
// an array of the three values in this order.
inline const auto& describe(json::Tag<VlmResponse>) {
  static const auto d = json::record<VlmResponse>("VlmResponse", json::lenient,
      json::field("caption", &VlmResponse::caption),
      json::field("tags", &VlmResponse::tags),
      json::field("structured", &VlmResponse::structured));
  return d;
}

}  // namespace ambrisa::ml

namespace ambrisa::desktop {
namespace {

namespace fs = std::filesystem;
using Result = std::expected<std::string, std::string>;

// 256 shifted by 20 bits is 268,435,456 bytes, the CPU memory that one analysis reserves from the
// budget.
constexpr std::uint64_t kAnalysisCpuBytes = std::uint64_t{256} << 20;
// Names the same three members as answer_schema() and the VlmResponse record above. The three must
// change together, or the model is asked for one shape and read as another.
constexpr std::string_view kContractSentence =
    "Return JSON with caption (string), tags (array of strings), structured (object).";

// Gives failures found here the same wording as those the ml library reports itself.
std::string model_failure(std::string text) { return ml::format_ml_error(ml::MlError::message(std::move(text))); }

bool blank(std::string_view text) { return platform::trim_unicode_whitespace(text).empty(); }

std::string base64(std::string_view bytes) {
  // Four characters for each started group of three bytes: 4 bytes give 4 * ((4 + 2) / 3) = 8.
  // EVP_EncodeBlock also writes a closing zero byte, which lands on the string's own terminator.
  // The length goes in as an int, which the 33,554,432-byte input limit fits.
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  const int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                     reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(length));
  return out;
}

nlohmann::json answer_schema() {
  // nlohmann turns a brace list into an object only when each element is a pair that starts with a
  // string. The three bare names under "required" therefore become an array, while the doubled
  // braces elsewhere make objects.
  return {{"type", "object"},
          {"required", {"caption", "tags", "structured"}},
          {"properties",
           {{"caption", {{"type", "string"}}},
            {"tags", {{"type", "array"}, {"items", {{"type", "string"}}}}},
            {"structured", {{"type", "object"}}}}}};
}

std::expected<std::string, std::string> read_whole_file(const fs::path& path, std::uint64_t limit) {
  std::error_code error;
  const std::uintmax_t size = fs::file_size(path, error);
  if (error) return std::unexpected(error.message());
  // Tested on the file's size, so an oversized original is refused before any of it is loaded.
  if (size == 0 || size > limit) return std::unexpected("original is outside the configured VLM input limit");
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(std::error_code(errno, std::generic_category()).message());
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::unexpected(std::error_code(errno, std::generic_category()).message());
  return bytes;
}

// The server's JSON text of the model's answer.
std::expected<std::string, std::string> ask_server(const VlmSettings& settings, const std::string& bytes) {
  const ml::VlmConfig& limits = settings.limits;
  // With "stream" false the server answers with one JSON object instead of a series of partial
  // ones, which the single parse below relies on. "format" carries the schema that the answer
  // should follow.
  const nlohmann::json body{{"model", settings.model},
                            {"prompt", settings.prompt + " " + std::string(kContractSentence)},
                            {"images", nlohmann::json::array({base64(bytes)})},
                            {"stream", false},
                            {"format", answer_schema()}};
  const std::string body_text = body.dump();
  platform::HttpRequest request;
  request.method = "POST";
  // The endpoint must be present here; read_vlm_settings fills it in all settings it returns.
  request.url = *limits.endpoint;
  request.headers.emplace_back("Content-Type", "application/json");
  if (settings.bearer_token) request.headers.emplace_back("Authorization", "Bearer " + *settings.bearer_token);
  request.body = body_text;
  request.total_timeout = std::chrono::duration_cast<std::chrono::milliseconds>(limits.request_timeout);
  // A client per analysis: analyses run at once on different threads.
  auto client = platform::HttpClient::create();
  if (!client) return std::unexpected(model_failure("failed to create VLM client: " + client.error()));
  // The callbacks stop the transfer by returning false and leave the reason here. It is tested
  // before the stream's outcome, so the caller reads the real cause and not a general transfer
  // error.
  enum class Refusal { none, status, too_large } refusal = Refusal::none;
  long status = 0;
  std::string buffer;
  platform::HttpStreamEvents events;
  events.on_status = [&](long code) {
    status = code;
    // Only 2xx goes on to the body; a 302 or a 404 that arrives here ends the transfer.
    if (code >= 200 && code <= 299) return true;
    refusal = Refusal::status;
    return false;
  };
  // Refuses an oversized reply before its body is read. A reply without a declared length is
  // caught by the chunk test instead.
  events.on_declared_length = [&](std::uint64_t length) {
    if (length <= limits.max_response_bytes) return true;
    refusal = Refusal::too_large;
    return false;
  };
  events.on_chunk = [&](std::string_view chunk) {
    // The buffer never grows past the limit, so the subtraction cannot wrap. With 262,000 of
    // 262,144 bytes held, 144 are left: a chunk of 144 is taken and one of 145 is refused.
    if (chunk.size() > limits.max_response_bytes - buffer.size()) {
      refusal = Refusal::too_large;
      return false;
    }
    buffer.append(chunk);
    return true;
  };
  auto outcome = client->stream(request, events);
  if (refusal == Refusal::status) {
    return std::unexpected(model_failure("VLM endpoint returned HTTP " + std::to_string(status)));
  }
  if (refusal == Refusal::too_large) return std::unexpected(model_failure("VLM response exceeds the output bound"));
  if (!outcome) {
    // A status still at 0 means that no response began, so the request itself failed; otherwise
    // the body broke off.
    const std::string stage = status == 0 ? "VLM request failed: " : "failed to read VLM response: ";
    return std::unexpected(model_failure(stage + outcome.error().detail));
  }
  auto reply = json::parse(buffer);
  if (!reply) return std::unexpected(reply.error().text());
  const auto done = reply->is_object() ? reply->find("done") : reply->end();
  // Only a boolean true counts as finished: a missing member, false or the string "true" are all
  // incomplete.
  if (!reply->is_object() || done == reply->end() || !done->is_boolean() || !done->get<bool>()) {
    return std::unexpected(model_failure("VLM response is incomplete"));
  }
  const auto answer = reply->find("response");
  if (answer == reply->end() || !answer->is_string()) return std::unexpected(model_failure("missing Ollama response"));
  // Still JSON text at this point; the caller parses it into a VlmResponse.
  return answer->get<std::string>();
}

}  // namespace

nlohmann::json vlm_manifest() {
  // Holds nothing from the environment, so the registered manifest is the same whatever endpoint
  // or model is set.
  return {{"provider", "explicit-vlm-endpoint"},
          {"endpointClass", "local-loopback"},
          {"transport", "ollama-generate-json-v1"},
          {"input", "original-bytes-sha256"},
          {"output", "caption-tags-structured-json"}};
}

ml::ModelProfileDescriptor vlm_profile_descriptor(const VlmSettings& settings) {
  return {settings.model_profile_id, "vlm_annotation", settings.profile_version, settings.manifest};
}

std::expected<std::optional<VlmSettings>, std::string> read_vlm_settings(const EnvironmentLookup& lookup) {
  auto endpoint = lookup("AMBRISA_VLM_ENDPOINT");
  // No endpoint means that the feature is off, which is a success without settings. Once it is
  // set, a missing companion is an error.
  if (!endpoint) return std::optional<VlmSettings>();
  std::string values[3];
  // The order fixes the indexes used below: 0 the profile id, 1 the model, 2 the version.
  const char* names[3] = {"AMBRISA_VLM_PROFILE_ID", "AMBRISA_VLM_MODEL", "AMBRISA_VLM_PROFILE_VERSION"};
  for (int i = 0; i < 3; ++i) {
    auto value = lookup(names[i]);
    if (!value) return std::unexpected(std::string(names[i]) + " is required when AMBRISA_VLM_ENDPOINT is set");
    values[i] = std::move(*value);
  }
  // Only the exact value "1" is refused; an unset variable or other text passes.
  if (lookup("AMBRISA_VLM_REMOTE") == std::optional<std::string>("1")) {
    return std::unexpected("remote VLM endpoints are disabled by the local-only AI policy");
  }
  auto profile_id = platform::Uuid::parse(values[0]);
  if (!profile_id) return std::unexpected(profile_id.error());
  // The loop above catches unset variables; this catches those set to nothing but white space.
  if (blank(values[1]) || blank(values[2])) {
    return std::unexpected("VLM model, profile version and object manifest are required");
  }
  VlmSettings settings;
  settings.model_profile_id = *profile_id;
  settings.model = std::move(values[1]);
  settings.profile_version = std::move(values[2]);
  settings.manifest = vlm_manifest();
  settings.limits.endpoint = std::move(*endpoint);
  settings.limits.request_timeout = std::chrono::seconds(30);
  settings.limits.max_image_bytes = 33'554'432;
  settings.limits.max_response_bytes = 262'144;
  settings.limits.max_caption_chars = 4096;
  settings.limits.max_tags = 128;
  settings.limits.max_tag_chars = 256;
  // An empty token counts as unset, so no Authorization header goes out without a credential.
  if (auto token = lookup("AMBRISA_VLM_BEARER_TOKEN"); token && !token->empty()) settings.bearer_token = std::move(*token);
  return std::optional<VlmSettings>(std::move(settings));
}

// Nothing is written until the answer has passed its checks, so an earlier failure leaves a stored
// annotation as it was. The profile registration and the annotation are two separate writes.
Result analyze_asset_with_vlm(const VlmCatalog& catalog, const VlmSettings& settings, const platform::Uuid& asset_id) {
  // Held until the analysis ends, whatever the outcome.
  auto permit = catalog.budget.acquire(ml::AiResourceRequest{kAnalysisCpuBytes, 0}, platform::CancellationToken());
  if (!permit) return std::unexpected(ml::format_ml_error(permit.error()));

  auto asset = library::catalog::fetch_asset_original(catalog.pool, asset_id);
  if (!asset) return std::unexpected(library::format_library_error(asset.error()));
  // The outer test is a failed query, this one a query that found no such asset.
  if (!*asset) return std::unexpected("asset was not found");
  // Comes before the file is resolved, so an asset of another space is never read or sent.
  if ((*asset)->space_id != catalog.space_id) return std::unexpected("asset is outside the active space");
  auto original = library::resolve_original_source(catalog.library, asset_id);
  if (!original) return std::unexpected(library::format_library_error(original.error()));
  if (!*original) return std::unexpected("an online original source is required for VLM analysis");
  // The asset row and the source come from two lookups. The annotation is stored under the row's
  // hash, so a source with a different one would tie the answer to the wrong content.
  if ((*original)->original_blob_hash != (*asset)->original_blob_hash) {
    return std::unexpected("the original changed before VLM analysis; rescan it first");
  }
  auto bytes = read_whole_file((*original)->path, settings.limits.max_image_bytes);
  if (!bytes) return std::unexpected(bytes.error());
  if (auto valid = ml::validate_vlm_config(settings.limits); !valid) return std::unexpected(ml::format_ml_error(valid.error()));
  // Measures the bytes actually read, since the file can change between the size test and the
  // read.
  if (bytes->empty() || bytes->size() > settings.limits.max_image_bytes) {
    return std::unexpected(
        model_failure("VLM input must contain 1..=" + std::to_string(settings.limits.max_image_bytes) + " bytes"));
  }
  // Taken from the very bytes that are sent, and before the buffer is emptied below.
  const std::string input_hash = platform::sha256_hex(*bytes);
  auto answer_text = ask_server(settings, *bytes);
  // Gives back up to 32 MiB before the parsing and the database work; clear() alone would keep the
  // capacity.
  bytes->clear();
  bytes->shrink_to_fit();
  if (!answer_text) return std::unexpected(answer_text.error());
  auto answer = json::read_text<ml::VlmResponse>(*answer_text);
  if (!answer) return std::unexpected(answer.error().text());
  // Checked against the same limits as the request, before the catalog is touched.
  if (auto kept = ml::validate_vlm_response(*answer, settings.limits); !kept) {
    return std::unexpected(ml::format_ml_error(kept.error()));
  }
  const ml::ModelProfileDescriptor profile = vlm_profile_descriptor(settings);
  // Registered first because the annotation row refers to this profile by its id.
  if (auto registered = db::catalog::ensure_model_profile(catalog.pool, profile.model_profile_id, catalog.space_id,
                                                          profile.capability, profile.profile_version,
                                                          db::Json{profile.manifest.dump()});
      !registered) {
    return std::unexpected(db::format_db_error(registered.error()));
  }
  const nlohmann::json tags = answer->tags;
  db::catalog::VlmAnnotationWrite row{asset_id,          catalog.space_id, settings.model_profile_id,
                                      (*asset)->original_blob_hash, input_hash, settings.model,
                                      answer->caption,   db::Json{tags.dump()}, db::Json{answer->structured.dump()}};
  if (auto stored = db::catalog::upsert_vlm_annotation(catalog.pool, row); !stored) {
    return std::unexpected(db::format_db_error(stored.error()));
  }
  // The ordered type keeps the members in the order they are added here; plain nlohmann::json
  // would sort them by name.
  nlohmann::ordered_json reply;
  reply["inputHash"] = input_hash;
  reply["profile"] = nlohmann::ordered_json{{"modelProfileId", profile.model_profile_id.to_string()},
                                            {"capability", profile.capability},
                                            {"profileVersion", profile.profile_version},
                                            {"manifest", profile.manifest}};
  reply["model"] = settings.model;
  reply["caption"] = answer->caption;
  reply["tags"] = answer->tags;
  reply["structured"] = answer->structured;
  reply["state"] = "active";
  return reply.dump();
}

std::expected<bool, std::string> revoke_asset_vlm_annotation(const db::Pool& pool, const platform::Uuid& space_id,
                                                             const VlmSettings& settings,
                                                             const platform::Uuid& asset_id) {
  // The configured profile id is part of the key, so annotations stored under another profile stay
  // untouched. False is a successful answer, apart from a database error.
  auto revoked = db::catalog::revoke_vlm_annotation(pool, asset_id, space_id, settings.model_profile_id);
  if (!revoked) return std::unexpected(db::format_db_error(revoked.error()));
  return *revoked;
}

}  // namespace ambrisa::desktop
