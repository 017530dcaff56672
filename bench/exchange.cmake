# The user session's exchange beside a plain loopback round trip of the same
# bytes, and 64 sessions exchanging at once.
add_executable(exchange_bench ${CMAKE_CURRENT_LIST_DIR}/exchange_bench.cpp)
target_link_libraries(exchange_bench PRIVATE velmora_usersession velmora_test_net benchmark::benchmark)
set_target_properties(exchange_bench PROPERTIES
  RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
