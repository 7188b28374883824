# Two commands do everything on a fresh machine: `make test` and `make demo`.
SHELL := /bin/bash
PY := .venv/bin/python
BUILD_TAG := $(shell test -x $(PY) && $(PY) -c "import sys; print(f'cp{sys.version_info[0]}{sys.version_info[1]}')" 2>/dev/null)
SOURCES := $(shell find src python tests/cpp -type f 2>/dev/null) CMakeLists.txt pyproject.toml
JOBS ?= $(shell nproc)
# Device code for every supported compute capability; set KESTREL_CUDA_ARCHITECTURES=75 for a
# quicker build that still compiles and links the cuda backend.
KESTREL_CUDA_ARCHITECTURES ?= 75;80;86;89;90

.PHONY: deps build test test-cpp test-python demo bench clean

deps:
	@bash scripts/install-deps

# pip builds the module with CMake in build/<tag> and keeps that folder, so a second build only
# compiles what changed; the C++ tests are built in the same tree.
.venv/.kestrel-built: $(SOURCES) | deps
	@echo "build: pip install . (CMake, incremental in build/)"
	@CMAKE_BUILD_PARALLEL_LEVEL=$(JOBS) $(PY) -m pip install -q --no-build-isolation --no-deps \
	  --disable-pip-version-check \
	  --config-settings=cmake.define.KESTREL_BUILD_TESTS=ON \
	  "--config-settings=cmake.define.KESTREL_CUDA_ARCHITECTURES=$(KESTREL_CUDA_ARCHITECTURES)" .
	@touch $@

build: deps .venv/.kestrel-built

test-cpp: build
	@cd build/$$(ls build | grep -m1 '^cp') && KESTREL_BACKEND=cpu ctest --output-on-failure -j $(JOBS)

test-python: build
	@KESTREL_BACKEND=cpu $(PY) -m pytest -q tests/python

test: test-cpp test-python

demo: build
	@$(PY) scripts/demo.py

bench: build
	@bash scripts/install-deps --bench
	@$(PY) bench/run.py

clean:
	rm -rf build .venv/.kestrel-built
