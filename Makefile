# make run   : set up what is missing, build, run the main job (examples/water.py)
# make test  : set up what is missing, build, run the C++ and Python tests
# make build : set up and build; afterwards `.venv/bin/python -c "import tavrel"` works
# make sanitize : build under ASan + UBSan into build/asan and .venv-asan, run all tests (scripts/sanitize.sh)
PY := .venv/bin/python
BUILD_DIR := build/skbuild
# Build jobs: all CPUs of this machine.
JOBS ?= $(shell nproc 2>/dev/null || echo 2)

.PHONY: setup build test test-cpp test-py run bench clean sanitize

setup:
	@bash scripts/setup.sh

build: setup
	@CMAKE_BUILD_PARALLEL_LEVEL=$(JOBS) $(PY) -m pip install --no-build-isolation --no-deps -q .

test-cpp: build
	@.venv/bin/ctest --test-dir $(BUILD_DIR) --output-on-failure -j $(JOBS)

test-py: build
	@$(PY) -m pytest -q

test: test-cpp test-py

sanitize:
	@bash scripts/sanitize.sh

run: build
	@$(PY) examples/water.py

clean:
	rm -rf build
