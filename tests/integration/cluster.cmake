# Cluster tests: several velmora processes behind HAProxy and behind nginx,
# started from the configurations in deploy/, with TLS browsers of the tests'
# own. haproxy, nginx and openssl are looked up when a test runs, so that the
# build needs none of them and one installed after the configure is found
# (scripts/install-deps.sh test installs them); a test that finds one missing
# fails saying so.
find_package(OpenSSL REQUIRED)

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
  CLUSTER_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
add_dependencies(velmora_cluster_support velmora)

add_executable(cluster_tests ${CMAKE_CURRENT_LIST_DIR}/cluster/cluster_test.cpp)
target_link_libraries(cluster_tests PRIVATE velmora_cluster_support GTest::gtest_main)
velmora_gtest(cluster_tests)
