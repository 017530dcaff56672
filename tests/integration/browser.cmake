# Browser tests: headless Chromium, driven by playwright-core from
# tests/browser/node_modules, against the velmora and velmora-demo-backend
# built here. Without node the test is still registered, and fails saying what
# to install.
#
# velmora listens on the fixed port 8888, so the test files run one at a time,
# and any other test that starts velmora must take the same RESOURCE_LOCK.
find_program(VELMORA_NODE node)
if(VELMORA_NODE)
  set(velmora_browser_command ${VELMORA_NODE} --test --test-concurrency=1 tests/browser/)
else()
  message(WARNING "node not found: the browser test will fail until scripts/install-deps.sh test has run")
  set(velmora_browser_command sh -c
      "echo 'browser tests: node is not installed; run scripts/install-deps.sh test' >&2; exit 1")
endif()
add_test(NAME browser COMMAND ${velmora_browser_command} WORKING_DIRECTORY ${CMAKE_SOURCE_DIR})
set_tests_properties(browser PROPERTIES
  ENVIRONMENT "VELMORA_BIN=${CMAKE_BINARY_DIR}/velmora;VELMORA_DEMO_BACKEND_BIN=${CMAKE_BINARY_DIR}/velmora-demo-backend"
  RESOURCE_LOCK velmora_port_8888
  TIMEOUT 300)
