/*
 * Three plain request structs, each paired with a describe overload that ties JSON member names to
 * struct members. The Tag argument only picks the overload by type; its value is not used. Struct
 * and description are kept in step by hand, so a new struct member also needs its own field entry.
 */
#pragma once

// The bodies a remote worker posts to register, to keep its registration
// alive and to claim a job. All three are strict: a member the record does
// not have is refused.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ambrisa/json/json.hpp"
#include "ambrisa/platform/uuid.hpp"

namespace ambrisa::json {

// POST /tessit/v1/register
struct WorkerRegistrationRequest {
  platform::Uuid worker_id;
  std::string display_name;
  std::string platform;
  std::string architecture;
  std::vector<std::string> capabilities;
  std::vector<platform::Uuid> model_profile_ids;
  // An empty optional stays distinct from 0, and the type limits the number to 65535.
  std::optional<std::uint16_t> lease_seconds;
};

// POST /tessit/v1/heartbeat
struct WorkerHeartbeatRequest {
  platform::Uuid worker_id;
  std::optional<std::uint16_t> lease_seconds;
};

// POST /tessit/v1/jobs/claim, /tessit/v1/jobs/pet/claim, /tessit/v1/jobs/curation/claim
struct WorkerClaimRequest {
  platform::Uuid worker_id;
  std::optional<std::uint16_t> lease_seconds;
};

// The static local is built on the first call and shared by later ones, so the returned reference
// stays valid between calls.
inline const auto& describe(Tag<WorkerRegistrationRequest>) {
  using R = WorkerRegistrationRequest;
  // The quoted names are the JSON spelling: renaming a C++ member leaves the format alone, while
  // editing a string changes what clients must send.
  static const auto d = record<R>("WorkerRegistrationRequest", strict,
                                  field("workerId", &R::worker_id),
                                  field("displayName", &R::display_name),
                                  field("platform", &R::platform),
                                  field("architecture", &R::architecture),
                                  field("capabilities", &R::capabilities),
                                  field("modelProfileIds", &R::model_profile_ids),
                                  field("leaseSeconds", &R::lease_seconds));
  return d;
}

inline const auto& describe(Tag<WorkerHeartbeatRequest>) {
  using R = WorkerHeartbeatRequest;
  static const auto d = record<R>("WorkerHeartbeatRequest", strict,
                                  field("workerId", &R::worker_id),
                                  field("leaseSeconds", &R::lease_seconds));
  return d;
}

// Same members as the heartbeat, but a separate type, so this overload can carry its own record
// name.
inline const auto& describe(Tag<WorkerClaimRequest>) {
  using R = WorkerClaimRequest;
  static const auto d = record<R>("WorkerClaimRequest", strict,
                                  field("workerId", &R::worker_id),
                                  field("leaseSeconds", &R::lease_seconds));
  return d;
}

}  // namespace ambrisa::json
