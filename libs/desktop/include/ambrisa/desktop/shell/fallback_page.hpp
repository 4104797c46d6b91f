#pragma once

// The small built-in page shown instead of the web UI when
// AMBRISA_STARTUP_FALLBACK is set: a data: address carrying its HTML.

#include <string>

namespace ambrisa::desktop::shell {

std::string startup_fallback_page();

}  // namespace ambrisa::desktop::shell
