/*
 * Reads the video moment settings from the environment and cuts a video's duration into
 * overlapping windows. The feature is off unless it is enabled explicitly, and a setting that does
 * not parse or lies out of range also turns it off instead of falling back to a default. The
 * settings are checked with the same planner that later computes the windows, so both apply the
 * same rules to the lengths.
 */
#include "ambrisa/tessit/video_moments.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "ambrisa/platform/utf8.hpp"

namespace ambrisa::tessit {

namespace {

// Bounds the memory and time spent on a long duration with a tiny step.
constexpr std::size_t kMaxWindows = 100000;

// Unset (or not valid text) gives the default; a value that does not read
// gives none.
std::optional<std::string> variable(const char* name) {
  const char* value = std::getenv(name);
  if (!value || !platform::is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

template <class T>
std::optional<T> unsigned_value(const std::string& text) {
  std::string_view digits = text;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  T value{};
  // from_chars reports values too large for T, so "70000" is refused for a 16-bit setting.
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

std::optional<double> float_value(const std::string& text) {
  if (text.empty() || text.front() == ' ' || text.back() == ' ') return std::nullopt;
  std::string_view view = text;
  // from_chars does not accept a leading plus sign, so it is removed first.
  if (view.front() == '+') view.remove_prefix(1);
  double value = 0;
  auto [end, ec] = std::from_chars(view.data(), view.data() + view.size(), value);
  // The whole text must be consumed: "30s" stops at the "s" and is refused.
  if (ec != std::errc() || end != view.data() + view.size()) return std::nullopt;
  return value;
}

}  // namespace

std::optional<VideoMomentSettings> video_moment_settings() {
  // Nothing but the exact text "1" enables the feature; "true" does not.
  if (variable("AMBRISA_VIDEO_MOMENTS_ENABLE") != std::optional<std::string>("1")) return std::nullopt;
  VideoMomentSettings settings;
  if (auto text = variable("AMBRISA_VIDEO_MOMENT_CHUNK_SECONDS")) {
    auto value = float_value(*text);
    if (!value) return std::nullopt;
    settings.chunk_seconds = *value;
  }
  if (auto text = variable("AMBRISA_VIDEO_MOMENT_OVERLAP_SECONDS")) {
    auto value = float_value(*text);
    if (!value) return std::nullopt;
    settings.overlap_seconds = *value;
  }
  if (auto text = variable("AMBRISA_VIDEO_MOMENT_SAMPLES_PER_WINDOW")) {
    auto value = unsigned_value<std::uint16_t>(*text);
    if (!value) return std::nullopt;
    settings.samples_per_window = *value;
  }
  if (auto text = variable("AMBRISA_VIDEO_MOMENT_MAX_DIMENSION")) {
    auto value = unsigned_value<std::uint32_t>(*text);
    if (!value) return std::nullopt;
    settings.max_dimension = *value;
  }
  if (settings.samples_per_window < 1 || settings.samples_per_window > 64) return std::nullopt;
  if (settings.max_dimension < 128 || settings.max_dimension > 4096) return std::nullopt;
  // A trial run on one second of video. It rejects unusable lengths, and also steps so small that
  // this second alone would need more than kMaxWindows windows.
  if (!plan_video_moment_windows(1.0, settings.chunk_seconds, settings.overlap_seconds)) return std::nullopt;
  return settings;
}

std::expected<std::vector<VideoMomentWindow>, VideoMomentWindowError> plan_video_moment_windows(double duration,
                                                                                                double chunk,
                                                                                                double overlap) {
  if (!std::isfinite(duration) || !(duration > 0)) return std::unexpected(VideoMomentWindowError::InvalidDuration);
  // Written as !(chunk > overlap) so that NaN fails as well. The strict comparison also guarantees
  // a step above zero, without which start would not advance.
  if (!(chunk > overlap) || !std::isfinite(chunk) || !(chunk > 0) || !std::isfinite(overlap) || overlap < 0) {
    return std::unexpected(VideoMomentWindowError::InvalidWindowLengths);
  }
  // With duration 25, chunk 10 and overlap 2 the step is 8, and the windows are 0 to 10, 8 to 18
  // and 16 to 25.
  const double step = chunk - overlap;
  std::vector<VideoMomentWindow> windows;
  double start = 0.0;
  for (;;) {
    const double end = std::min(start + chunk, duration);
    if (!(start < end) || !std::isfinite(start) || start < 0 || !std::isfinite(end) || windows.size() >= kMaxWindows) {
      return std::unexpected(VideoMomentWindowError::WindowArithmeticFailed);
    }
    windows.push_back(VideoMomentWindow{start, end});
    start += step;
    // Stopping once a window reaches the end avoids a leftover inside the last one: for duration
    // 18 with the same lengths, 8 to 18 is the last window and 16 to 18 is not added.
    if (!(start < duration) || end == duration) return windows;
  }
}

}  // namespace ambrisa::tessit
