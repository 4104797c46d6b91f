/*
 * Translates the text settings a camera driver reports into controls with integer values, and
 * checks requested values against them. A fixed table ties each control to driver setting names
 * and a way of parsing; current values, choices and range ends all go through the same parser, so
 * they share one unit and can be compared directly. Read-only settings and unreadable choices are
 * left out. The request checks work on the device state they are given and first confirm that the
 * capture object is unchanged.
 */
#include "ambrisa/desktop/devices/camera_controls.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cmath>
#include <utility>

namespace ambrisa::desktop::devices {
namespace {

// At most this many entries of a driver's list are looked at.
constexpr std::size_t kMaxChoices = 64;

// Selects how value_of reads the text and what the integer counts: Iso the plain number,
// Milliseconds whole milliseconds, ShutterTime units of 1/10000 second, FNumber hundredths, and
// Named the numbers listed in the row.
enum class ValueKind { Named, Iso, Milliseconds, ShutterTime, FNumber };

// Spellings are compared for equality with the output of spelling(), so an entry containing a
// capital, space or hyphen would never match. The label replaces the driver's own wording when
// choices are built.
struct NamedValue {
  std::uint32_t value;
  std::string_view label;
  std::vector<std::string_view> spellings;  // lower-case letters and digits only
};

struct ControlRow {
  std::string_view id;
  std::string_view label;
  std::string_view unit;
  // Listed in order of preference and matched exactly, including case, unlike the spellings of
  // named values.
  std::vector<std::string_view> setting_names;
  ValueKind kind;
  std::vector<NamedValue> named;
};

// Built on the first call and constant afterwards, so pointers returned by control_row stay valid.
// Row order is also the order of the controls handed to callers.
const std::vector<ControlRow>& control_rows() {
  static const std::vector<ControlRow> rows = {
      {"flashMode", "Flash mode", "", {"flashmode"}, ValueKind::Named,
       {{1, "Auto", {"auto", "autoflash"}},
        {2, "Off", {"off", "flashoff"}},
        {3, "Fill", {"fill", "fillflash", "on", "flashon", "forced"}},
        {4, "Red-eye auto", {"redeyeauto", "autoredeye", "autoredeyereduction"}},
        {5, "Red-eye fill", {"redeyefill", "fillredeye", "redeyeon"}},
        {6, "External sync", {"externalsync", "external"}}}},
      {"focusMode", "Focus mode", "", {"focusmode"}, ValueKind::Named,
       {{1, "Manual", {"manual", "mf"}},
        {2, "Auto", {"auto", "af", "afs", "autofocus", "oneshot"}},
        {3, "Auto macro", {"automacro", "macro"}}}},
      {"exposureMetering", "Metering mode", "", {"meteringmode", "exposuremetermode"}, ValueKind::Named,
       {{1, "Average", {"average"}},
        {2, "Center-weighted", {"centerweighted", "centreweighted", "centerweightedaverage"}},
        {3, "Multi-spot", {"multispot", "matrix", "evaluative", "multi"}},
        {4, "Center spot", {"centerspot", "centrespot", "spot"}}}},
      {"exposureProgram", "Exposure mode", "", {"expprogram", "autoexposuremode"}, ValueKind::Named,
       {{1, "Manual", {"manual", "m"}},
        {2, "Auto", {"auto", "p", "program", "programae", "programauto"}},
        {3, "Aperture priority", {"aperturepriority", "a", "av"}},
        {4, "Shutter priority", {"shutterpriority", "s", "tv"}},
        {5, "Creative", {"creative"}},
        {6, "Action", {"action", "sports"}},
        {7, "Portrait", {"portrait"}}}},
      {"captureDelay", "Capture delay", "ms", {"capturedelay"}, ValueKind::Milliseconds, {}},
      {"iso", "ISO", "ISO", {"iso", "isospeed"}, ValueKind::Iso, {}},
      {"shutter", "Shutter time", "1/10000 sec", {"shutterspeed", "shutterspeed2"}, ValueKind::ShutterTime, {}},
      {"aperture", "Aperture", "f-stop \xC3\x97" "100", {"aperture", "f-number"}, ValueKind::FNumber, {}},
  };
  return rows;
}

const ControlRow* control_row(std::string_view id) {
  for (const ControlRow& row : control_rows()) {
    if (row.id == id) return &row;
  }
  return nullptr;
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  return text;
}

// Lower-case ASCII letters and digits of the text, everything else dropped.
std::string spelling(std::string_view text) {
  // For example, "Red-Eye Auto" becomes "redeyeauto", which the flash row maps to 4.
  std::string out;
  for (char c : text) {
    if (std::isalnum(static_cast<unsigned char>(c))) out.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  }
  return out;
}

// A whole non-negative decimal number, with an optional fraction.
std::optional<double> decimal(std::string_view text) {
  text = trim(text);
  // from_chars accepts a minus sign by itself, so negative numbers have to be refused here.
  if (text.empty() || text.front() == '-' || text.front() == '+') return std::nullopt;
  double value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::fixed);
  // Requiring the parse to reach the end rejects "12mm", and also "1e3", since the fixed format
  // stops at the e. The fixed format still accepts words such as "inf", hence the finite check.
  if (error != std::errc() || end != text.data() + text.size() || !std::isfinite(value)) return std::nullopt;
  return value;
}

std::optional<std::uint32_t> rounded(double value, double scale) {
  const double scaled = std::round(value * scale);
  // The limit is checked before the cast because converting an out-of-range double to an unsigned
  // integer is undefined.
  if (scaled < 0 || scaled > 4294967295.0) return std::nullopt;
  return static_cast<std::uint32_t>(scaled);
}

bool drop_suffix(std::string_view& text, std::string_view suffix) {
  if (!text.ends_with(suffix)) return false;
  text.remove_suffix(suffix.size());
  return true;
}

// Seconds as a driver writes them: "1/250", "0.5", "2", "30s", "2\"".
std::optional<double> seconds(std::string_view text) {
  text = trim(text);
  // At most one unit mark is removed, the quote being tried only when there is no s.
  if (!drop_suffix(text, "s")) drop_suffix(text, "\"");
  const std::size_t slash = text.find('/');
  if (slash == std::string_view::npos) return decimal(text);
  auto numerator = decimal(text.substr(0, slash));
  auto denominator = decimal(text.substr(slash + 1));
  // A zero denominator is refused so that the division cannot produce infinity. "1/250" gives
  // 0.004.
  if (!numerator || !denominator || *denominator == 0) return std::nullopt;
  return *numerator / *denominator;
}

// An empty result means the text has no value in this control's unit. Callers then skip the choice
// or leave the field unset, so one odd entry does not discard the others.
std::optional<std::uint32_t> value_of(const ControlRow& row, std::string_view text) {
  text = trim(text);
  switch (row.kind) {
    case ValueKind::Named: {
      const std::string key = spelling(text);
      for (const NamedValue& named : row.named) {
        if (std::ranges::find(named.spellings, key) != named.spellings.end()) return named.value;
      }
      return std::nullopt;
    }
    case ValueKind::Iso: {
      // Digits only: decimal() alone would accept "100.5" and round it, and words such as "Auto"
      // have no number here.
      if (text.empty() || !std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
      auto value = decimal(text);
      return value ? rounded(*value, 1) : std::nullopt;
    }
    case ValueKind::Milliseconds: {
      // The longer suffix must be tried first, because "250ms" also ends in s and would leave
      // "250m", which does not parse. "2s" becomes 2000, and a bare number is taken as
      // milliseconds already.
      if (drop_suffix(text, "ms")) {
        auto value = decimal(text);
        return value ? rounded(*value, 1) : std::nullopt;
      }
      if (drop_suffix(text, "s")) {
        auto value = decimal(text);
        return value ? rounded(*value, 1000) : std::nullopt;
      }
      auto value = decimal(text);
      return value ? rounded(*value, 1) : std::nullopt;
    }
    case ValueKind::ShutterTime: {
      auto value = seconds(text);
      if (!value || *value <= 0) return std::nullopt;
      // Very short times are raised to 1 so they never become zero: 1/32000 second is 0.3125 units
      // and rounds to 0. 1/250 second gives 40.
      return std::max<std::uint32_t>(1, rounded(*value, 10000).value_or(0));
    }
    case ValueKind::FNumber: {
      // "f/2.8", "F2.8" and "2.8" all become 280. The form with a slash is tested first, since
      // removing only the letter would leave a slash that decimal() rejects.
      if (text.starts_with("f/") || text.starts_with("F/")) {
        text.remove_prefix(2);
      } else if (text.starts_with("f") || text.starts_with("F")) {
        text.remove_prefix(1);
      }
      auto value = decimal(text);
      if (!value || *value <= 0) return std::nullopt;
      return rounded(*value, 100);
    }
  }
  return std::nullopt;
}

// The order of names outranks the order of settings: a later name is tried only when no setting
// has the earlier one. The result points into the given vector and is valid only while that is
// alive and unchanged.
const CameraSetting* find_setting(const std::vector<CameraSetting>& settings, const std::vector<std::string_view>& names) {
  for (std::string_view name : names) {
    for (const CameraSetting& setting : settings) {
      if (setting.name == name) return &setting;
    }
  }
  return nullptr;
}

std::optional<std::uint32_t> range_end(const ControlRow& row, std::optional<float> end) {
  if (!end) return std::nullopt;
  return value_of(row, camera_number_text(*end));
}

std::optional<CameraControl> control_from(const ControlRow& row, const CameraSetting& setting) {
  if (!setting.writable) return std::nullopt;
  CameraControl control{std::string(row.id), std::string(row.label), std::string(row.unit), {}, {}, {}, {}, {}};
  if (setting.value) control.value = value_of(row, *setting.value);
  if (!setting.choices.empty()) {
    std::vector<CameraControlChoice> choices;
    // The cap counts entries examined, so unreadable and repeated ones use it up too.
    for (std::size_t i = 0; i < setting.choices.size() && i < kMaxChoices; ++i) {
      auto value = value_of(row, setting.choices[i]);
      if (!value) continue;
      // Different driver words can mean one value, as "Fill" and "On" both give 3 for flash mode.
      // The first one is kept, so values in the list are unique.
      if (std::ranges::any_of(choices, [&](const CameraControlChoice& c) { return c.value == *value; })) continue;
      std::string label = setting.choices[i];
      // Named values get the table's label; for other kinds the loop finds nothing and the
      // driver's text remains.
      for (const NamedValue& named : row.named) {
        if (named.value == *value) label = std::string(named.label);
      }
      choices.push_back({*value, std::move(label)});
    }
    // A list with no readable entry drops the control altogether; it is not turned into a range.
    if (choices.empty()) return std::nullopt;
    control.choices = std::move(choices);
    return control;
  }
  if (row.kind == ValueKind::Named) return std::nullopt;  // a named control lists its values
  control.minimum = range_end(row, setting.minimum);
  control.maximum = range_end(row, setting.maximum);
  // A zero or negative step is treated as no step reported.
  if (setting.step && *setting.step > 0) control.step = range_end(row, setting.step);
  return control;
}

}  // namespace

std::string camera_number_text(float number) {
  std::array<char, 32> buffer{};
  auto [end, error] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), number);
  // The shortest text that reads back as the same float, or an empty string if the conversion
  // fails.
  return error == std::errc() ? std::string(buffer.data(), end) : std::string();
}

