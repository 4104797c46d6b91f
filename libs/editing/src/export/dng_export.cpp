/*
 * Exports a rendered RGBA float frame as a linear 16-bit DNG. The frame is first converted to RGB
 * samples, and only when that succeeds is the file created, written, finished and closed, in that
 * order. Errors return as text for the caller, and a failure in the writing stage also removes the
 * file.
 */
#include "ambrisa/editing/dng_export.hpp"

#include <cmath>
#include <system_error>

#include "ambrisa/raw/dng_writer.hpp"

namespace ambrisa::editing {

namespace {

// The DNG backward version 1.4.0.0: its bytes 1, 4, 0, 0 read as a
// little-endian number.
constexpr std::uint32_t kBackwardVersion = 1025;
// Rendering rounds a full white to a hair above 1.
constexpr float kHighestLinearValue = 1.0000001f;

}  // namespace

std::expected<std::vector<std::uint16_t>, std::string> linear_rgb16_samples(std::span<const float> rgba,
                                                                            std::uint32_t width, std::uint32_t height) {
  const std::uint64_t pixels = std::uint64_t{width} * height;
  // The product is formed in 64 bits, so large dimensions do not wrap. A 2 x 1 frame must hold 8
  // floats and gives 6 samples, as alpha is dropped.
  if (width == 0 || height == 0 || rgba.size() != pixels * 4) {
    return std::unexpected("The export frame does not hold " + std::to_string(width) + " x " + std::to_string(height) +
                           " RGBA pixels.");
  }
  std::vector<std::uint16_t> samples(pixels * 3);
  for (std::uint64_t p = 0; p < pixels; ++p) {
    for (std::uint64_t c = 0; c < 3; ++c) {
      const float value = rgba[p * 4 + c];
      // This has to come first: NaN fails every comparison, so it would slip past the highlight
      // test and the clamp and reach lround.
      if (!std::isfinite(value)) return std::unexpected("The export frame holds a colour value that is not a number.");
      if (value > kHighestLinearValue) return std::unexpected(std::string(linear_highlights_refusal));
      // Without the lower bound a negative value would wrap in the 16-bit cast: -1 would be stored
      // as 1. After the clamp 0.5 becomes 32767.5 and rounds up to 32768.
      const float clamped = value < 0.0f ? 0.0f : value > 1.0f ? 1.0f : value;
      samples[p * 3 + c] = static_cast<std::uint16_t>(std::lround(clamped * 65535.0f));
    }
  }
  return samples;
}

std::expected<void, std::string> write_linear_dng_export(const std::filesystem::path& path, std::span<const float> rgba,
                                                         std::uint32_t width, std::uint32_t height,
                                                         const std::optional<std::string>& camera_name) {
  auto samples = linear_rgb16_samples(rgba, width, height);
  if (!samples) return std::unexpected(std::move(samples.error()));
  const auto failed = [&](const raw::TiffError& error) -> std::expected<void, std::string> {
    // The removal's own error is dropped so that the caller gets the writer's error, which is the
    // cause.
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
    return std::unexpected("Cannot write the DNG export: " + error.text());
  };
  auto writer = raw::DngWriter::create(path, kBackwardVersion);
  if (!writer) return failed(writer.error());
  auto frame = writer->frame(0, true);
  if (auto written = frame.write_dng(*samples, width, height, false, 0, camera_name); !written) {
    return failed(written.error());
  }
  if (auto finished = frame.finish(); !finished) return failed(finished.error());
  // Closing can fail as well, so its result is checked before success is reported. The writer is
  // given up here and must not be used afterwards.
  if (auto closed = std::move(*writer).close(); !closed) return failed(closed.error());
  return {};
}

}  // namespace ambrisa::editing
