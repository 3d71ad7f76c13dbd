# Two entry points do the whole set-up on a fresh Debian machine:
#   make demo   install what the program needs, build it, run the main job on this repository
#   make test   install what the tests need too, build everything, run every test
# and two put the program on the command path and take it off again:
#   make install     quorvel-code and its leiden_helper into $(PREFIX)/bin
#   make uninstall   those two files out of $(PREFIX)/bin again
# `make install` and `make demo` build only the two programs; the tests, the
# benchmarks, the fuzzer and the agent clients the tests drive come with
# `make test` (and `make bench`, without the agent clients).
BUILD_DIR ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=
PREFIX ?= $(HOME)/.local
PROGRAMS = quorvel-code leiden_helper

.PHONY: all deps test-deps bench-deps configure program build test demo bench clean install uninstall

all: build

deps:
	@./scripts/install-deps.sh

test-deps:
	@./scripts/install-deps.sh --tests

bench-deps:
	@./scripts/install-deps.sh --tests --bench

configure: deps
	@out=$$(cmake -S . -B $(BUILD_DIR) -G Ninja $(CMAKE_FLAGS) 2>&1) || { printf '%s\n' "$$out" >&2; exit 1; }

# The program and the helper it runs, and nothing else.
program: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS) --target $(PROGRAMS)

# Everything: the programs, the tests, the benchmarks and the fuzzer.
build: test-deps configure
	@cmake --build $(BUILD_DIR) -j $(JOBS)

test: build
	@./scripts/fetch-agents.sh
	@./scripts/fetch-mcp-tools.sh
	@cd $(BUILD_DIR) && ctest --output-on-failure --no-tests=error -j $(JOBS) --timeout 600

demo: program
	@./scripts/demo.sh $(BUILD_DIR)

bench: bench-deps build
	@./bench/run.sh $(BUILD_DIR)

# The program finds leiden_helper beside itself.
install: program
	@cmake --install $(BUILD_DIR) --prefix "$(PREFIX)" --strip

# Only the two files install put there; what the program itself set up for
# the user goes with `quorvel-code uninstall`, to be run first.
uninstall:
	rm -f $(PROGRAMS:%="$(PREFIX)/bin/%")

clean:
	rm -rf $(BUILD_DIR)
