/*
 * Turns a model holder into a short text that names its execution provider. RawNIND supplies its
 * own label, while the others reduce one flag to a word.
 */
#include "ambrisa/ml/engine_provider_labels.hpp"

#include "ambrisa/ml/lama_inpainting.hpp"
#include "ambrisa/ml/rawnind_denoiser.hpp"
#include "ambrisa/ml/sd15_sessions.hpp"

namespace ambrisa::ml {

std::string rawnind_provider_label(RawNindDenoiser& denoiser) { return denoiser.provider_label(); }

std::string lama_provider_label(const LamaEngine& engine) { return engine.runs_on_directml() ? "directml" : "cpu"; }

std::string sd15_provider_label(const Sd15InpaintSessions& set) { return set.mixed ? "mixed" : "cpu"; }

}  // namespace ambrisa::ml
