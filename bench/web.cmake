# The web layer: page rate beside nginx, memory of idle sessions, latency while
# requests are held in slow handlers.
add_executable(web_bench ${CMAKE_CURRENT_LIST_DIR}/web_bench.cpp)
target_link_libraries(web_bench PRIVATE velmora_web velmora_test_http benchmark::benchmark)
set_target_properties(web_bench PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
