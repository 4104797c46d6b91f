#pragma once

// The render worker the editor's previews run on: one renderer over the GPU
// device, reading only the library's folders, with the model sessions of the
// installed RawNIND and RealPLKSR packs. Started by the first render request
// and started again, with a fresh device, when a request needs a model the
// running renderer lacks or the library's folders changed.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "ambrisa/desktop/shell/app_state.hpp"
#include "ambrisa/render/render_service.hpp"

namespace ambrisa::desktop {

// What the operations of a request need of the models.
struct PreviewModelsAsked {
  bool super_resolution = false;
  bool raw_denoise = false;
};

inline constexpr std::string_view super_resolution_not_installed = "AI super-resolution model is not installed";
inline constexpr std::string_view raw_denoise_not_installed = "RawNIND model variants are not installed";

// The folders a preview render may open: the data root, the cache root and
// the root of every source of the space.
std::expected<std::vector<std::filesystem::path>, std::string> preview_readable_roots(const shell::AppState& app);

// The running worker when it has what the request needs, else a new one
// (the old one ends once the requests holding it are answered). The
// RealPLKSR engine is loaded whenever its pack is installed; the RawNIND
// denoiser only for a request that asks for RAW denoise. Loaded engines stay
// in the application state for later requests.
std::expected<render::RapidWorker, std::string> ensure_preview_render_worker(shell::AppState& app,
                                                                             PreviewModelsAsked asked);

}  // namespace ambrisa::desktop
