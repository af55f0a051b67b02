# Entry points. Each one runs the bootstrap first, so a fresh checkout needs
# nothing else:
#   make test    the whole test suite, as CI runs it: test-quick,
#                test-release, test-wheel, test-asan, test-tsan and fuzz,
#                one after another
#   make demo    build the module alone and run the demonstration
#   make bench   build the benchmarks in release mode (build/release), run
#                them and print one table (also bench/results/)
# and the parts of make test:
#   make test-quick    configure, build, run the C++ and Python test suites
#   make test-release  both suites against the release build (build/release,
#                      -O3), the only build that compiles the tests optimised
#   make test-wheel    pip wheel and pip install into fresh virtual
#                      environments of Python 3.12 and 3.13, then the
#                      README's examples from outside the checkout
#   make test-asan     both suites against an AddressSanitizer + UBSan build (build/asan)
#   make test-tsan     the C++ suite against a ThreadSanitizer build (build/tsan)
#   make fuzz          build the fuzz targets (clang, libFuzzer, ASan + UBSan) and
#                      run each for FUZZ_SECONDS (60), all in parallel
#   make test-faults   the crash and fault tests alone, with their figures
# BUILD=<dir> puts everything into another build directory (default build/).
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: all bootstrap configure build test test-quick test-cpp test-python test-faults test-release \
	test-wheel test-asan test-tsan demo bench fuzz-build fuzz fuzz-seeds clean

all: build

bootstrap:
	@SERIN_BUILD_DIR=$(BUILD) scripts/bootstrap.sh

configure: bootstrap
	@cmake -S . -B $(BUILD) -DPython_EXECUTABLE="$$(cat $(BUILD)/python-interpreter)" $(CMAKE_FLAGS) >$(BUILD)/cmake-configure.log || { cat $(BUILD)/cmake-configure.log; exit 1; }

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

test:
	@$(MAKE) --no-print-directory test-quick
	@$(MAKE) --no-print-directory test-release
	@$(MAKE) --no-print-directory test-wheel
	@$(MAKE) --no-print-directory test-asan
	@$(MAKE) --no-print-directory test-tsan
	@$(MAKE) --no-print-directory fuzz

test-quick: build
	@$(MAKE) --no-print-directory test-cpp test-python

test-cpp:
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS) --timeout 300

test-python:
	@scripts/run-pytest.sh $(BUILD)

test-release: bootstrap
	@JOBS=$(JOBS) scripts/release-build.sh $(BUILD)
	ctest --test-dir $(BUILD)/release --output-on-failure -j $(JOBS) --timeout 300
	@SERIN_VENV=$(BUILD)/venv scripts/run-pytest.sh $(BUILD)/release

test-wheel: bootstrap
	@JOBS=$(JOBS) scripts/test-wheel.sh $(BUILD)

# SERIN_CRASH_KILLS=n kills the publisher n times (60 by default);
# SERIN_CRASH_SEED=s repeats the random moments of an earlier run.
test-faults: build
	@$(BUILD)/tests/cpp/serin_crash_tests && $(BUILD)/tests/cpp/serin_fault_tests && \
	  scripts/run-pytest.sh $(BUILD) tests/python/test_faults.py

test-asan: bootstrap
	@JOBS=$(JOBS) scripts/sanitize.sh asan $(BUILD)

test-tsan: bootstrap
	@JOBS=$(JOBS) scripts/sanitize.sh tsan $(BUILD)

# The demo needs the module alone; the build's output is kept in a log and
# shown only when it fails.
demo: configure
	@cmake --build $(BUILD) -j $(JOBS) --target serin_python >$(BUILD)/demo-build.log 2>&1 || \
	  { cat $(BUILD)/demo-build.log; exit 1; }
	@scripts/demo.sh $(BUILD)

bench: bootstrap
	@scripts/bench.sh $(BUILD)

FUZZ_BUILD ?= $(BUILD)/fuzz
FUZZ_SECONDS ?= 60

fuzz-build: bootstrap
	@mkdir -p $(FUZZ_BUILD)
	@cmake -S . -B $(FUZZ_BUILD) -DCMAKE_CXX_COMPILER=clang++-16 -DSERIN_BUILD_FUZZ=ON \
	  -DSERIN_BUILD_TESTS=OFF -DSERIN_BUILD_BENCH=OFF -DSERIN_BUILD_PYTHON=OFF \
	  >$(FUZZ_BUILD)/cmake-configure.log || { cat $(FUZZ_BUILD)/cmake-configure.log; exit 1; }
	@cmake --build $(FUZZ_BUILD) -j $(JOBS) --target serin_fuzz

fuzz: fuzz-build
	@scripts/fuzz.sh $(FUZZ_BUILD) $(FUZZ_SECONDS)

# Rewrites the file-format seeds under fuzz/corpus from the real writers.
fuzz-seeds: fuzz-build
	@$(FUZZ_BUILD)/fuzz/serin_fuzz_seeds fuzz/corpus

clean:
	rm -rf $(BUILD)
