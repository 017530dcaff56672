# The web layer's form model on its own: form descriptions read at creation,
# handlers wired by name, the kinds of control and the settings each takes,
# what an event post runs; the rendered document and its texts; the head of an
# answer as it goes out; a session's queue over the session table; session ids.
add_executable(web_unit_tests
  ${CMAKE_CURRENT_LIST_DIR}/web_form_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/control_kinds_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/dispatch_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/web_render_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/web_render_text_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/web_response_head_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/web_hashtable_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/session_queue_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/session_id_test.cpp)
target_link_libraries(web_unit_tests PRIVATE velmora_web velmora_test_http GTest::gtest_main)
velmora_gtest(web_unit_tests CONCURRENCY "SessionQueue.Concurrent*")

# Every include in platform/ points down the layers docs/architecture.md lists.
add_test(NAME platform_layers
         COMMAND python3 ${PROJECT_SOURCE_DIR}/scripts/check_layers.py ${PROJECT_SOURCE_DIR})
