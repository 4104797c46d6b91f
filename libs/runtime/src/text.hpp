#pragma once

#include <string>
#include <string_view>

#include "ambrisa/platform/process.hpp"
#include "ambrisa/runtime/backup_error.hpp"

namespace ambrisa::runtime {

// UTF-8 bytes as code points, each invalid sequence replaced by U+FFFD.
std::u32string decode_code_points(std::string_view bytes);
std::string encode_code_points(std::u32string_view points);
std::u32string_view trim_code_points(std::u32string_view points);

// How a finished tool run ended.
ExitStatus exit_status_of(const platform::ProcessResult& result);

}  // namespace ambrisa::runtime
