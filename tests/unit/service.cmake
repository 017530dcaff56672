# The service's pure parts: addresses, ranges, forwarded headers, readiness,
# the settings.
add_executable(service_unit_tests ${CMAKE_CURRENT_LIST_DIR}/address_test.cpp
                                  ${CMAKE_CURRENT_LIST_DIR}/readiness_test.cpp
                                  ${CMAKE_CURRENT_LIST_DIR}/log_test.cpp)
target_include_directories(service_unit_tests PRIVATE ${PROJECT_SOURCE_DIR})
target_link_libraries(service_unit_tests PRIVATE velmora_web GTest::gtest_main)
velmora_gtest(service_unit_tests
              CONCURRENCY "Readiness.ConcurrentChecksShareOneProbe:EventLog.LinesOfManyThreadsStayWhole")

# The settings: their reading, --check's parts, and the table against the
# documents that describe it (read from the source tree).
add_executable(service_settings_tests ${CMAKE_CURRENT_LIST_DIR}/service_settings_test.cpp
                                      ${CMAKE_CURRENT_LIST_DIR}/settings_table_test.cpp)
target_include_directories(service_settings_tests PRIVATE ${PROJECT_SOURCE_DIR})
target_compile_definitions(service_settings_tests PRIVATE
                           SETTINGS_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
target_link_libraries(service_settings_tests PRIVATE velmora_servicesettings GTest::gtest_main)
velmora_gtest(service_settings_tests)

add_executable(exchange_stats_tests ${CMAKE_CURRENT_LIST_DIR}/exchange_stats_test.cpp)
target_include_directories(exchange_stats_tests PRIVATE ${PROJECT_SOURCE_DIR})
target_link_libraries(exchange_stats_tests PRIVATE velmora_exchangestats GTest::gtest_main)
velmora_gtest(exchange_stats_tests)
