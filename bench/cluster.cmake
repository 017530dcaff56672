# The figures behind `make load-cluster`: several velmora processes behind
# HAProxy (scripts/load-cluster.sh). A program of its own, not a benchmark of
# bench/, since it needs haproxy and runs for half a minute.
add_executable(velmora_cluster_load ${CMAKE_CURRENT_LIST_DIR}/cluster_load.cpp)
target_link_libraries(velmora_cluster_load PRIVATE velmora_cluster_support)
set_target_properties(velmora_cluster_load PROPERTIES
  RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench-tools)
