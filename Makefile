# The two commands that matter: `make run` and `make test`.
BUILD_DIR ?= build
BUILD_TYPE ?= RelWithDebInfo
JOBS ?= $(shell nproc)
# Let ccache share objects between clones and worktrees of the tree.
export CCACHE_BASEDIR := $(CURDIR)
export CCACHE_NOHASHDIR := 1

.PHONY: setup build test run bench clean

setup:
	@scripts/setup

build: setup
	@cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) >/dev/null
	@cmake --build $(BUILD_DIR) -j $(JOBS)

test: build
	@BUILD_DIR=$(BUILD_DIR) scripts/test

run: build
	@BUILD_DIR=$(BUILD_DIR) scripts/run

bench: build
	@BUILD_DIR=$(BUILD_DIR) scripts/bench $(BENCH)

clean:
	rm -rf $(BUILD_DIR)
