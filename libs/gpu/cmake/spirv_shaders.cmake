# Compute shaders: GLSL 450 compiled by glslc at build time, checked by
# spirv-val, and embedded in the library as arrays of 32-bit SPIR-V words.
find_package(Vulkan REQUIRED COMPONENTS glslc)
find_program(AMBRISA_SPIRV_VAL spirv-val REQUIRED)

# ambrisa_spirv_shaders(<target> <out-var> SHADERS <name>.comp ...)
# For each shader: <name>.spv beside the build, then <name>_spv.cpp defining
# ambrisa::gpu::shader_words::<name> (std::span<const std::uint32_t>).
function(ambrisa_spirv_shaders out_var)
  cmake_parse_arguments(ARG "" "" "SHADERS" ${ARGN})
  set(generated)
  foreach(shader IN LISTS ARG_SHADERS)
    get_filename_component(name ${shader} NAME_WE)
    set(source ${CMAKE_CURRENT_SOURCE_DIR}/shaders/${shader})
    set(spv ${CMAKE_CURRENT_BINARY_DIR}/shaders/${name}.spv)
    set(cpp ${CMAKE_CURRENT_BINARY_DIR}/shaders/${name}_spv.cpp)
    add_custom_command(
      OUTPUT ${spv}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/shaders
      COMMAND Vulkan::glslc --target-env=vulkan1.1 -Werror
              -MD -MF ${spv}.d -o ${spv} ${source}
      COMMAND ${AMBRISA_SPIRV_VAL} --target-env vulkan1.1 ${spv}
      DEPENDS ${source}
      DEPFILE ${spv}.d
      COMMENT "Compiling and validating compute shader ${shader}"
      VERBATIM)
    add_custom_command(
      OUTPUT ${cpp}
      COMMAND ${CMAKE_COMMAND} -DSPV=${spv} -DOUT=${cpp} -DNAME=${name}
              -P ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/embed_spirv.cmake
      DEPENDS ${spv} ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/embed_spirv.cmake
      COMMENT "Embedding SPIR-V of ${shader}"
      VERBATIM)
    list(APPEND generated ${cpp})
  endforeach()
  set(${out_var} ${generated} PARENT_SCOPE)
endfunction()
