# Cluster tests: several velmora processes behind HAProxy and behind nginx
# (the installation of tests/support/cluster/).
add_executable(cluster_tests ${CMAKE_CURRENT_LIST_DIR}/cluster/cluster_test.cpp)
target_link_libraries(cluster_tests PRIVATE velmora_cluster_support GTest::gtest_main)
velmora_gtest(cluster_tests)
