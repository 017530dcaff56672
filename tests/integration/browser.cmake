# Browser tests: headless Chromium, driven by playwright-core from
# tests/browser/node_modules, against the velmora and velmora-demo-backend
# built here. Registered only where node is installed.
#
# velmora listens on the fixed port 8888, so the test files run one at a time,
# and any other test that starts velmora must take the same RESOURCE_LOCK.
find_program(VELMORA_NODE node)
if(VELMORA_NODE)
  add_test(NAME browser
    COMMAND ${VELMORA_NODE} --test --test-concurrency=1 tests/browser/
    WORKING_DIRECTORY ${CMAKE_SOURCE_DIR})
  set_tests_properties(browser PROPERTIES
    ENVIRONMENT "VELMORA_BIN=${CMAKE_BINARY_DIR}/velmora;VELMORA_DEMO_BACKEND_BIN=${CMAKE_BINARY_DIR}/velmora-demo-backend"
    RESOURCE_LOCK velmora_port_8888
    TIMEOUT 300)
else()
  message(STATUS "node not found: the browser tests are not registered")
endif()
