add_executable(page_tests ${CMAKE_CURRENT_LIST_DIR}/page_test.cpp)
target_include_directories(page_tests PRIVATE ${PROJECT_SOURCE_DIR})
target_link_libraries(page_tests PRIVATE velmora_page velmora_servercontroller velmora_test_http
                                         velmora_test_net GTest::gtest_main)
velmora_gtest(page_tests DISCOVERY_TIMEOUT 30)
