# The demo back end's search rate: in the patient file, in the responder, and
# over loopback (one connection per request, as the web front end asks).
add_executable(demo_backend_bench ${CMAKE_CURRENT_LIST_DIR}/demo_backend_bench.cpp)
target_link_libraries(demo_backend_bench
  PRIVATE velmora_demo_backend_lib Boost::headers benchmark::benchmark)
set_target_properties(demo_backend_bench PROPERTIES
  RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
