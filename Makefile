# Every target runs inside tools/devenv, which provides CPython 3.14 and the
# build tools (it provisions them on first use).
BUILD      ?= build
ASAN_BUILD ?= build-asan
ASAN_PY_BUILD ?= build-asan-python
MEMCHECK_BUILD ?= build-memcheck
FT_BUILD   ?= build-ft
TSAN_BUILD ?= build-tsan
# The free-threaded interpreters tools/devenv builds into the root, and the
# root's pure-Python packages (pytest, hypothesis) they import.
FT_PYTHON   ?= /opt/python3.14t/bin/python3.14t
TSAN_PYTHON ?= /opt/python3.14t-tsan/bin/python3.14t
FT_SITE     ?= /usr/lib/python3/dist-packages
# The thread stress's bound in seconds (tests/tsan/stress.py).
TSAN_SECONDS ?= 60
# The engine's thread stress's bound in seconds (tests/tsan/engine_stress.py).
ENGINE_TSAN_SECONDS ?= 20
CMAKE_ARGS ?=
PYTEST_ARGS ?= tests
TARGETS := build lint test test-kernel test-python asan asan-python memcheck test-ft tsan-ft demo bench \
           bench-engine bench-dask bench-ft bench-parallel wheel-smoke ft-ready clean

.PHONY: $(TARGETS)

ifeq ($(VARKEL_DEVENV),)

# The targets that run the free-threaded interpreters; tools/devenv builds
# those interpreters (once) for these only.
FT_TARGETS := test test-ft tsan-ft bench-ft bench-parallel wheel-smoke ft-ready

$(TARGETS):
	@VARKEL_WANT_FT=$(if $(filter $@,$(FT_TARGETS)),1) tools/devenv $(MAKE) --no-print-directory $@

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

