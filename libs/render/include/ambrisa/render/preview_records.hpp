#pragma once

// The edit document's tool records as blocks of the preview shader's
// parameters, with the checks each record must pass before it is packed.

#include <expected>
#include <optional>
#include <string>

#include "ambrisa/editing/operation_checks.hpp"
#include "ambrisa/editing/adjustment.hpp"
#include "ambrisa/editing/color_records.hpp"
#include "ambrisa/editing/detail_records.hpp"
#include "ambrisa/gpu/layouts.hpp"
#include "ambrisa/render/color_calibration.hpp"
#include "ambrisa/render/tone_equalizer.hpp"

namespace ambrisa::render {

// The scene tone map is checked by editing::validate_scene_tone_map, the
// document check, here again before packing.
// Every value finite; at most four custom nodes.
bool validate_color_harmonizer(const editing::ZevirColorHarmonizer& record);
// Every value finite.
bool validate_color_primaries(const editing::ZevirColorPrimaries& record);
// Every value finite.
bool validate_capture_sharpen(const editing::ZevirCaptureSharpen& record);

// The calibration record in the form the CPU calibration takes.
ColorCalibration color_calibration_of(const editing::ZevirColorCalibration& record);
// The chromatic adaptation matrix of the record, or none when it is invalid.
std::optional<Matrix3> color_calibration_matrix(const editing::ZevirColorCalibration& record);

// The tone equalizer record in the form the equalizer passes take.
ToneEqualizer tone_equalizer_of(const editing::ZevirToneEqualizer& record);

// The film grain of the global adjustment when the document has no film
// grain operation: a record when any grain setting differs from its default
// (amount min(grain / 100, 1), plain amount 0), else no record and the plain
// grain percent. With a film grain operation the plain amount is 0 and the
// global settings are ignored.
struct GlobalFilmGrain {
  std::optional<editing::ZevirFilmGrain> record;
  float plain_grain = 0;  // percent, the pass's grain finishing value
};
GlobalFilmGrain global_film_grain(const editing::ZevirAdjustment& adjustment, bool document_has_film_grain);

// The tool records the preview pass applies; absent tools stay zero (off).
// Point colour is not among them: the render applies it once, after the pass.
struct PreviewRecords {
  std::optional<editing::ZevirSceneToneMap> scene_tone_map;
  // Offsets as the render computes them from the colour grading operation.
  std::optional<editing::ZevirLocalColorGrading> color_grading;
  std::optional<editing::ZevirHslMixer> hsl_mixer;
  std::optional<editing::ZevirColorBalanceRgb> color_balance;
  std::optional<editing::ZevirColorCalibration> color_calibration;
  std::optional<editing::ZevirColorHarmonizer> color_harmonizer;
  std::optional<editing::ZevirColorPrimaries> color_primaries;
  std::optional<editing::ZevirCaptureSharpen> capture_sharpen;
  std::optional<editing::ZevirFilmGrain> film_grain;
  std::optional<editing::ZevirColorTransfer> color_transfer;
};

// Writes each present record's block, in the order scene tone, grading, HSL
// mixer, colour balance, calibration, harmonizer, primaries, capture sharpen,
// film grain, colour transfer. The first record that fails its check ends
// the packing with a sentence naming it.
std::expected<void, std::string> pack_preview_records(gpu::ZevirParams& params, const PreviewRecords& records);

}  // namespace ambrisa::render
