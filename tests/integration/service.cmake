# The server run as a service: forwarded addresses, the Secure cookie, health.
add_executable(service_web_tests ${CMAKE_CURRENT_LIST_DIR}/service_web_test.cpp)
target_include_directories(service_web_tests PRIVATE ${PROJECT_SOURCE_DIR})
target_link_libraries(service_web_tests PRIVATE velmora_page velmora_servercontroller
                      velmora_test_http velmora_test_net GTest::gtest_main)
velmora_gtest(service_web_tests DISCOVERY_TIMEOUT 30)
