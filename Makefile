# Two entry points do the whole set-up on a fresh Debian machine:
#   make demo   install, build, then run the main job on this repository
#   make test   install, build, run every test
BUILD_DIR ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: all deps configure build test demo bench clean

all: build

deps:
	@./scripts/install-deps.sh

configure: deps
	@out=$$(cmake -S . -B $(BUILD_DIR) -G Ninja $(CMAKE_FLAGS) 2>&1) || { printf '%s\n' "$$out" >&2; exit 1; }

build: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS)

test: build
	@cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS) --timeout 600

demo: build
	@./scripts/demo.sh $(BUILD_DIR)

bench: build
	@./bench/run.sh $(BUILD_DIR)

clean:
	rm -rf $(BUILD_DIR)
