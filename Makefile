# Top-level commands: build and start the console, run every test, run the benchmarks.
JOBS ?= $(shell nproc)
BUILD ?= build
# Extra CMake settings for the configure steps (.ci/run turns warnings into errors with them).
CMAKE_FLAGS ?=

.PHONY: all run test bench clean deps build asan

all: build

deps:
	@./scripts/install-deps.sh

$(BUILD)/build.ninja:
	@./scripts/install-deps.sh build
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release $(CMAKE_FLAGS)

build: deps $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS)

# Only what it runs: the zem program, not the test and benchmark programs or their packages.
run: $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS) --target zem
	./$(BUILD)/zem

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

asan: deps
	cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DZEM_SANITIZE=ON $(CMAKE_FLAGS)
	cmake --build build-asan -j $(JOBS)

# PROGRAMS="fib loop" limits the run; RUNS=n sets hyperfine's runs per program.
bench: build
	ZEM=$(abspath $(BUILD))/zem ./bench/run_suite.sh $(PROGRAMS)

clean:
	rm -rf build build-asan
