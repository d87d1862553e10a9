# Front door for the CMake build. `make` builds, `make test` builds and runs
# the test suite, `make demo` runs pellidor against the bundled echo server.
BUILD ?= build
JOBS ?= $(shell nproc)
WERROR ?= OFF
CMAKE_FLAGS ?=
# The build's own make runs below this one; without this every step of it
# would print make's "Entering/Leaving directory" lines.
MAKEFLAGS += --no-print-directory

.PHONY: all configure build test demo clean test-asan test-tsan fuzz asan-build tsan-build fuzz-build

# Sanitized suites and fuzzing, each in a build directory of its own.
ASAN_BUILD ?= build-asan
TSAN_BUILD ?= build-tsan
FUZZ_BUILD ?= build-fuzz
FUZZ_SECONDS ?= 60
ASAN_FLAGS = -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer
TSAN_FLAGS = -fsanitize=thread -fno-omit-frame-pointer
FUZZ_FLAGS = -fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer

all: build

configure:
	cmake -S . -B $(BUILD) -DPELLIDOR_WERROR=$(WERROR) $(CMAKE_FLAGS)

build: configure
	cmake --build $(BUILD) -j $(JOBS)

test: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

demo: build
	bash examples/demo.sh $(BUILD)

clean:
	rm -rf $(BUILD)

# The whole ctest suite under AddressSanitizer + UndefinedBehaviorSanitizer;
# any report from any process fails the run. Built with clang, whose
# combined runtime writes UndefinedBehaviorSanitizer reports to the log files
# too (GCC's prints them on standard error only).
ASAN_CXX ?= clang++
asan-build:
	cmake -S . -B $(ASAN_BUILD) -DPELLIDOR_WERROR=OFF -DPELLIDOR_HARDENING=OFF $(CMAKE_FLAGS) -DCMAKE_CXX_COMPILER=$(ASAN_CXX) \
	  -DCMAKE_CXX_FLAGS="$(ASAN_FLAGS)" -DCMAKE_EXE_LINKER_FLAGS="$(ASAN_FLAGS)"
	cmake --build $(ASAN_BUILD) -j $(JOBS)

test-asan: asan-build
	bash tests/hostile/sanitized_ctest.sh $(ASAN_BUILD) asan -j $(JOBS)

# The whole ctest suite under ThreadSanitizer.
tsan-build:
	cmake -S . -B $(TSAN_BUILD) -DPELLIDOR_WERROR=OFF -DPELLIDOR_HARDENING=OFF $(CMAKE_FLAGS) \
	  -DCMAKE_CXX_FLAGS="$(TSAN_FLAGS)" -DCMAKE_EXE_LINKER_FLAGS="$(TSAN_FLAGS)"
	cmake --build $(TSAN_BUILD) -j $(JOBS)

test-tsan: tsan-build
	bash tests/hostile/sanitized_ctest.sh $(TSAN_BUILD) tsan -j $(JOBS)

# libFuzzer targets (clang), each run for FUZZ_SECONDS, all at once.
fuzz-build:
	cmake -S . -B $(FUZZ_BUILD) -DPELLIDOR_FUZZ=ON -DPELLIDOR_TESTS=OFF -DPELLIDOR_HARDENING=OFF \
	  -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_CXX_FLAGS="$(FUZZ_FLAGS)"
	cmake --build $(FUZZ_BUILD) -j $(JOBS) --target fuzz_targets

fuzz: fuzz-build
	bash fuzz/run.sh $(FUZZ_BUILD) $(FUZZ_SECONDS)

# `make install PREFIX=/opt/pellidor` installs the programs, manual pages,
# bash completions, changelog and copyright file under PREFIX (DESTDIR is
# honoured); `make uninstall` with the same PREFIX (and DESTDIR) removes them
# again; `make package` builds $(BUILD)/pellidor_<version>_<arch>.deb.
PREFIX ?= /usr/local
.PHONY: install uninstall package

install: build
	bash packaging/install-tree.sh install $(BUILD) "$(DESTDIR)$(PREFIX)"

uninstall:
	bash packaging/install-tree.sh uninstall $(BUILD) "$(DESTDIR)$(PREFIX)"

package: build
	cmake --build $(BUILD) --target package

# Benchmarks (never run by `make test` or CI): a Release build of its own
# with the bench programs, then bench/run-all.sh, which prints one summary
# table. BENCH_ARGS go to run-all.sh (e.g. BENCH_ARGS=--quick).
BENCH_BUILD ?= build-bench
BENCH_ARGS ?=
.PHONY: bench

bench:
	cmake -S . -B $(BENCH_BUILD) -DCMAKE_BUILD_TYPE=Release -DPELLIDOR_BENCH=ON \
	  -DPELLIDOR_TESTS=OFF $(CMAKE_FLAGS)
	cmake --build $(BENCH_BUILD) -j $(JOBS)
	BENCH_BUILD=$(abspath $(BENCH_BUILD)) bash bench/run-all.sh $(BENCH_ARGS)
