#pragma once

// The names of the job kinds and states, in the enumerations' order: the
// texts the catalog stores and JSON carries. Header-only descriptors: include
// this and link ambrisa::json.
#include <array>
#include <cstddef>
#include <string_view>

#include "ambrisa/db/jobs.hpp"
#include "ambrisa/json/json.hpp"

namespace ambrisa::db {

inline constexpr std::array<std::string_view, 11> kJobKindTexts = {
    "import_scan",          "hash_asset",          "extract_metadata",           "generate_thumbnail",
    "analyze_curation_asset", "observe_sidecar",   "observe_media_pairs",        "analyze_semantic_asset",
    "analyze_video_moment_asset", "analyze_pet_asset", "analyze_ocr_asset",
};
inline constexpr std::array<std::string_view, 6> kJobStateTexts = {"queued",    "running", "paused",
                                                                   "succeeded", "failed",  "canceled"};

namespace detail {

template <class E, std::size_t N>
constexpr json::EnumDescriptor<E, N> job_enumeration(const std::array<std::string_view, N>& texts) {
  json::EnumDescriptor<E, N> d{};
  for (std::size_t i = 0; i < N; ++i) {
    d.values[i] = static_cast<E>(i);
    d.names[i] = texts[i];
  }
  return d;
}

}  // namespace detail

inline const auto& describe_enum(json::Tag<JobKind>) {
  static constexpr auto d = detail::job_enumeration<JobKind>(kJobKindTexts);
  return d;
}

inline const auto& describe_enum(json::Tag<JobState>) {
  static constexpr auto d = detail::job_enumeration<JobState>(kJobStateTexts);
  return d;
}

}  // namespace ambrisa::db