std::vector<CameraControl> camera_controls_from_settings(const std::vector<CameraSetting>& settings) {
  std::vector<CameraControl> controls;
  for (const ControlRow& row : control_rows()) {
    const CameraSetting* setting = find_setting(settings, row.setting_names);
    if (!setting) continue;
    if (auto control = control_from(row, *setting)) controls.push_back(std::move(*control));
  }
  return controls;
}

// Choices and current value are both normalized, so they can be compared as strings. The current
// value may be unset, or missing from the choices, without hiding the list.
std::optional<CaptureResolution> capture_resolution_from_settings(const std::vector<CameraSetting>& settings) {
  const CameraSetting* setting = find_setting(settings, {kImageSizeSetting});
  if (!setting || !setting->writable) return std::nullopt;
  CaptureResolution resolution;
  for (std::size_t i = 0; i < setting->choices.size() && i < kMaxChoices; ++i) {
    auto normalized = normalize_capture_resolution(setting->choices[i]);
    if (!normalized || std::ranges::find(resolution.choices, *normalized) != resolution.choices.end()) continue;
    resolution.choices.push_back(std::move(*normalized));
  }
  if (resolution.choices.empty()) return std::nullopt;
  if (setting->value) resolution.value = normalize_capture_resolution(*setting->value);
  return resolution;
}

