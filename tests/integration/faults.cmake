# The whole system in-process against a misbehaving back end and hostile HTTP
# clients: what the user sees, and that every other session is still served.
add_executable(faults_tests
  ${CMAKE_CURRENT_LIST_DIR}/faults/backend_faults_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/faults/hostile_clients_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/faults/session_attacks_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/faults/hung_backend_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/faults/thread_check_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/faults/reply_floods_test.cpp)
target_include_directories(faults_tests PRIVATE ${PROJECT_SOURCE_DIR})
target_link_libraries(faults_tests PRIVATE velmora_page velmora_servercontroller velmora_test_http
                                           velmora_test_net GTest::gtest_main)
velmora_gtest(faults_tests CONCURRENCY "*Concurrent*:*Threads*" DISCOVERY_TIMEOUT 30)
