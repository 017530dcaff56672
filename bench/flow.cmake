# Login-and-search flows through Velmora beside the bare exchanges they make,
# the search page's latency, and the page's rendering cost with a large grid.
add_executable(flow_bench ${CMAKE_CURRENT_LIST_DIR}/flow_bench.cpp)
target_link_libraries(flow_bench
  PRIVATE velmora_page velmora_servercontroller velmora_test_http velmora_demo_backend_lib
          benchmark::benchmark)
set_target_properties(flow_bench PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
