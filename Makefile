# The README's commands: `make demo` runs the main job, `make test` passes the tests. Each installs what it needs.
VENV    := .venv
PY      := $(CURDIR)/$(VENV)/bin/python
BUILD   := build/dev
JOBS    ?= $(shell nproc)
CMAKE   := $(VENV)/bin/cmake

.PHONY: deps configure build test test-cpp test-py demo bench clean

deps:
	@scripts/install-deps

configure: deps
	@$(CMAKE) -S . -B $(BUILD) -G Ninja -DCMAKE_MAKE_PROGRAM=$(CURDIR)/$(VENV)/bin/ninja \
	  -DPython_EXECUTABLE=$(PY) -DKAVELO_BUILD_TESTS=ON -DKAVELO_WERROR=$${KAVELO_WERROR:-ON} >/dev/null

build: configure
	@$(CMAKE) --build $(BUILD) -j $(JOBS)

test-cpp: build
	cd $(BUILD) && ../../$(VENV)/bin/ctest --output-on-failure -j $(JOBS)

test-py: build
	KAVELO_BUILD_DIR=$(CURDIR)/$(BUILD) $(PY) -m pytest -q tests/python

test: test-cpp test-py

demo: deps
	@CMAKE_BUILD_PARALLEL_LEVEL=$(JOBS) scripts/demo

bench: deps
	@scripts/bench

clean:
	rm -rf build
