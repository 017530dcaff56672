# Velmora: build, test, bench and run. Every target installs what is missing first.
BUILD_DIR ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?= -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo

.PHONY: all deps build test bench run clean

all: build

deps:
	@scripts/install-deps.sh build

$(BUILD_DIR)/build.ninja:
	cmake -S . -B $(BUILD_DIR) $(CMAKE_FLAGS)

build: deps $(BUILD_DIR)/build.ninja
	cmake --build $(BUILD_DIR) -j $(JOBS)

test:
	@scripts/install-deps.sh test
	@$(MAKE) --no-print-directory build
	ctest --test-dir $(BUILD_DIR) --output-on-failure -j $(JOBS) --timeout 600

bench:
	@scripts/install-deps.sh bench
	@$(MAKE) --no-print-directory build
	scripts/bench.sh $(BUILD_DIR)

run:
	@scripts/install-deps.sh run
	@$(MAKE) --no-print-directory build
	scripts/run.sh $(BUILD_DIR)

clean:
	rm -rf $(BUILD_DIR)
