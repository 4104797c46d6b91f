#pragma once
// Lens corrections on the CPU. Positions are measured from the image centre
// (or the profile's own centre) in units of half the shorter side; for each
// corrected pixel the distorted position is computed and the source is
// sampled there bilinearly, edges clamped.
#include <expected>
#include <string>

#include "ambrisa/editing/lens_records.hpp"
#include "ambrisa/render/cancel_token.hpp"
#include "ambrisa/render/images.hpp"
#include "ambrisa/render/source_frame.hpp"

namespace ambrisa::render {

// The profile's distortion amount (as the manual distortion), then its
// Brown-Conrady terms when it has coefficients: radial k1 r^2 + k2 r^4 +
// k3 r^6 and tangential p1, p2 around the centre moved by `center` (in half
// widths and half heights).
RgbaImage apply_lens_profile(const RgbaImage& image, const editing::ZevirLensProfile& profile);

// A Lensfun distortion term: poly3 r (1 - k1 + k1 r^2), poly5
// r (1 + k1 r^2 + k2 r^4), ptlens r (a r^3 + b r^2 + c r + 1 - a - b - c).
// A term of another model or with the wrong coefficient count changes nothing.
RgbaImage apply_lensfun_distortion(const RgbaImage& image, const editing::ZevirLensfunDistortion& term);

// A Lensfun lateral colour term scaling red and blue about the centre:
// linear r kr and r kb; poly3 r (b r^2 + c r + v) with (vr, cr, br) for red
// and (vb, cb, bb) for blue. Green and alpha stay.
RgbaImage apply_lensfun_tca(const RgbaImage& image, const editing::ZevirLensfunTca& term);

// Lateral chromatic aberration of amount -100..100 (clamped): red is
// sampled at r (1 + 3e-5 amount), blue at r (1 - 3e-5 amount).
RgbaImage apply_chromatic_aberration(const RgbaImage& image, float amount);

// Purple and green fringes: pixels whose hue lies within half the width of
// a fringe's centre (degrees) and that sit on a luminance edge move toward
// their own luminance by the amount (0..100 percent). "defringe cancelled"
// when the token is set.
std::expected<RgbaImage, std::string> apply_defringe(const RgbaImage& image, const editing::ZevirDefringeParams& params,
                                                     const CancelToken* cancel);

// Whether a defringe record lies in the ranges the defringe kernel works in:
// every value finite, both amounts in 0..100 (percent), both hue centres in
// 0..360 and both hue widths in 0..360 degrees (a width below 1 degree acts
// as 1).
bool validate_defringe(const editing::ZevirDefringeParams& params);

// The lens corrector of a render on the CPU: the profile with its Lensfun
// distortion and lateral colour, chromatic aberration and defringing.
class CpuLensCorrector final : public LensCorrector {
 public:
  std::expected<void, RapidError> apply_profile(RgbaImage& image, const editing::ZevirLensProfile& profile) override;
  std::expected<void, RapidError> apply_chromatic_aberration(RgbaImage& image, float amount) override;
  std::expected<void, RapidError> apply_defringe(RgbaImage& image, const editing::ZevirDefringeParams& params,
                                                 const CancelToken* cancel) override;
};

}  // namespace ambrisa::render
