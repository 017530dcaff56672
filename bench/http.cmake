# The server that scripts/bench_http.py drives with wrk from another process:
# the program's own composition on a loopback address of the caller's choosing.
add_executable(velmora_bench_server ${CMAKE_CURRENT_LIST_DIR}/http_server.cpp)
target_link_libraries(velmora_bench_server PRIVATE velmora_page velmora_servercontroller
                                                   velmora_servicesettings)
set_target_properties(velmora_bench_server PROPERTIES
  RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench-tools)
