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
