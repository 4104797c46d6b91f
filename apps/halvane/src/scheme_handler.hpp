#pragma once

// Requests of the `ambrisa:` scheme: read on the main thread, answered on the
// command runtime, finished on the main thread again.

#include <webkit2/webkit2.h>

#include <functional>

#include "ambrisa/desktop/protocol/scheme.hpp"

namespace ambrisa::halvane {

using SchemeServer = std::function<desktop::protocol::ProtocolResponse(const desktop::protocol::ProtocolRequest&)>;
using Spawn = std::function<void(std::function<void()>)>;

// Registers the scheme on the context: secure, CORS-enabled, served by `serve`
// on tasks started with `spawn`.
void register_scheme(WebKitWebContext* context, SchemeServer serve, Spawn spawn);

}  // namespace ambrisa::halvane
