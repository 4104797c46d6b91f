/*
 * Loads lens profiles, camera profiles and profile registries from JSON files, each read under a
 * size limit. The single-profile loaders share one template that reads the file and parses it,
 * while the registry loader also has its contents validated.
 */
#include "ambrisa/editing/profile_files.hpp"

#include "ambrisa/editing/profile_saving.hpp"
#include "ambrisa/platform/private_file.hpp"
#include "codecs.hpp"
#include "records_json.hpp"

namespace ambrisa::editing {

namespace {

std::expected<std::string, EditingError> read_limited(const std::filesystem::path& path, std::uint64_t limit,
                                                      std::string_view label) {
  auto text = platform::read_file_with_limit(path, limit, label);
  if (!text) return editing_failure(text.error());
  return std::move(*text);
}

// Only the JSON reading is checked here; value ranges are tested later, when a profile is merged
// into a registry. A file that cannot be read reports its error as it is, and only a parse error
// gets the prefix.
template <class Record>
std::expected<Record, EditingError> load_record(const std::filesystem::path& path, std::uint64_t limit,
                                                std::string_view label, std::string_view prefix) {
  auto text = read_limited(path, limit, label);
  if (!text) return std::unexpected(std::move(text.error()));
  auto record = json::read_text<Record>(*text);
  if (!record) return editing_failure(std::string(prefix) + record.error().text());
  return std::move(*record);
}

}  // namespace

std::expected<ZevirLensProfile, EditingError> load_lens_profile_task(const std::filesystem::path& path) {
  return load_record<ZevirLensProfile>(path, profile_file_limit, "lens profile JSON", "invalid lens profile JSON: ");
}

std::expected<ZevirCameraProfile, EditingError> load_camera_profile_task(const std::filesystem::path& path) {
  return load_record<ZevirCameraProfile>(path, profile_file_limit, "camera profile JSON",
                                         "invalid camera profile JSON: ");
}

// Does not use load_record, because parse_profile_registry also refuses out-of-range profiles and
// repeated ids.
std::expected<ZevirProfileRegistry, EditingError> load_profile_registry_task(const std::filesystem::path& path) {
  auto text = read_limited(path, profile_registry_file_limit, "profile registry JSON");
  if (!text) return std::unexpected(std::move(text.error()));
  auto registry = parse_profile_registry(*text);
  if (!registry) return editing_failure("invalid profile registry JSON: " + registry.error().text());
  return registry;
}

}  // namespace ambrisa::editing
