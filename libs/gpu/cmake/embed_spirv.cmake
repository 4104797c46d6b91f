# cmake -DSPV=<file.spv> -DOUT=<file.cpp> -DNAME=<identifier> -P embed_spirv.cmake
# Writes the SPIR-V module as a constant array of little-endian 32-bit words.
file(READ ${SPV} hex HEX)
string(LENGTH "${hex}" hex_length)
math(EXPR remainder "${hex_length} % 8")
if(hex_length EQUAL 0 OR NOT remainder EQUAL 0)
  message(FATAL_ERROR "${SPV} is not a whole number of 32-bit SPIR-V words")
endif()
# Each group of four bytes b0 b1 b2 b3 becomes the word 0xb3b2b1b0.
string(REGEX REPLACE "(..)(..)(..)(..)" "0x\\4\\3\\2\\1u," words "${hex}")
string(REGEX REPLACE "((0x........u,){8})" "\\1\n  " words "${words}")
file(WRITE ${OUT} "// Generated from ${NAME}.comp; do not edit.\n"
  "#include <cstdint>\n#include <span>\n\n"
  "namespace ambrisa::gpu::shader_words {\nnamespace {\n"
  "constexpr std::uint32_t words[] = {\n  ${words}\n};\n}  // namespace\n"
  "extern const std::span<const std::uint32_t> ${NAME}{words};\n"
  "}  // namespace ambrisa::gpu::shader_words\n")
