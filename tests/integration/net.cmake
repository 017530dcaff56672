add_executable(net_tests ${CMAKE_CURRENT_LIST_DIR}/tcpclient_test.cpp
                         ${CMAKE_CURRENT_LIST_DIR}/descriptor_test.cpp)
target_link_libraries(net_tests PRIVATE velmora_net velmora_test_net GTest::gtest_main)
velmora_gtest(net_tests)