# The kernel's and the graph store's tests under valgrind's memcheck, each
# suite in one process: any invalid access or leaked block fails the run.
# store_tests exists when CMake finds its sources (src/di_graph/store*.cpp
# and tests/di_graph/*.cpp).
MEMCHECK_TESTS := kernel_tests \
    $(if $(wildcard src/di_graph/store*.cpp),$(if $(wildcard tests/di_graph/*.cpp),store_tests))

memcheck:
	cmake -S . -B $(MEMCHECK_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	      -DVARKEL_BUILD_MODULES=OFF $(WERROR) >/dev/null
	cmake --build $(MEMCHECK_BUILD) --target $(MEMCHECK_TESTS)
	set -e; for suite in $(MEMCHECK_TESTS); do \
	    valgrind --error-exitcode=1 --leak-check=full \
	          $(MEMCHECK_BUILD)/$$suite --gtest_brief=1; \
	done

# The whole pytest suite against both extension modules and the kernel
# built with AddressSanitizer + UndefinedBehaviorSanitizer, leak checks on
# (see tests/hardening/asan_pytest.py).
asan-python:
	cmake -S . -B $(ASAN_PY_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVARKEL_SANITIZE=ON \
	      -DVARKEL_BUILD_TESTS=OFF $(WERROR) >/dev/null
	cmake --build $(ASAN_PY_BUILD)
	python3 tests/hardening/asan_pytest.py $(ASAN_PY_BUILD) $(PYTEST_ARGS)

# Stops with tools/devenv's message when the free-threaded interpreters
# could not be built (no source tarball).  With PYTHON set, FT_PYTHON and
# TSAN_PYTHON name them.
FT_READY = @case "$$VARKEL_FT_STATUS" in \
    ok) ;; \
    native) [ -x "$(FT_PYTHON)" ] && [ -x "$(TSAN_PYTHON)" ] || { \
        echo "$@: with PYTHON set, FT_PYTHON and TSAN_PYTHON must name a free-threaded CPython 3.14 and a ThreadSanitizer build of it (or unset PYTHON to use the toolchain root)" >&2; \
        exit 1; } ;; \
    *) echo "$@: $$VARKEL_FT_STATUS" >&2; exit 1 ;; \
esac

# Both modules and the kernel's tests built against the free-threaded
# interpreter with -O3 -Werror, then the whole pytest suite on it twice: as
# it starts (the GIL switched on when the modules are imported) and with
# PYTHON_GIL=0; and a quick run of the parallel benchmark.
test-ft:
	$(FT_READY)
	cmake -S . -B $(FT_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release -DVARKEL_WERROR=ON \
	      -DPython_EXECUTABLE=$(FT_PYTHON) $(CMAKE_ARGS) >/dev/null
	cmake --build $(FT_BUILD)
	ctest --test-dir $(FT_BUILD) --output-on-failure
	PYTHONPATH=$(CURDIR)/$(FT_BUILD)/python:$(FT_SITE) $(FT_PYTHON) -m pytest $(PYTEST_ARGS)
	PYTHON_GIL=0 PYTHONPATH=$(CURDIR)/$(FT_BUILD)/python:$(FT_SITE) $(FT_PYTHON) -m pytest $(PYTEST_ARGS)
	PYTHON_GIL=0 PYTHONPATH=$(CURDIR)/$(FT_BUILD)/python $(FT_PYTHON) bench/parallel.py --quick \
	      --out $(FT_BUILD)/parallel-quick.json

# Both modules built with ThreadSanitizer against the TSan-instrumented
# free-threaded interpreter, and the thread stress run on them without the
# GIL: any report fails the run.
tsan-ft:
	$(FT_READY)
	cmake -S . -B $(TSAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVARKEL_TSAN=ON \
	      -DVARKEL_BUILD_TESTS=OFF -DVARKEL_WERROR=ON -DPython_EXECUTABLE=$(TSAN_PYTHON) >/dev/null
	cmake --build $(TSAN_BUILD)
	PYTHON_GIL=0 PYTHONPATH=$(CURDIR)/$(TSAN_BUILD)/python \
	      TSAN_OPTIONS="halt_on_error=0 exitcode=66 suppressions=$(CURDIR)/tests/tsan/interpreter.supp" \
	      $(TSAN_PYTHON) tests/tsan/stress.py --seconds $(TSAN_SECONDS)
	PYTHON_GIL=0 PYTHONPATH=$(CURDIR)/$(TSAN_BUILD)/python \
	      TSAN_OPTIONS="halt_on_error=0 exitcode=66 suppressions=$(CURDIR)/tests/tsan/interpreter.supp" \
	      $(TSAN_PYTHON) tests/tsan/engine_stress.py --seconds $(ENGINE_TSAN_SECONDS)

ft-ready:
	$(FT_READY)

# Format and lint checks of the sources (tools/lint).
lint:
	tools/lint

# ft-ready first: without the free-threaded interpreters the run stops at
# once, saying why.
test: ft-ready lint test-kernel asan test-python asan-python test-ft tsan-ft

# Builds the three modules only (no test binaries, no free-threaded
# interpreter), then ranks an example file from the command line and a
# NetworkX graph from Python.  --header: the file's first data line names
# its columns.
demo:
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release $(WERROR) $(CMAKE_ARGS) >/dev/null
	cmake --build $(BUILD) --target di_graph pagerank _edgelist _engine python_package
	PYTHONPATH=$(CURDIR)/$(BUILD)/python python3 -m varkel rank examples/celegansneural.txt \
	      --header --top 10
	PYTHONPATH=$(CURDIR)/$(BUILD)/python python3 -c 'import networkx as nx, varkel; \
	      r = varkel.rank(nx.les_miserables_graph()); \
	      print("varkel.rank(nx.les_miserables_graph()):", r); \
	      [print("%4d  %-12s %.6f" % (i, n, s)) for i, (n, s) in enumerate(r.top(3), 1)]'

bench: build
	PYTHONPATH=$(CURDIR)/$(BUILD)/python python3 bench/run.py $(BENCH_ARGS)

# The ranking engine beside run_pagerank and its peers (bench/results/engine.md).
bench-engine: build
	PYTHONPATH=$(CURDIR)/$(BUILD)/python python3 bench/engine.py $(BENCH_ARGS)

# varkel.dask on LocalClusters of 1, 2, 4 and 8 worker processes against one
# run_pagerank process (bench/results/dask.md, .json and .png).
bench-dask: build
	PYTHONPATH=$(CURDIR)/$(BUILD)/python python3 bench/dask_bench.py $(BENCH_ARGS)

# The benchmark's varkel-only measurements (the fixed cost of a call, graph
# building, the command-line ranker) on the free-threaded build, which has
# no NumPy and no peers: the default build's interpreter saves the graphs,
# the free-threaded one times varkel on them.  The results go beside the
# default build's (latest-ft.md and .json: in $(BUILD)/bench-quick with
# --quick, else in bench/results), with both builds side by side.
BENCH_FT_OUT = $(if $(filter --quick,$(BENCH_ARGS)),$(BUILD)/bench-quick,bench/results)

bench-ft:
	$(FT_READY)
	cmake -S . -B $(FT_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release -DPython_EXECUTABLE=$(FT_PYTHON) >/dev/null
	cmake --build $(FT_BUILD)
	python3 bench/run.py --export-graphs $(FT_BUILD)/bench-graphs $(BENCH_ARGS)
	PYTHONPATH=$(CURDIR)/$(FT_BUILD)/python $(FT_PYTHON) bench/run.py --varkel-only \
	      --graph-dir $(FT_BUILD)/bench-graphs --out $(BENCH_FT_OUT) $(BENCH_ARGS)

# K graphs ranked by K threads against the same K one after another, on the
# free-threaded build without the GIL (bench/results/parallel.json).
bench-parallel:
	$(FT_READY)
	cmake -S . -B $(FT_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release -DPython_EXECUTABLE=$(FT_PYTHON) >/dev/null
	cmake --build $(FT_BUILD)
	PYTHON_GIL=0 PYTHONPATH=$(CURDIR)/$(FT_BUILD)/python $(FT_PYTHON) bench/parallel.py $(BENCH_ARGS)

# The README's offline recipe: the wheel built by the interpreter that has
# scikit-build-core, installed into a fresh virtual environment without the
# system's packages, and a smoke test run there from outside the checkout
# (-I: no PYTHONPATH, no script directory on sys.path).  Then the same wheel
# in a venv with the system's packages, where NetworkX must dispatch to the
# installed backend.
wheel-smoke:
	rm -rf $(BUILD)/wheel $(BUILD)/wheel-venv $(BUILD)/wheel-venv-site
	python3 -m pip wheel --no-build-isolation --no-deps --no-index --no-cache-dir \
	      -w $(BUILD)/wheel .
	python3 -m venv $(BUILD)/wheel-venv
	$(BUILD)/wheel-venv/bin/pip install --no-index --no-cache-dir $(BUILD)/wheel/varkel-*.whl
	cd "$$(mktemp -d)" && $(CURDIR)/$(BUILD)/wheel-venv/bin/python -I $(CURDIR)/.ci/wheel_smoke.py
	python3 -m venv --system-site-packages $(BUILD)/wheel-venv-site
	$(BUILD)/wheel-venv-site/bin/pip install --no-index --no-deps --no-cache-dir \
	      $(BUILD)/wheel/varkel-*.whl
	cd "$$(mktemp -d)" && $(CURDIR)/$(BUILD)/wheel-venv-site/bin/python -I \
	      $(CURDIR)/.ci/wheel_smoke.py --networkx
	$(FT_READY)
	@echo "wheel-smoke: the cp314t wheel for the free-threaded interpreter"
	rm -rf $(FT_BUILD)/wheel $(FT_BUILD)/wheel-venv
	PYTHONPATH=$(FT_SITE) $(FT_PYTHON) -m pip wheel --no-build-isolation --no-deps --no-index \
	      --no-cache-dir -w $(FT_BUILD)/wheel .
	$(FT_PYTHON) -m venv --without-pip $(FT_BUILD)/wheel-venv
	python3 -m pip --python $(FT_BUILD)/wheel-venv/bin/python install --no-index --no-deps \
	      --no-cache-dir $(FT_BUILD)/wheel/varkel-*-cp314-cp314t-*.whl
	cd "$$(mktemp -d)" && $(CURDIR)/$(FT_BUILD)/wheel-venv/bin/python -I $(CURDIR)/.ci/wheel_smoke.py

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(ASAN_PY_BUILD) $(MEMCHECK_BUILD) $(FT_BUILD) $(TSAN_BUILD)

endif
