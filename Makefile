# Top-level commands: build and start the console, run every test, run the benchmarks.
JOBS ?= $(shell nproc)
BUILD ?= build

.PHONY: all run test bench clean deps build asan

all: build

deps:
	@./scripts/install-deps.sh

$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release

build: deps $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS)

run: build
	./$(BUILD)/zem

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

asan: deps
	cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DZEM_SANITIZE=ON
	cmake --build build-asan -j $(JOBS)

# PROGRAMS="fib loop" limits the run; RUNS=n sets hyperfine's runs per program.
bench: build
	ZEM=$(abspath $(BUILD))/zem ./bench/run_suite.sh $(PROGRAMS)

clean:
	rm -rf build build-asan
