# The floor that `make bench` sets Velmora's figures against: a search's system
# work and nothing else (plain epoll), and the scripted back end of the
# large-grid figures. Its self-check runs in the normal tests so that it keeps
# answering what it is captured to answer.
add_executable(velmora_floor ${CMAKE_CURRENT_LIST_DIR}/floor.cpp)
target_link_libraries(velmora_floor PRIVATE velmora_demo_backend_lib velmora_net Threads::Threads)
set_target_properties(velmora_floor PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench-tools)
add_test(NAME floor_self_check COMMAND velmora_floor --self-check)
velmora_tested_program(velmora_floor)
set_tests_properties(floor_self_check PROPERTIES TIMEOUT 120)
