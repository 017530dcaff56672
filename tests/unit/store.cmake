# The session store's pure parts: sealing, the snapshot format, the state codec.
add_executable(sealing_tests ${CMAKE_CURRENT_LIST_DIR}/sealing_test.cpp)
target_include_directories(sealing_tests PRIVATE ${PROJECT_SOURCE_DIR})
target_link_libraries(sealing_tests PRIVATE velmora_web GTest::gtest_main)
velmora_gtest(sealing_tests)
