# libFuzzer targets (scripts/fuzz.sh builds and runs them). Included by the root
# only when VELMORA_FUZZ is on, in a build directory of its own configured with
# clang: every target of the project is then compiled with the fuzzer's coverage
# hooks and ASan + UBSan, and only the fuzz targets link libFuzzer's main.
if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  message(FATAL_ERROR "VELMORA_FUZZ needs clang: configure with CC=clang CXX=clang++")
endif()
if(NOT VELMORA_SANITIZE STREQUAL "")
  message(FATAL_ERROR "VELMORA_FUZZ brings its own sanitizers: leave VELMORA_SANITIZE empty")
endif()

set(velmora_fuzz_compile_flags
  -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined
  -fno-omit-frame-pointer)
set(velmora_fuzz_dir ${CMAKE_CURRENT_LIST_DIR})

# This fragment comes last, so the project's targets already exist: give each the
# fuzz build's flags (executables other than the fuzz targets link the sanitizers
# only, so that they still link if someone builds them here).
velmora_targets_in(${PROJECT_SOURCE_DIR} velmora_fuzz_existing)
foreach(target IN LISTS velmora_fuzz_existing)
  get_target_property(type ${target} TYPE)
  if(type MATCHES "^(STATIC_LIBRARY|OBJECT_LIBRARY|SHARED_LIBRARY|MODULE_LIBRARY|EXECUTABLE)$")
    set_property(TARGET ${target} APPEND PROPERTY COMPILE_OPTIONS ${velmora_fuzz_compile_flags})
    if(NOT type MATCHES "^(STATIC|OBJECT)_LIBRARY$")
      set_property(TARGET ${target} APPEND PROPERTY LINK_OPTIONS -fsanitize=address,undefined)
    endif()
  endif()
endforeach()

# One target per file <name>.cpp, its binary in <build>/fuzz/<name>; the names
# built go to <build>/fuzz/targets.txt, which scripts/fuzz.sh runs in turn.
set(velmora_fuzz_targets "")
function(velmora_fuzz_target name)
  foreach(lib IN LISTS ARGN)
    if(NOT TARGET ${lib})
      message(STATUS "fuzz target ${name} left out: ${lib} is not in this build")
      return()
    endif()
  endforeach()
  add_executable(${name} ${velmora_fuzz_dir}/${name}.cpp)
  target_compile_options(${name} PRIVATE
    -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE ${ARGN})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
  list(APPEND velmora_fuzz_targets ${name})
  set(velmora_fuzz_targets ${velmora_fuzz_targets} PARENT_SCOPE)
endfunction()

velmora_fuzz_target(reassembly_fuzz velmora_protocol)
velmora_fuzz_target(scrambler_fuzz velmora_text)
velmora_fuzz_target(formfields_fuzz velmora_web)
velmora_fuzz_target(webrequest_fuzz velmora_web)
velmora_fuzz_target(requestframe_fuzz velmora_demo_backend_lib)

add_custom_target(velmora_fuzz DEPENDS ${velmora_fuzz_targets})
list(JOIN velmora_fuzz_targets "\n" velmora_fuzz_list)
file(WRITE ${CMAKE_BINARY_DIR}/fuzz/targets.txt "${velmora_fuzz_list}\n")
