#pragma once

// The execution provider that a loaded engine runs on, as the model-pack
// status reports it for the engines the desktop holds. The labels never fail.

#include <string>

namespace ambrisa::ml {

class RawNindDenoiser;
class LamaEngine;
struct Sd15InpaintSessions;

// "unloaded", "cpu", "directml", "mixed", or "unknown" when the denoiser's
// session lock is poisoned. Waits while a denoise inference holds that lock.
std::string rawnind_provider_label(RawNindDenoiser& denoiser);

// "directml" while the engine's session runs on DirectML, else "cpu" (also
// after a tile moved it to the CPU).
std::string lama_provider_label(const LamaEngine& engine);

// "mixed" when the set runs its text encoder on the CPU and its image graphs
// on DirectML, else "cpu".
std::string sd15_provider_label(const Sd15InpaintSessions& set);

}  // namespace ambrisa::ml
