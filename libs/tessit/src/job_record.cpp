#include "ambrisa/tessit/job_record.hpp"

#include "ambrisa/json/json.hpp"

#include <array>

namespace ambrisa::db {
namespace {

namespace js = ambrisa::json;

constexpr std::array<JobKind, 11> kKinds{
    JobKind::ImportScan,           JobKind::HashAsset,         JobKind::ExtractMetadata,
    JobKind::GenerateThumbnail,    JobKind::AnalyzeCurationAsset, JobKind::ObserveSidecar,
    JobKind::ObserveMediaPairs,    JobKind::AnalyzeSemanticAsset, JobKind::AnalyzeVideoMomentAsset,
    JobKind::AnalyzePetAsset,      JobKind::AnalyzeOcrAsset};
constexpr std::array<JobState, 6> kStates{JobState::Queued,    JobState::Running, JobState::Paused,
                                          JobState::Succeeded, JobState::Failed,  JobState::Canceled};

// The stored texts of a list of values, in declaration order.
template <class E, std::size_t N>
std::array<std::string_view, N> texts_of(const std::array<E, N>& values, std::string_view (*text)(E)) {
  std::array<std::string_view, N> out{};
  for (std::size_t i = 0; i < N; ++i) out[i] = text(values[i]);
  return out;
}

// Kind and state: a JSON string holding one of the stored texts, exactly
// (no one-key map form); an unknown text lists the expected ones.
template <class E, std::size_t N, const std::array<E, N>& Values, std::string_view (*Text)(E)>
struct StoredTextCodec {
  static void read(js::Source& s, E& out) {
    static const auto names = texts_of(Values, Text);
    if (s.peek() != js::Kind::string) s.invalid_type("a string");
    out = Values[s.take_variant(names)];
  }
  static void write(std::string& out, E v) { js::append_string(out, Text(v)); }
  static nlohmann::json value(E v) { return std::string(Text(v)); }
};
using JobKindCodec = StoredTextCodec<JobKind, kKinds.size(), kKinds, &job_kind_text>;
using JobStateCodec = StoredTextCodec<JobState, kStates.size(), kStates, &job_state_text>;

// The payload: any JSON value, kept as compact text.
struct PayloadCodec {
  static void read(js::Source& s, Json& out) { out.text = js::to_text(s.take_raw()); }
  static nlohmann::json value(const Json& v) {
    auto parsed = nlohmann::json::parse(v.text, nullptr, false);
    return parsed.is_discarded() ? nlohmann::json() : parsed;
  }
  static void write(std::string& out, const Json& v) { js::append_value(out, value(v)); }
};

}  // namespace

// Found by argument-dependent lookup from the generic reader.
static const auto& describe(js::Tag<Job>) {
  using js::field;
  using js::field_with;
  static const auto d = js::record<Job>(
      "Job", js::lenient, field("job_id", &Job::job_id), field("space_id", &Job::space_id),
      field_with<JobKindCodec>("kind", &Job::kind), field_with<JobStateCodec>("state", &Job::state),
      field("deduplication_key", &Job::deduplication_key), field_with<PayloadCodec>("payload", &Job::payload),
      field("attempt_count", &Job::attempt_count), field("lease_owner", &Job::lease_owner),
      field("progress_completed", &Job::progress_completed), field("progress_total", &Job::progress_total),
      field("progress_detail", &Job::progress_detail), field("last_error", &Job::last_error),
      field("pause_requested", &Job::pause_requested));
  return d;
}

}  // namespace ambrisa::db

namespace ambrisa::tessit {

static const auto& describe(json::Tag<RemoteClaimEnvelope>) {
  static const auto d = json::record<RemoteClaimEnvelope>("RemoteClaimEnvelope", json::lenient,
                                                          json::field("job", &RemoteClaimEnvelope::job));
  return d;
}

static const auto& describe(json::Tag<RemoteSemanticPayload>) {
  static const auto d = json::record<RemoteSemanticPayload>(
      "RemoteSemanticPayload", json::lenient, json::field("assetId", &RemoteSemanticPayload::asset_id),
      json::field("sourceBlob", &RemoteSemanticPayload::source_blob));
  return d;
}

std::expected<db::Job, json::JsonError> read_job_value(const nlohmann::json& value) {
  return json::read_value<db::Job>(value);
}

std::expected<db::Job, json::JsonError> read_job_text(std::string_view text) { return json::read_text<db::Job>(text); }

std::string write_job_text(const db::Job& job) { return json::write_text(job); }

std::expected<RemoteClaimEnvelope, json::JsonError> read_claim_envelope(std::string_view body) {
  return json::read_text<RemoteClaimEnvelope>(body);
}

std::expected<RemoteSemanticPayload, json::JsonError> read_remote_semantic_payload(const db::Json& payload) {
  // The payload was kept as compact text of a value that read; read it back
  // as a value so that the messages carry no position in that text.
  auto value = json::parse(payload.text);
  if (!value) return std::unexpected(value.error());
  return json::read_value<RemoteSemanticPayload>(*value);
}

}  // namespace ambrisa::tessit
