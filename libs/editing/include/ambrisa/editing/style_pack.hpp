#pragma once

#include <string>
#include <string_view>
#include <vector>

// The built-in film-look style pack: a manifest compiled into the program
// lists its styles; their .cube files ship beside it in the program's
// resources, in the folder "ambrisa-styles".
namespace ambrisa::editing {

inline constexpr std::string_view style_pack_engine_build = "ambrisa-style-pack-20260923";

struct BuiltInStyle {
  std::string id;
  std::string cube_file;
};

// The styles of the embedded manifest, parsed once; none when it does not parse.
const std::vector<BuiltInStyle>& read_style_pack_manifest();
// A manifest text read the same way: only "styles" and, of each, "id" and "cubeFile".
std::vector<BuiltInStyle> parse_style_pack_manifest(std::string_view text);

}  // namespace ambrisa::editing
