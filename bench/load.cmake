# The load driver behind `make load`: the whole system in one process against
# many simulated browsers. Not a benchmark, so it stays out of bench/.
add_executable(velmora_load ${CMAKE_CURRENT_LIST_DIR}/load.cpp)
target_link_libraries(velmora_load
  PRIVATE velmora_page velmora_servercontroller velmora_test_http velmora_test_demo
          velmora_demo_backend_lib)
set_target_properties(velmora_load PROPERTIES
  RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench-tools)
