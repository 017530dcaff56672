add_test(NAME startup COMMAND ${CMAKE_CURRENT_LIST_DIR}/startup_test.sh $<TARGET_FILE:velmora>)
# The program listens on the fixed port 8888.
set_tests_properties(startup PROPERTIES RESOURCE_LOCK velmora_port_8888 TIMEOUT 60)
add_test(NAME run_script COMMAND ${CMAKE_CURRENT_LIST_DIR}/run_script_test.sh ${CMAKE_BINARY_DIR})
set_tests_properties(run_script PROPERTIES TIMEOUT 60)
