add_executable(rtl_tests ${CMAKE_CURRENT_LIST_DIR}/rtl_test.cpp)
target_link_libraries(rtl_tests PRIVATE velmora_rtl GTest::gtest_main)
velmora_gtest(rtl_tests CONCURRENCY "*Concurrent*:*Threads*")

add_executable(text_tests ${CMAKE_CURRENT_LIST_DIR}/delimited_test.cpp
                          ${CMAKE_CURRENT_LIST_DIR}/velmoraencrypt_test.cpp)
target_link_libraries(text_tests PRIVATE velmora_text GTest::gtest_main)
velmora_gtest(text_tests)

add_executable(protocol_tests ${CMAKE_CURRENT_LIST_DIR}/assemble_test.cpp
                              ${CMAKE_CURRENT_LIST_DIR}/reassembly_test.cpp
                              ${CMAKE_CURRENT_LIST_DIR}/reply_reader_test.cpp)
target_include_directories(protocol_tests PRIVATE ${PROJECT_SOURCE_DIR})
target_link_libraries(protocol_tests PRIVATE velmora_protocol GTest::gtest_main)
velmora_gtest(protocol_tests)

add_executable(net_unit_tests ${CMAKE_CURRENT_LIST_DIR}/handler_memory_test.cpp)
target_include_directories(net_unit_tests PRIVATE ${PROJECT_SOURCE_DIR})
target_link_libraries(net_unit_tests PRIVATE GTest::gtest_main)
velmora_gtest(net_unit_tests)
