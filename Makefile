# Velmora: build, test, bench and run. Every target installs what is missing first.
BUILD_DIR ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?= -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo

.PHONY: all deps build test check bench run load load-cluster cluster fuzz clean install deb

all: build

deps:
	@scripts/install-deps.sh build

$(BUILD_DIR)/build.ninja:
	cmake -S . -B $(BUILD_DIR) $(CMAKE_FLAGS)

build: deps $(BUILD_DIR)/build.ninja
	cmake --build $(BUILD_DIR) -j $(JOBS)

# velmora (stripped), its man page, the systemd unit and the example settings
# file under PREFIX (default /usr/local), staged under DESTDIR when it is
# given. The demo back end is left out: cmake --install build --component demo.
PREFIX ?= /usr/local
install: build
	DESTDIR="$(DESTDIR)" cmake --install $(BUILD_DIR) --prefix "$(PREFIX)" --strip

# The Debian packages, built by dpkg-buildpackage from debian/, into
# $(BUILD_DIR)/deb/, and lintian's report (scripts/make-deb.sh).
deb:
	@scripts/install-deps.sh package
	scripts/make-deb.sh $(BUILD_DIR)

# Every test in the normal build, then the unit and integration tests again under
# AddressSanitizer + UndefinedBehaviorSanitizer and the concurrency tests under
# ThreadSanitizer, then each fuzz target briefly. Builds what the tests run
# (velmora_tests: all but the benchmarks, which make build and make bench build).
test:
	@scripts/install-deps.sh test fuzz
	@$(MAKE) --no-print-directory $(BUILD_DIR)/build.ninja
	cmake --build $(BUILD_DIR) -j $(JOBS) --target velmora_tests
	ctest --test-dir $(BUILD_DIR) --output-on-failure -j $(JOBS) --timeout 600
	scripts/sanitize.sh
	FUZZ_SECONDS=$${FUZZ_SECONDS:-10} scripts/fuzz.sh

# The ctest suite alone (no sanitizer builds, no fuzzing): the edit-test loop.
check:
	@scripts/install-deps.sh test
	@$(MAKE) --no-print-directory build
	ctest --test-dir $(BUILD_DIR) --output-on-failure -j $(JOBS) --timeout 600

bench:
	@scripts/install-deps.sh bench
	@$(MAKE) --no-print-directory build
	scripts/bench.sh $(BUILD_DIR)

load:
	@scripts/install-deps.sh build
	scripts/load.sh $(BUILD_DIR)

# Searches/s through HAProxy with 1, 2 and 3 instances, each on cores of its own.
load-cluster:
	@scripts/install-deps.sh bench
	scripts/load-cluster.sh $(BUILD_DIR)

fuzz:
	@scripts/install-deps.sh fuzz
	scripts/fuzz.sh

# Builds only the two programs it starts.
run:
	@scripts/install-deps.sh run
	@$(MAKE) --no-print-directory $(BUILD_DIR)/build.ninja
	cmake --build $(BUILD_DIR) -j $(JOBS) --target velmora velmora-demo-backend
	scripts/run.sh $(BUILD_DIR)

# Three instances behind HAProxy on https://127.0.0.1:8443 (deploy/haproxy/).
cluster:
	@scripts/install-deps.sh cluster
	@$(MAKE) --no-print-directory build
	scripts/cluster.sh $(BUILD_DIR)

clean:
	rm -rf $(BUILD_DIR)
