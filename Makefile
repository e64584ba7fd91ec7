# Thin wrapper over CMake.
#   make run       build the library and the analyzer (Release) and analyze
#                  the bundled sample stream; needs nothing but a compiler
#                  and cmake
#   make install   build the same and install it under PREFIX (/usr/local)
#   make test      build and run the whole test suite, warnings as errors:
#                  once with g++, once with clang under AddressSanitizer and
#                  UndefinedBehaviorSanitizer; the second without the
#                  x86-64-v3 versions of the hot paths, so that on a machine
#                  that runs them the plain versions are tested too
#   make fuzz-ci   build the libFuzzer targets with clang and run each for
#                  FUZZ_SECONDS (60) on its committed corpus; a crash fails
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
SAMPLE ?= samples/sample.264
PREFIX ?= /usr/local

.PHONY: all run install build test test-release test-sanitize fuzz-ci bench bench-throughput clean

all: build

# The user's build: no test suite, no -Werror.
USER_BUILD = cmake -S . -B build/run -DCMAKE_BUILD_TYPE=Release -DNALSCOPE_TESTS=OFF -DNALSCOPE_WERROR=OFF

run:
	$(USER_BUILD)
	cmake --build build/run --target nalscope -j $(JOBS)
	./build/run/nalscope $(SAMPLE)

install:
	$(USER_BUILD)
	cmake --build build/run -j $(JOBS)
	cmake --install build/run --prefix $(PREFIX)

# The test build.
build:
	cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release -DNALSCOPE_WERROR=ON
	cmake --build build/release -j $(JOBS)

test: test-release test-sanitize

test-release: build
	cd build/release && ctest --output-on-failure -j $(JOBS)

test-sanitize:
	CXX=clang++ cmake -S . -B build/sanitize -DCMAKE_BUILD_TYPE=Debug -DNALSCOPE_WERROR=ON \
	  -DNALSCOPE_SANITIZE=address,undefined -DNALSCOPE_TARGET_CLONES=OFF
	cmake --build build/sanitize -j $(JOBS)
	cd build/sanitize && ctest --output-on-failure -j $(JOBS)

FUZZ_SECONDS ?= 60
fuzz-ci:
	fuzz/run.sh $(FUZZ_SECONDS)

bench:
	cmake -S . -B build/bench -DCMAKE_BUILD_TYPE=Release -DNALSCOPE_BENCHMARKS=ON -DNALSCOPE_TESTS=OFF
	cmake --build build/bench -j $(JOBS)

# The analyzer end to end against memchr, cat and FFmpeg on streams made with
# libx264 into bench/data (kept, not committed); see bench/README.md.
bench-throughput:
	bench/throughput.sh

clean:
	rm -rf build
