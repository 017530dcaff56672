# Sessions in a session store: each test starts its own redis-server
# (tests/support/redis_server.h) on a Unix socket in a temporary folder.
find_package(PkgConfig REQUIRED)
pkg_check_modules(HIREDIS_TESTS REQUIRED IMPORTED_TARGET hiredis)
add_executable(store_tests ${CMAKE_CURRENT_LIST_DIR}/store/store_test.cpp)
target_include_directories(store_tests PRIVATE ${PROJECT_SOURCE_DIR})
# hiredis's pkg-config flags define _FILE_OFFSET_BITS for every file, so the
# shared precompiled <gtest/gtest.h> does not fit (NO_GTEST_PCH).
# One test stops the program itself by signal.
target_compile_definitions(store_tests PRIVATE VELMORA_PROGRAM="$<TARGET_FILE:velmora>")
add_dependencies(store_tests velmora)
target_link_libraries(store_tests PRIVATE velmora_page velmora_servercontroller velmora_test_http
                                          velmora_test_net velmora_test_process PkgConfig::HIREDIS_TESTS
                                          GTest::gtest_main)
velmora_gtest(store_tests DISCOVERY_TIMEOUT 30 NO_GTEST_PCH
              CONCURRENCY "Store.ConcurrentFirstRequests*:Store.AFormerOwner*:Store.RedisKilled*")
