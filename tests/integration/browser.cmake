# Browser tests: headless Chromium, driven by playwright-core from
# tests/browser/node_modules, against the velmora and velmora-demo-backend
# built here. node is looked up when the test runs, so that one installed
# after the configure is found; without it the test fails saying what to
# install.
#
# velmora listens on the fixed port 8888, so the test files run one at a time,
# and any other test that starts velmora must take the same RESOURCE_LOCK.
add_test(NAME browser COMMAND ${CMAKE_CURRENT_LIST_DIR}/browser_test.sh
         WORKING_DIRECTORY ${CMAKE_SOURCE_DIR})
set_tests_properties(browser PROPERTIES
  ENVIRONMENT "VELMORA_BIN=${CMAKE_BINARY_DIR}/velmora;VELMORA_DEMO_BACKEND_BIN=${CMAKE_BINARY_DIR}/velmora-demo-backend"
  RESOURCE_LOCK velmora_port_8888
  TIMEOUT 300)
