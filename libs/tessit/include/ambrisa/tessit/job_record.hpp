#pragma once

// The claimed job as JSON, as a server's claim answer carries it, and the two
// records around it that the remote worker reads: the claim answer itself and
// the part of the job's payload the remote analysis needs.
//
// A job object has the catalog's column names as keys (snake_case, not the
// payloads' lowerCamelCase). Unknown keys are skipped, a key given twice is
// refused, the first missing required field in column order is named, `kind`
// and `state` are JSON strings with exactly the stored texts, `payload` is
// any JSON value (null included) and `lease_owner`, `progress_total`,
// `progress_detail` and `last_error` may be absent or null.

#include "ambrisa/db/jobs.hpp"
#include "ambrisa/json/error.hpp"

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace ambrisa::tessit {

std::expected<db::Job, json::JsonError> read_job_value(const nlohmann::json& value);
std::expected<db::Job, json::JsonError> read_job_text(std::string_view text);
// The job as the claim answer writes it, keys in column order.
std::string write_job_text(const db::Job& job);

// A server's answer to a claim: no job when `job` is absent or null.
struct RemoteClaimEnvelope {
  std::optional<db::Job> job;
};
// Read from the response body: one JSON value and white space after it.
std::expected<RemoteClaimEnvelope, json::JsonError> read_claim_envelope(std::string_view body);

// What the remote analysis reads of a claimed job's payload.
struct RemoteSemanticPayload {
  platform::Uuid asset_id;
  std::string source_blob;
};
std::expected<RemoteSemanticPayload, json::JsonError> read_remote_semantic_payload(const db::Json& payload);

}  // namespace ambrisa::tessit
