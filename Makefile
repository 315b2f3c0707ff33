# The two commands of the quick start are `make run` and `make test`; both set
# up the machine (Debian packages), build, then start the full-screen program
# or run the whole suite. Run them as root: the tests need loop devices and
# mount namespaces, the programs raw disk access.

BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_ARGS ?=
CTEST_ARGS ?=

.PHONY: all setup build run run-cli test deb bench clean

all: build

setup:
	bash scripts/setup

build: setup
	cmake -S . -B $(BUILD) $(CMAKE_ARGS)
	cmake --build $(BUILD) -j$(JOBS)

run: build
	./$(BUILD)/console_visualized_ui/vardo-curses

run-cli: build
	./$(BUILD)/console_ui/vardo-cli

test: build
	ctest --test-dir $(BUILD) --output-on-failure -j$(JOBS) $(CTEST_ARGS)

deb: build
	cd $(BUILD) && cpack -G DEB

bench: build
	bench/run

clean:
	rm -rf $(BUILD)
