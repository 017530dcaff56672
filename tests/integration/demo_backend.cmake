# The demo back end served on loopback: in-process through a raw client, and the
# program itself started and stopped by signal.
add_executable(demo_backend_integration_tests
  ${CMAKE_CURRENT_LIST_DIR}/demo_backend_test.cpp)
target_link_libraries(demo_backend_integration_tests
  PRIVATE velmora_demo_backend_lib Boost::headers GTest::gtest_main)
velmora_gtest(demo_backend_integration_tests)

add_test(NAME demo_backend_program_starts_and_stops
  COMMAND ${CMAKE_CURRENT_LIST_DIR}/demo_backend_program_test.sh
          $<TARGET_FILE:velmora-demo-backend>)
set_tests_properties(demo_backend_program_starts_and_stops PROPERTIES TIMEOUT 60)

# Through the web front end's own exchange, which always calls port 24150.
add_executable(demo_backend_exchange_tests
  ${CMAKE_CURRENT_LIST_DIR}/demo_backend_exchange_test.cpp)
target_link_libraries(demo_backend_exchange_tests
  PRIVATE velmora_demo_backend_lib velmora_usersession GTest::gtest_main)
velmora_gtest(demo_backend_exchange_tests)
