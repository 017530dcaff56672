#!/bin/sh
# The browser tests, with node looked up now rather than when the build was
# configured, so that a node installed since is found.
command -v node >/dev/null || {
  echo 'browser tests: node is not installed; run scripts/install-deps.sh test' >&2
  exit 1
}
exec node --test --test-concurrency=1 tests/browser/
