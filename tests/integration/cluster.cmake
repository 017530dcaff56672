# Cluster tests: several velmora processes behind HAProxy and behind nginx,
# started from the configurations in deploy/, with TLS browsers of the tests'
# own. Built always; without haproxy, nginx or openssl (scripts/install-deps.sh
# test installs them) one test stands in for them and fails saying so.
find_package(OpenSSL REQUIRED)
find_program(VELMORA_HAPROXY haproxy PATHS /usr/sbin /usr/local/sbin)
find_program(VELMORA_NGINX nginx PATHS /usr/sbin /usr/local/sbin)
find_program(VELMORA_OPENSSL openssl)
find_program(VELMORA_REDIS_SERVER redis-server PATHS /usr/bin /usr/sbin)

add_library(velmora_cluster_support STATIC
  ${CMAKE_CURRENT_LIST_DIR}/cluster/tls_browser.cpp
  ${CMAKE_CURRENT_LIST_DIR}/cluster/cluster.cpp
  ${CMAKE_CURRENT_LIST_DIR}/cluster/browsing.cpp
  ${CMAKE_CURRENT_LIST_DIR}/cluster/crowd.cpp)
target_include_directories(velmora_cluster_support PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(velmora_cluster_support
  PUBLIC velmora_test_http velmora_test_demo velmora_demo_backend_lib OpenSSL::SSL OpenSSL::Crypto Threads::Threads
  PRIVATE Boost::headers)
target_compile_definitions(velmora_cluster_support PRIVATE
  CLUSTER_VELMORA="$<TARGET_FILE:velmora>"
  CLUSTER_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
  CLUSTER_HAPROXY="${VELMORA_HAPROXY}"
  CLUSTER_NGINX="${VELMORA_NGINX}"
  CLUSTER_OPENSSL="${VELMORA_OPENSSL}"
  CLUSTER_REDIS_SERVER="${VELMORA_REDIS_SERVER}")
add_dependencies(velmora_cluster_support velmora)

add_executable(cluster_tests ${CMAKE_CURRENT_LIST_DIR}/cluster/cluster_test.cpp)
target_link_libraries(cluster_tests PRIVATE velmora_cluster_support GTest::gtest_main)
if(VELMORA_HAPROXY AND VELMORA_NGINX AND VELMORA_OPENSSL)
  velmora_gtest(cluster_tests)
else()
  # Still a test, so that the missing tools fail the run instead of leaving the
  # cluster tests out unseen.
  message(WARNING "haproxy, nginx or openssl not found: the cluster test fails until scripts/install-deps.sh test has run")
  add_test(NAME cluster_tests_need_haproxy_nginx_openssl
           COMMAND sh -c "echo 'cluster tests: haproxy, nginx or openssl is not installed; run scripts/install-deps.sh test' >&2; exit 1")
endif()
