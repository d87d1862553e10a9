# Front door for the CMake build. `make` builds, `make test` builds and runs
# the test suite, `make demo` runs pellidor against the bundled echo server.
BUILD ?= build
JOBS ?= $(shell nproc)
WERROR ?= OFF
CMAKE_FLAGS ?=

.PHONY: all configure build test demo clean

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

# `make install PREFIX=/opt/pellidor` installs the programs, manual pages and
# bash completion under PREFIX (DESTDIR is honoured); `make package` builds
# $(BUILD)/pellidor_<version>_<arch>.deb.
PREFIX ?= /usr/local
.PHONY: install package

install: build
	DESTDIR="$(DESTDIR)" cmake --install $(BUILD) --prefix "$(PREFIX)"

package: build
	cmake --build $(BUILD) --target package
