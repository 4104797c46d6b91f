/*
 * Sends a request either to the media handler or to the embedded UI, judged by the first segment
 * of its path, and tells whether a URI belongs to the application's own origin.
 */
#include "ambrisa/desktop/protocol/scheme.hpp"

namespace ambrisa::desktop::protocol {

bool is_media_path(std::string_view path) {
  // Any number of leading slashes is skipped, so "//derived/x" and "derived" both give the first
  // segment "derived".
  std::size_t start = path.find_first_not_of('/');
  if (start == std::string_view::npos) return false;
  std::string_view rest = path.substr(start);
  std::string_view first = rest.substr(0, rest.find('/'));
  return first == "original" || first == "derived" || first == "motion" || first == "thumbnail";
}

ProtocolResponse serve_scheme(const UiAssets& ui, const MediaHandler& media, const ProtocolRequest& request) {
  if (is_media_path(request.path)) {
    // Without a handler, media paths answer 503 while UI pages are still served.
    if (!media) return error_response(503, kNoLocalBackend);
    return media(request);
  }
  return ui.serve(request);
}

bool is_own_page(std::string_view uri) {
  // The origin followed by a path (or nothing): a longer host such as
  // ambrisa.localhost.example.com does not count.
  if (uri.substr(0, kOrigin.size()) != kOrigin) return false;
  std::string_view rest = uri.substr(kOrigin.size());
  return rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#';
}

}  // namespace ambrisa::desktop::protocol
