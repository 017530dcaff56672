# Test-support libraries, linked by tests, benchmarks and the load driver only,
# never by the programs.

# The server side of TCP for stand-in back ends (tcp_server) on the platform's
# TCP client types, and an event loop whose tasks run a test's code (task_loop).
add_library(velmora_test_net STATIC ${CMAKE_CURRENT_LIST_DIR}/tcp_server.cpp
                                    ${CMAKE_CURRENT_LIST_DIR}/task_loop.cpp)
target_include_directories(velmora_test_net PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(velmora_test_net PUBLIC velmora_net PRIVATE Boost::headers)

# HTTP clients: one blocking connection (http_connection), and the browser
# stand-in on top of it (http_client).
add_library(velmora_test_http STATIC
  ${CMAKE_CURRENT_LIST_DIR}/http_connection.cpp
  ${CMAKE_CURRENT_LIST_DIR}/http_client.cpp)
target_include_directories(velmora_test_http PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(velmora_test_http PUBLIC Boost::headers Threads::Threads)

# Searches of the demo back end's patients whose answers share no patient, for
# the load driver and the cluster tests.
add_library(velmora_test_demo STATIC ${CMAKE_CURRENT_LIST_DIR}/demo_searches.cpp)
target_include_directories(velmora_test_demo PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(velmora_test_demo PUBLIC velmora_demo_backend_lib)

# Programs a test starts, and the one way to wait until one is ready: until it
# listens, or until its output shows a text (child_process).
add_library(velmora_test_process STATIC ${CMAKE_CURRENT_LIST_DIR}/child_process.cpp)
target_include_directories(velmora_test_process PUBLIC ${PROJECT_SOURCE_DIR})

# A whole installation on loopback (cluster/): several velmora processes behind
# HAProxy or nginx, started from the configurations in deploy/, with TLS
# browsers of their own, for the cluster tests and the cluster load figures.
# haproxy, nginx and openssl are looked up when a test runs, so that the build
# needs none of them and one installed after the configure is found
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
  PUBLIC velmora_test_http velmora_test_demo velmora_test_process velmora_demo_backend_lib
         OpenSSL::SSL OpenSSL::Crypto Threads::Threads
  PRIVATE Boost::headers)
target_compile_definitions(velmora_cluster_support PRIVATE
  CLUSTER_VELMORA="$<TARGET_FILE:velmora>"
  CLUSTER_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
add_dependencies(velmora_cluster_support velmora)
