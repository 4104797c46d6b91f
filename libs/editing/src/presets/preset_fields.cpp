/*
 * Copies chosen fields from one adjustment onto another through their JSON form, then reads and
 * validates the result as a typed value.
 */
#include "ambrisa/editing/operation_checks.hpp"
#include "ambrisa/editing/presets.hpp"

#include "../codecs.hpp"

namespace ambrisa::editing {

ZevirAdjustment neutral_adjustment() {
  ZevirAdjustment neutral;
  neutral.color_transfer_source_mean = {0.5f, 0, 0};
  neutral.color_transfer_target_mean = {0.5f, 0, 0};
  return neutral;
}

// The names in fields are JSON keys as write_value spells them, not member names. An empty list
// gives base back, still re-read and validated, and a repeated name just assigns the same value
// twice.
std::expected<ZevirAdjustment, EditingError> adjustment_from_preset_fields(const ZevirAdjustment& base,
                                                                           const ZevirAdjustment& source,
                                                                           const std::vector<std::string>& fields) {
  nlohmann::json merged = json::write_value(base);
  const nlohmann::json from = json::write_value(source);
  for (const auto& name : fields) {
    const auto found = from.find(name);
    // One unknown name fails the whole call, so no partly merged adjustment gets out.
    if (found == from.end()) return editing_failure("unknown preset adjustment field: " + name);
    merged[name] = *found;
  }
  // Read back through the value form: a non-finite value was written as null and is refused here.
  auto read = json::read_value<ZevirAdjustment>(merged);
  if (!read) return std::unexpected(EditingError::reading(std::move(read.error())));
  if (!validate_adjustment(*read)) return editing_failure("rapid parameter is invalid");
  return std::move(*read);
}

}  // namespace ambrisa::editing
