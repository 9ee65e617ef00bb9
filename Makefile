# Two entry points: `make run` starts the program, `make test` runs every test.
# Both install what they need first (scripts/install-deps.sh).
BUILD ?= build
JOBS ?= $(shell nproc)
BUILD_TYPE ?= RelWithDebInfo

.PHONY: deps configure build run test test-only asan bench clean

deps:
	bash scripts/install-deps.sh

configure: deps
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE)

build: configure
	cmake --build $(BUILD) -j $(JOBS)

run: build
	$(BUILD)/bin/velmora

# The unit and integration tests are built a second time with AddressSanitizer and
# UndefinedBehaviorSanitizer; run-tests.sh runs that build first, then the whole suite.
asan: configure
	cmake -S . -B $(BUILD)-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVELMORA_SANITIZE=ON -DVELMORA_BUILD_GUI=OFF
	cmake --build $(BUILD)-asan -j $(JOBS) --target unit_tests integration_tests real_codex_tests

# Each C++ file is also compiled on its own (syntax only): the build batches them, which can
# hide an include a file lacks. The benchmark programs are built too, so that a change that
# breaks one fails here rather than at the next `make bench`.
test: build asan
	cmake --build $(BUILD) -j $(JOBS) --target benchmarks
	bash scripts/check-standalone.sh $(BUILD)
	VELMORA_ASAN_BUILD=$(BUILD)-asan bash scripts/run-tests.sh $(BUILD)

# Runs the tests of an existing build without reinstalling or rebuilding.
test-only:
	bash scripts/run-tests.sh $(BUILD)

# Benchmarks: each prints its figures and a ratio against a reference run beside it.
bench: build
	cmake --build $(BUILD) -j $(JOBS) --target benchmarks
	bash bench/run.sh $(BUILD)

clean:
	rm -rf $(BUILD) $(BUILD)-asan
