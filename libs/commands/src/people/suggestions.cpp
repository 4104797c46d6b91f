#include "people/suggestions.hpp"

#include "ambrisa/db/catalog/people_suggestions.hpp"

namespace ambrisa::commands {
namespace {

namespace catalog = ambrisa::db::catalog;
using ambrisa::platform::Uuid;

// The built-in face detection profile and the identity profile of its faces.
constexpr std::string_view kFaceModelProfileId = "8e63731c-25b2-42cd-9fb9-c623fa540191";
constexpr std::string_view kFaceIdentityProfileId = "e844e780-8079-46b1-999d-2e3a27078a50";

nlohmann::json report_value(const catalog::PeopleSuggestionReport& report) {
  return {{"status", report.status},
          {"method", report.method},
          {"identityProfileId",
           report.identity_profile_id ? nlohmann::json(report.identity_profile_id->to_string()) : nlohmann::json()},
          {"profileVersion", report.profile_version ? nlohmann::json(*report.profile_version) : nlohmann::json()},
          {"clusters", report.clusters},
          {"suggestedMembershipsInserted", report.suggested_memberships_inserted},
          {"suggestedMembershipsUpdated", report.suggested_memberships_updated},
          {"suggestedMembershipsRemoved", report.suggested_memberships_removed},
          {"manualConflictsSkipped", report.manual_conflicts_skipped},
          {"durationMs", report.duration_ms}};
}

}  // namespace

// A failure of the rebuild is answered as an invalid request carrying the
// rebuild's own text; only a failed statement or connection, whose text is
// the database's, is a catalog failure with the detail in the log.
CommandResult rebuild_people_suggestions_command(const CommandCall& call) {
  auto face_profile = Uuid::parse(kFaceModelProfileId);
  auto identity_profile = Uuid::parse(kFaceIdentityProfileId);
  if (!face_profile || !identity_profile) {
    return std::unexpected(command_errors::InvalidRequest{"built-in profile ID is invalid"});
  }
  std::optional<std::string> method;
  if (call.input.is_object()) {
    const auto found = call.input.find("method");
    if (found != call.input.end() && found->is_string()) method = found->get<std::string>();
  }
  auto pool = command_pool(call.context);
  if (!pool) return std::unexpected(std::move(pool.error()));
  auto report = catalog::run_people_suggestion_rebuild(**pool, call.context.space, *face_profile, *identity_profile,
                                                       method, call.context.face_identity_grouping.get());
  if (!report) {
    if (report.error().database) return std::unexpected(command_errors::Catalog{std::move(report.error().message)});
    return std::unexpected(command_errors::InvalidRequest{std::move(report.error().message)});
  }
  return report_value(*report);
}

}  // namespace ambrisa::commands
