# Two entry points do the whole set-up on a fresh Debian machine:
#   make demo   install, build, then run the main job on this repository
#   make test   install, build, run every test
# and two put the program on the command path and take it off again:
#   make install     quorvel-code and its leiden_helper into $(PREFIX)/bin
#   make uninstall   those two files out of $(PREFIX)/bin again
BUILD_DIR ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=
PREFIX ?= $(HOME)/.local

.PHONY: all deps configure build test demo bench clean install uninstall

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

# The program finds leiden_helper beside itself.
install: build
	@cmake --install $(BUILD_DIR) --prefix "$(PREFIX)" --strip

# Only the two files install put there; what the program itself set up for
# the user goes with `quorvel-code uninstall`, to be run first.
uninstall:
	rm -f "$(PREFIX)/bin/quorvel-code" "$(PREFIX)/bin/leiden_helper"

clean:
	rm -rf $(BUILD_DIR)
