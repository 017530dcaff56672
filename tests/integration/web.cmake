# The web layer's HTTP tests, against a test page and controller of their own,
# and the start routine's test (start-up error, stop by signal).
add_executable(web_tests
  ${CMAKE_CURRENT_LIST_DIR}/web/test_form.cpp
  ${CMAKE_CURRENT_LIST_DIR}/web/web_session_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/web/web_page_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/web/web_limits_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/web/web_failure_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/web/web_workers_test.cpp
  ${PROJECT_SOURCE_DIR}/tests/support/failing_allocator.cpp)
target_link_libraries(web_tests PRIVATE velmora_web velmora_test_http GTest::gtest_main)
velmora_gtest(web_tests CONCURRENCY "*Concurrent*:*Threads*")

add_executable(web_start_probe ${CMAKE_CURRENT_LIST_DIR}/web/start_probe.cpp
                               ${CMAKE_CURRENT_LIST_DIR}/web/test_form.cpp)
target_link_libraries(web_start_probe PRIVATE velmora_web)
add_test(NAME web_start_routine
         COMMAND sh ${CMAKE_CURRENT_LIST_DIR}/web/start_test.sh $<TARGET_FILE:web_start_probe>)
