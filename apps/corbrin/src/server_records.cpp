/*
 * Parses job kinds and states by exact, case-sensitive match against their enum's name table, and
 * derives a heartbeat interval from a lease.
 */
#include "server_records.hpp"

#include <algorithm>

namespace corbrin {
namespace {

template <class E>
std::optional<E> parse_named(std::string_view text) {
  const auto& d = describe_enum(ambrisa::json::Tag<E>{});
  for (std::size_t i = 0; i < d.names.size(); ++i) {
    if (d.names[i] == text) return d.values[i];
  }
  return std::nullopt;
}

}  // namespace

std::optional<JobKind> parse_job_kind(std::string_view text) { return parse_named<JobKind>(text); }
std::optional<JobState> parse_job_state(std::string_view text) { return parse_named<JobState>(text); }

std::uint16_t heartbeat_seconds_for(std::optional<std::uint16_t> lease_seconds) {
  // A third of the lease, at least 5 seconds: no lease gives 60 / 3 = 20, a lease of 10 gives 5.
  return std::max<std::uint16_t>(5, static_cast<std::uint16_t>(lease_seconds.value_or(60) / 3));
}

}  // namespace corbrin