std::optional<std::uint32_t> camera_control_value(std::string_view control_id, std::string_view text) {
  const ControlRow* row = control_row(control_id);
  return row ? value_of(*row, text) : std::nullopt;
}

// The views refer to string literals in the table, so they outlive the returned vector. An unknown
// id gives an empty one.
std::vector<std::string_view> camera_setting_names(std::string_view control_id) {
  const ControlRow* row = control_row(control_id);
  return row ? row->setting_names : std::vector<std::string_view>{};
}

DeviceResult<void> check_camera_range(std::uint32_t value, std::optional<std::uint32_t> minimum,
                                      std::optional<std::uint32_t> maximum, std::optional<std::uint32_t> step) {
  // Limits that contradict each other are reported as the device's error, before the value is
  // blamed.
  if (minimum && maximum && *minimum > *maximum) return std::unexpected("camera reported an invalid control range");
  if ((minimum && value < *minimum) || (maximum && value > *maximum)) {
    return std::unexpected("camera value is outside the range reported by the device");
  }
  // Steps count from the minimum, not from zero: with minimum 100 and step 50, 250 passes and 275
  // fails. The range test above ensures the unsigned subtraction cannot wrap. Without a minimum
  // the step is not checked.
  if (minimum && step && *step != 0 && (value - *minimum) % *step != 0) {
    return std::unexpected("camera value does not match the device-reported step");
  }
  return {};
}

