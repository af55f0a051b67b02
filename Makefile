# Entry points. Each one runs the bootstrap first, so a fresh checkout needs
# nothing else:
#   make test    configure, build, run the C++ and Python test suites
#   make demo    build and run the demonstration
#   make bench   build the benchmarks in release mode (build/release), run
#                them and print one table (also bench/results/)
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: all bootstrap configure build test test-cpp test-python demo bench clean

all: build

bootstrap:
	@scripts/bootstrap.sh

configure: bootstrap
	@cmake -S . -B $(BUILD) -DPython_EXECUTABLE="$$(cat $(BUILD)/python-interpreter)" $(CMAKE_FLAGS) >$(BUILD)/cmake-configure.log || { cat $(BUILD)/cmake-configure.log; exit 1; }

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

test: build
	@$(MAKE) --no-print-directory test-cpp test-python

test-cpp:
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS) --timeout 300

test-python:
	@scripts/run-pytest.sh $(BUILD)

demo: build
	@scripts/demo.sh $(BUILD)

bench: bootstrap
	@scripts/bench.sh $(BUILD)

clean:
	rm -rf $(BUILD)
