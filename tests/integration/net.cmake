add_executable(net_tests ${CMAKE_CURRENT_LIST_DIR}/tcpclient_test.cpp)
target_link_libraries(net_tests PRIVATE velmora_net GTest::gtest_main)
gtest_discover_tests(net_tests)
