# Thin wrapper over CMake.
#   make run    build (Release) and analyze the bundled sample stream
#   make test   build and run the whole test suite: once with g++, once with
#               clang under AddressSanitizer and UndefinedBehaviorSanitizer
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
SAMPLE ?= samples/sample.264

.PHONY: all run build test test-release test-sanitize bench clean

all: build

build:
	cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release -DNALSCOPE_WERROR=ON
	cmake --build build/release -j $(JOBS)

run: build
	./build/release/nalscope $(SAMPLE)

test: test-release test-sanitize

test-release: build
	cd build/release && ctest --output-on-failure -j $(JOBS)

test-sanitize:
	CXX=clang++ cmake -S . -B build/sanitize -DCMAKE_BUILD_TYPE=Debug -DNALSCOPE_WERROR=ON \
	  -DNALSCOPE_SANITIZE=address,undefined
	cmake --build build/sanitize -j $(JOBS)
	cd build/sanitize && ctest --output-on-failure -j $(JOBS)

bench:
	cmake -S . -B build/bench -DCMAKE_BUILD_TYPE=Release -DNALSCOPE_BENCHMARKS=ON -DNALSCOPE_TESTS=OFF
	cmake --build build/bench -j $(JOBS)

clean:
	rm -rf build
