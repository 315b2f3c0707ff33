# SPDX-License-Identifier: GPL-2.0-or-later
# The two commands of the quick start are `make run` and `make test`; both set
# up the machine (Debian packages) and configure the build tree. `make run`
# then builds the full-screen program alone and starts it (`make run-cli`
# the same for vardo-cli), `make test` builds everything and runs the whole
# suite. Run them as root: the tests need loop devices and mount
# namespaces, the programs raw disk access. ARGS are passed to the program:
# make run-cli ARGS=--list

BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_ARGS ?=
CTEST_ARGS ?=
ARGS ?=

.PHONY: all setup configure build run run-cli test deb bench clean

all: build

setup:
	bash scripts/setup

configure: setup
	cmake -S . -B $(BUILD) $(CMAKE_ARGS)

build: configure
	cmake --build $(BUILD) -j$(JOBS)

run: configure
	cmake --build $(BUILD) -j$(JOBS) --target vardo-curses
	./$(BUILD)/console_visualized_ui/vardo-curses $(ARGS)

run-cli: configure
	cmake --build $(BUILD) -j$(JOBS) --target vardo-cli
	./$(BUILD)/console_ui/vardo-cli $(ARGS)

test: build
	ctest --test-dir $(BUILD) --output-on-failure -j$(JOBS) $(CTEST_ARGS)

deb: build
	cd $(BUILD) && cpack -G DEB

bench: build
	bench/run

clean:
	rm -rf $(BUILD)
