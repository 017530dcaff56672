add_executable(exchange_tests ${CMAKE_CURRENT_LIST_DIR}/exchange_test.cpp)
target_include_directories(exchange_tests PRIVATE ${PROJECT_SOURCE_DIR})
target_link_libraries(exchange_tests PRIVATE velmora_usersession velmora_test_net GTest::gtest_main)
velmora_gtest(exchange_tests CONCURRENCY "*Concurrent*:*Threads*:*InTasks:ExchangeInATask.*")
