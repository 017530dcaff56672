# The demo back end's pure parts: request framing, the patient file, the answers.
add_executable(demo_backend_unit_tests
  ${CMAKE_CURRENT_LIST_DIR}/demo_backend_frame_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/demo_backend_store_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/demo_backend_responder_test.cpp)
target_link_libraries(demo_backend_unit_tests
  PRIVATE velmora_demo_backend_lib SQLite::SQLite3 GTest::gtest_main)
velmora_gtest(demo_backend_unit_tests)