namespace {

DeviceResult<void> check_capture_object(const CameraDevice& state, const std::string& object_id) {
  // A device that has no capture object now counts as changed, the same as one with a different
  // id.
  if (!state.capture_object_id || *state.capture_object_id != object_id) {
    return std::unexpected("camera capture object changed; refresh the device list");
  }
  return {};
}

}  // namespace

// Returns a copy of the matching control, so the result does not depend on the state staying
// alive. A missing control and a read-only one give the same error, since read-only settings never
// become controls.
DeviceResult<CameraControl> check_camera_control_request(const CameraDevice& state, const std::string& object_id,
                                                         const std::string& control_id, std::uint32_t value) {
  if (auto same = check_capture_object(state, object_id); !same) return std::unexpected(same.error());
  const CameraControl* control = nullptr;
  if (state.controls) {
    for (const CameraControl& candidate : *state.controls) {
      if (candidate.id == control_id) control = &candidate;
    }
  }
  if (!control) return std::unexpected("camera control is unavailable or read-only");
  const CameraControl& found = *control;
  // An absent or empty list places no limit here and leaves the decision to the range check. A
  // control with both has to satisfy both.
  if (found.choices && !found.choices->empty() &&
      std::ranges::none_of(*found.choices, [&](const CameraControlChoice& c) { return c.value == value; })) {
    return std::unexpected("camera value is not one of the options reported by the device");
  }
  if (auto ranged = check_camera_range(value, found.minimum, found.maximum, found.step); !ranged) {
    return std::unexpected(ranged.error());
  }
  return found;
}

DeviceResult<void> check_capture_resolution_request(const CameraDevice& state, const std::string& object_id,
                                                    const std::string& resolution) {
  if (auto same = check_capture_object(state, object_id); !same) return same;
  if (!state.capture_resolution ||
      std::ranges::find(state.capture_resolution->choices, resolution) == state.capture_resolution->choices.end()) {
    return std::unexpected("resolution is no longer supported by this camera");
  }
  return {};
}

}  // namespace ambrisa::desktop::devices
