#pragma once

// The `ambrisa:` scheme on host ambrisa.localhost: the web UI's files, and the
// media routes (original, derived, motion, thumbnail) of the local back end.

#include <functional>
#include <string_view>

#include "ambrisa/desktop/protocol/response.hpp"
#include "ambrisa/desktop/protocol/ui_assets.hpp"

namespace ambrisa::desktop::protocol {

inline constexpr std::string_view kOrigin = "ambrisa://ambrisa.localhost";

// Whether the path names a media route (its first segment, after leading
// slashes, is one of the route words).
bool is_media_path(std::string_view path);

// The media routes of the running local back end; empty when none runs.
using MediaHandler = std::function<ProtocolResponse(const ProtocolRequest&)>;

inline constexpr const char* kNoLocalBackend = "local backend is not active; use the selected remote backend";

// Answers one scheme request: media paths go to `media` (503 when there is
// none), every other path to the UI's files.
ProtocolResponse serve_scheme(const UiAssets& ui, const MediaHandler& media, const ProtocolRequest& request);

// Whether `uri` belongs to the desktop's own pages, the only ones allowed to
// load in the web view and to reach the bridge.
bool is_own_page(std::string_view uri);

}  // namespace ambrisa::desktop::protocol
