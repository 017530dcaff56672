# The server run as a service: forwarded addresses, the Secure cookie, health.
add_executable(service_web_tests ${CMAKE_CURRENT_LIST_DIR}/service_web_test.cpp)
target_include_directories(service_web_tests PRIVATE ${PROJECT_SOURCE_DIR})
target_link_libraries(service_web_tests PRIVATE velmora_page velmora_servercontroller
                      velmora_test_http velmora_test_net GTest::gtest_main)
velmora_gtest(service_web_tests DISCOVERY_TIMEOUT 30)

# The stop in steps, and the TCP client's abort.
add_executable(service_drain_tests ${CMAKE_CURRENT_LIST_DIR}/service_drain_test.cpp
                                   ${CMAKE_CURRENT_LIST_DIR}/web/test_form.cpp)
target_include_directories(service_drain_tests PRIVATE ${PROJECT_SOURCE_DIR})
target_link_libraries(service_drain_tests PRIVATE velmora_web velmora_net velmora_test_http
                      velmora_test_net GTest::gtest_main)
velmora_gtest(service_drain_tests CONCURRENCY "ClientAbort.*:Drain.*:IoWatchdog.*")

# The program itself: stop by signal against slow and hung back ends, readiness.
add_executable(service_program_tests ${CMAKE_CURRENT_LIST_DIR}/service_program_test.cpp)
target_include_directories(service_program_tests PRIVATE ${PROJECT_SOURCE_DIR})
target_compile_definitions(service_program_tests PRIVATE VELMORA_PROGRAM="$<TARGET_FILE:velmora>"
                           VELMORA_MAN_PAGE="${PROJECT_SOURCE_DIR}/docs/velmora.8")
target_link_libraries(service_program_tests PRIVATE velmora_test_http velmora_test_net
                      velmora_test_process GTest::gtest_main)
add_dependencies(service_program_tests velmora)
velmora_gtest(service_program_tests DISCOVERY_TIMEOUT 30)

# Behind HAProxy with TLS (Debian's haproxy, openssl and curl).
add_executable(service_proxy_tests ${CMAKE_CURRENT_LIST_DIR}/service_proxy_test.cpp)
target_include_directories(service_proxy_tests PRIVATE ${PROJECT_SOURCE_DIR})
target_link_libraries(service_proxy_tests PRIVATE velmora_page velmora_servercontroller
                      velmora_test_http velmora_test_net velmora_test_process GTest::gtest_main)
velmora_gtest(service_proxy_tests DISCOVERY_TIMEOUT 30)

# The Debian packages around the programs built here, unpacked with dpkg -x
# (about 20 s, most of it dh_strip); skipped where dpkg-buildpackage is missing.
add_test(NAME debian_package
         COMMAND ${CMAKE_CURRENT_LIST_DIR}/package_test.sh ${CMAKE_BINARY_DIR} ${PROJECT_SOURCE_DIR})
set_tests_properties(debian_package PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 300 LABELS package)

# make install's tree, the unit (systemd-analyze) and the man page (man).
add_test(NAME install_tree
         COMMAND ${CMAKE_CURRENT_LIST_DIR}/install_test.sh ${CMAKE_BINARY_DIR} ${PROJECT_SOURCE_DIR})
