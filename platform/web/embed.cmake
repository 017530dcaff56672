# velmora_embed(<target> <name> <file>): builds <file> into <target> as bytes.
# Code reads them with
#   #include "embedded/<name>.h"
#   std::string_view bytes = embedded::<name>();
# <name> must be a C++ identifier. The bytes are rebuilt when the file changes.
set(VELMORA_EMBED_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/embed_file.cmake CACHE INTERNAL "")

function(velmora_embed target name file)
  get_filename_component(abs ${file} ABSOLUTE)
  set(out_dir ${CMAKE_BINARY_DIR}/embedded_gen)
  set(out_cpp ${out_dir}/embedded/${name}.cpp)
  set(out_h ${out_dir}/embedded/${name}.h)
  add_custom_command(
    OUTPUT ${out_cpp} ${out_h}
    COMMAND ${CMAKE_COMMAND} -DIN=${abs} -DNAME=${name} -DOUT_CPP=${out_cpp} -DOUT_H=${out_h}
            -P ${VELMORA_EMBED_SCRIPT}
    DEPENDS ${abs} ${VELMORA_EMBED_SCRIPT}
    COMMENT "Embedding ${file} as ${name}"
    VERBATIM)
  target_sources(${target} PRIVATE ${out_cpp} ${out_h})
  target_include_directories(${target} PUBLIC ${out_dir})
endfunction()
