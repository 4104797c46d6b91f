#include "ambrisa/editing/read.hpp"

#include "ambrisa/editing/profile_selection.hpp"
#include "ambrisa/editing/record_readers.hpp"
#include "codecs.hpp"
#include "records_json.hpp"
#include "rules_json.hpp"

namespace ambrisa::editing {

// The members of a profile selection request, in order.
constexpr std::string_view kProfileSelectionKeys[] = {"assetId", "registryPath", "cameraProfileId", "lensProfileId"};

inline const auto& describe(json::Tag<RapidApplyProfileSelectionRequest>) {
  using R = RapidApplyProfileSelectionRequest;
  static constexpr json::RecordOptions object_only{json::Unknown::skip, false, false, true};
  static const auto d = json::record<R>(
      "RapidApplyProfileSelectionRequest", object_only, field(kProfileSelectionKeys[0], &R::asset_id),
      field(kProfileSelectionKeys[1], &R::registry_path), field(kProfileSelectionKeys[2], &R::camera_profile_id),
      field(kProfileSelectionKeys[3], &R::lens_profile_id));
  return d;
}

namespace {

template <class T>
std::expected<T, EditingError> wrap(std::expected<T, json::JsonError> read) {
  if (!read) return std::unexpected(EditingError::reading(std::move(read.error())));
  return std::move(*read);
}

}  // namespace

std::expected<ZevirEditDocument, EditingError> read_edit_document(std::string_view text) {
  const ListBudget budget;
  return wrap(json::read_text<ZevirEditDocument>(text));
}
std::expected<ZevirEditDocument, EditingError> read_edit_document_value(const nlohmann::json& value) {
  const ListBudget budget;
  return wrap(json::read_value<ZevirEditDocument>(value));
}
std::expected<ZevirEditDocument, EditingError> read_edit_document_buffered(const nlohmann::ordered_json& value) {
  const ListBudget budget;
  return wrap(json::read_buffered<ZevirEditDocument>(value));
}

std::expected<ZevirOperation, EditingError> read_operation(std::string_view text) {
  const ListBudget budget;
  return wrap(json::read_text<ZevirOperation>(text));
}
std::expected<ZevirOperation, EditingError> read_operation_value(const nlohmann::json& value) {
  const ListBudget budget;
  return wrap(json::read_value<ZevirOperation>(value));
}
std::expected<ZevirOperation, EditingError> read_operation_buffered(const nlohmann::ordered_json& value) {
  const ListBudget budget;
  return wrap(json::read_buffered<ZevirOperation>(value));
}

std::expected<std::vector<ZevirOperation>, EditingError> read_operations(std::string_view text) {
  const ListBudget budget;
  return wrap(json::read_text<std::vector<ZevirOperation>>(text));
}
std::expected<std::vector<ZevirOperation>, EditingError> read_operations_value(const nlohmann::json& value) {
  const ListBudget budget;
  return wrap(json::read_value<std::vector<ZevirOperation>>(value));
}
std::expected<std::vector<ZevirOperation>, EditingError> read_operations_buffered(const nlohmann::ordered_json& value) {
  const ListBudget budget;
  return wrap(json::read_buffered<std::vector<ZevirOperation>>(value));
}

std::expected<ZevirLensProfile, EditingError> read_lens_profile_value(const nlohmann::json& value) {
  return wrap(json::read_value<ZevirLensProfile>(value));
}
std::expected<ZevirCameraProfile, EditingError> read_camera_profile_value(const nlohmann::json& value) {
  return wrap(json::read_value<ZevirCameraProfile>(value));
}

std::expected<ZevirAdjustment, EditingError> read_zevir_adjustment_map(std::string_view text) {
  return wrap(json::read_text<ZevirAdjustment>(text));
}
std::expected<ZevirAdjustment, EditingError> read_zevir_adjustment_value(const nlohmann::json& value) {
  return wrap(json::read_value<ZevirAdjustment>(value));
}
std::expected<ZevirLensProfile, EditingError> read_lens_profile(std::string_view text) {
  return wrap(json::read_text<ZevirLensProfile>(text));
}
std::expected<ZevirLensDistortionCoefficients, EditingError> read_lens_distortion_coefficients(std::string_view text) {
  return wrap(json::read_text<ZevirLensDistortionCoefficients>(text));
}

ProfileSelectionKey read_profile_selection_key(std::string_view name) {
  for (std::size_t i = 0; i < std::size(kProfileSelectionKeys); ++i) {
    if (kProfileSelectionKeys[i] == name) return static_cast<ProfileSelectionKey>(i);
  }
  return ProfileSelectionKey::other;
}

std::expected<RapidApplyProfileSelectionRequest, EditingError> read_profile_selection_request(
    const nlohmann::json& value) {
  return wrap(json::read_value<RapidApplyProfileSelectionRequest>(value));
}

}  // namespace ambrisa::editing
