"""Call scenarios and small helpers shared by the hardening tests and the
allocation-failure driver that they run in a subprocess: the sanitizer
runtime, the native helpers' build, exact score comparison."""

import ctypes
import json
import math
import os
import subprocess
import sys
import sysconfig

from support.graphs import build

# The native helpers' sources live next to this file.
SUPPORT = os.path.dirname(os.path.abspath(__file__))


def sanitized():
    """Whether this process runs with AddressSanitizer's runtime."""
    return hasattr(ctypes.CDLL(None), "__asan_init")


def clean_env():
    """The environment without the sanitizer runtimes, for tools (the
    compiler) and for children that must not inherit them."""
    env = dict(os.environ)
    for name in ("LD_PRELOAD", "PYTHONMALLOC", "ASAN_OPTIONS", "LSAN_OPTIONS",
                 "UBSAN_OPTIONS"):
        env.pop(name, None)
    return env


def compile_helper(source, target):
    """Builds tests/support/<source> as a shared object at `target`."""
    cc = os.environ.get("CC", "gcc")
    subprocess.run([cc, "-std=c11", "-O2", "-g", "-Wall", "-Wextra", "-Werror", "-shared",
                    "-fPIC", "-I", sysconfig.get_paths()["include"], "-o", str(target),
                    os.path.join(SUPPORT, source)],
                   check=True, env=clean_env())
    return str(target)


def run_failalloc_driver(driver, shim, mode, scenario, tmp_path):
    """Runs a failing-allocation driver script in a child process with the
    shim preloaded, and returns its completed process and its JSON report
    (the driver writes it to the path given last)."""
    out = tmp_path / "report.json"
    env = dict(os.environ)
    # The shim wraps malloc and passes on to the next one in the search
    # order, so it comes first, before a sanitizer runtime if there is one.
    env["LD_PRELOAD"] = " ".join([shim, *env.get("LD_PRELOAD", "").split()])
    if sanitized():
        env["ASAN_OPTIONS"] = env.get("ASAN_OPTIONS", "") + ":verify_asan_link_order=0"
    proc = subprocess.run([sys.executable, driver, shim, mode, scenario, str(out)],
                          env=env, capture_output=True, text=True, timeout=240)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    return proc, json.loads(out.read_text())


def leak_check():
    """Runs LeakSanitizer's check now when this process is sanitized (the
    launcher names the checking library); None when it is not."""
    path = os.environ.get("VARKEL_LEAK_CHECK")
    if not path or not sanitized():
        return None
    return ctypes.PyDLL(path).varkel_leak_check()


def same_scores(got, expected):
    """Same keys in the same order and the same doubles (NaN equal to NaN)."""
    if list(got) != list(expected):
        return False
    for name, value in expected.items():
        other = got[name]
        if type(other) is not float:
            return False
        if not (other == value or (math.isnan(other) and math.isnan(value))):
            return False
    return True


# --- allocation-failure scenarios ---------------------------------------------
#
# Five slots: a, b, c, x (removed, so slot 3 is empty) and d, which has no
# edge at all (in-degree 0, so its entry array is a zero-length request,
# and dangling).  In-degrees by slot: a 2, b 1, c 2, d 0.

FIVE_SLOTS = dict(
    nodes="abcxd",
    edges=[("a", "b", 1.0), ("b", "c", 2.0), ("c", "a", 1.0), ("a", "c", 3.0),
           ("b", "a", 0.5), ("x", "a", 7.0)],
    removed="x",
)
FIVE_SLOTS_ENTRIES = [(0, 2), (1, 1), (2, 2), (4, 0)]  # live slot, in-degree

WIDE_NODES = 300
WIDE = dict(
    nodes=range(WIDE_NODES),
    edges=[(i, (i * 7 + 1) % WIDE_NODES, 1.0 + i % 3) for i in range(WIDE_NODES)]
    + [(i, (i + 1) % WIDE_NODES, 0.5) for i in range(0, WIDE_NODES, 2)],
)

SCENARIOS = {
    # All three dicts, ints and floats; tol 0 runs all three iterations.
    "dicts": (FIVE_SLOTS, (), dict(
        init_score={"a": 1, "b": 2, "c": 3, "d": 4},
        personalization={"a": 0.5, "b": 1.5, "d": 1.0},
        dangling_weight={"c": 1, "d": 1},
        alpha=0.85, max_iter=3, tol=0.0)),
    # The uniform vectors, all arguments positional, max_iter through int().
    "defaults": (FIVE_SLOTS, (None, None, None, 0.5, 2.0, 0.0), {}),
    # A graph without slots: every request is for zero bytes.
    "no-slots": (dict(), (), dict(max_iter=2, tol=0.0)),
    # The kernel's negative-total failure at slot 1, after the allocations
    # that come before it.
    "negative": (dict(nodes="ab", edges=[("a", "b", 1.0), ("b", "a", -2.0)]), (),
                 dict(max_iter=2)),
    # A binding error, with its traceback entry.
    "bad-alpha": (FIVE_SLOTS, (), dict(alpha="0.5")),
    # More nodes than the interpreter keeps spare floats and dicts for, so
    # that the result dict's growth and its floats really allocate.
    "wide": (WIDE, (), dict(
        init_score={i: i % 7 + 1 for i in range(WIDE_NODES)},
        personalization={i: 1.0 for i in range(0, WIDE_NODES, 3)},
        max_iter=2.0, tol=0.0)),
}


def scenario_call(name):
    """(graph, args, kwargs) of scenario `name`, freshly built."""
    graph_args, args, kwargs = SCENARIOS[name]
    return build(**graph_args), args, dict(kwargs)
