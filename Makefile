# Every target runs inside tools/devenv, which provides CPython 3.14 and the
# build tools (it provisions them on first use).
BUILD      ?= build
ASAN_BUILD ?= build-asan
ASAN_PY_BUILD ?= build-asan-python
MEMCHECK_BUILD ?= build-memcheck
CMAKE_ARGS ?=
PYTEST_ARGS ?= tests
TARGETS := build test test-kernel test-python asan asan-python memcheck check-ft demo bench wheel-smoke clean

.PHONY: $(TARGETS)

ifeq ($(VARKEL_DEVENV),)

$(TARGETS):
	@tools/devenv $(MAKE) --no-print-directory $@

else

ifneq ($(CI),)
WERROR := -DVARKEL_WERROR=ON
endif

build:
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release $(WERROR) $(CMAKE_ARGS) >/dev/null
	cmake --build $(BUILD)

test-kernel: build
	ctest --test-dir $(BUILD) --output-on-failure

test-python: build
	PYTHONPATH=$(CURDIR)/$(BUILD)/python python3 -m pytest $(PYTEST_ARGS)

# The kernel tests again under AddressSanitizer + UndefinedBehaviorSanitizer.
asan:
	cmake -S . -B $(ASAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVARKEL_SANITIZE=ON \
	      -DVARKEL_BUILD_MODULES=OFF $(WERROR) >/dev/null
	cmake --build $(ASAN_BUILD)
	ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
	      ctest --test-dir $(ASAN_BUILD) --output-on-failure

# The kernel tests under valgrind's memcheck, the whole suite in one
# process: any invalid access or leaked block fails the run.
memcheck:
	cmake -S . -B $(MEMCHECK_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	      -DVARKEL_BUILD_MODULES=OFF $(WERROR) >/dev/null
	cmake --build $(MEMCHECK_BUILD) --target kernel_tests
	valgrind --error-exitcode=1 --leak-check=full \
	      $(MEMCHECK_BUILD)/kernel_tests --gtest_brief=1

# The whole pytest suite against both extension modules and the kernel
# built with AddressSanitizer + UndefinedBehaviorSanitizer, leak checks on
# (see tests/hardening/asan_pytest.py).
asan-python:
	cmake -S . -B $(ASAN_PY_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVARKEL_SANITIZE=ON \
	      -DVARKEL_BUILD_TESTS=OFF $(WERROR) >/dev/null
	cmake --build $(ASAN_PY_BUILD)
	python3 tests/hardening/asan_pytest.py $(ASAN_PY_BUILD) $(PYTEST_ARGS)

# The free-threaded interpreter cannot be had here: compile every extension
# source as for it (Py_GIL_DISABLED), which also checks the 32-byte object
# header and the graph types' sizes through static_asserts.
check-ft:
	@set -e; inc=$$(python3 -c 'import sysconfig; print(sysconfig.get_paths()["include"])'); \
	for src in src/graph/*.cpp src/module/*.cpp; do \
	    echo "check-ft: $$src"; \
	    g++ -std=c++17 -Wall -Wextra -Wpedantic -Werror -ffp-contract=off -fsyntax-only \
	        -DPy_GIL_DISABLED=1 -I"$$inc" -Isrc/kernel -Isrc/graph -Isrc/module "$$src"; \
	done; echo "check-ft: all sources compile for the free-threaded build"

test: test-kernel check-ft asan test-python asan-python

demo: build
	PYTHONPATH=$(CURDIR)/$(BUILD)/python python3 -m varkel rank examples/celegansneural.txt --top 10

bench: build
	PYTHONPATH=$(CURDIR)/$(BUILD)/python python3 bench/run.py $(BENCH_ARGS)

# Builds the wheel offline, installs it into a fresh virtual environment and
# runs a smoke test there from outside the checkout (-I: no PYTHONPATH, no
# script directory on sys.path).
wheel-smoke:
	rm -rf $(BUILD)/wheel $(BUILD)/wheel-venv
	python3 -m pip wheel --no-build-isolation --no-deps --no-index --no-cache-dir \
	      -w $(BUILD)/wheel .
	python3 -m venv --system-site-packages $(BUILD)/wheel-venv
	$(BUILD)/wheel-venv/bin/python -m pip install --no-index --no-deps --no-cache-dir \
	      $(BUILD)/wheel/varkel-*.whl
	cd "$$(mktemp -d)" && $(CURDIR)/$(BUILD)/wheel-venv/bin/python -I $(CURDIR)/.ci/wheel_smoke.py

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(ASAN_PY_BUILD) $(MEMCHECK_BUILD)

endif
