# The two commands that matter: `make run` and `make test`.
# `make test SANITIZE=1` builds with AddressSanitizer and UndefinedBehaviorSanitizer
# into a folder of its own and runs the suite there.
SANITIZE ?=
ifeq ($(SANITIZE),1)
BUILD_DIR ?= build-sanitize
# -O1 with line tables only: what the sanitizers are meant for, and about half
# the compile time of -O2 with full debug information.
SANITIZE_FLAGS := -O1 -g1 -DNDEBUG
CMAKE_OPTIONS := -DAMBRISA_SANITIZE=ON "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=$(SANITIZE_FLAGS)" "-DCMAKE_C_FLAGS_RELWITHDEBINFO=$(SANITIZE_FLAGS)"
export ASAN_OPTIONS ?= detect_leaks=1:abort_on_error=0
export UBSAN_OPTIONS ?= print_stacktrace=1:halt_on_error=1
export LSAN_OPTIONS ?= suppressions=$(CURDIR)/scripts/sanitizers/lsan.supp
else
BUILD_DIR ?= build
CMAKE_OPTIONS := -DAMBRISA_SANITIZE=OFF
endif
BUILD_TYPE ?= RelWithDebInfo
JOBS ?= $(shell nproc)
# Let ccache share objects between clones and worktrees of the tree.
export CCACHE_BASEDIR := $(CURDIR)
export CCACHE_NOHASHDIR := 1

.PHONY: setup build test run bench clean

setup:
	@scripts/setup

build: setup
	@cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) $(CMAKE_OPTIONS) >/dev/null
	@cmake --build $(BUILD_DIR) -j $(JOBS)

test: build
	@BUILD_DIR=$(BUILD_DIR) scripts/test

run: build
	@BUILD_DIR=$(BUILD_DIR) scripts/run

bench: build
	@BUILD_DIR=$(BUILD_DIR) scripts/bench $(BENCH)

clean:
	rm -rf $(BUILD_DIR)
