#!/usr/bin/env python3
"""Benchmarks of varkel's run_pagerank against its peers, in one process.

    make bench [BENCH_ARGS="--quick"]
    PYTHONPATH=build/python python3 bench/run.py [options]

On every graph each library is timed at equal achieved accuracy: a tight
reference solution is computed once, and each library gets the loosest
setting of its own stopping knob whose result lies within 1e-9 (L1) of the
reference.  Reported per graph: the median of the timed runs, iterations,
time per iteration, edges per second, the ratio to every peer, the L1 error
and the largest absolute difference to NetworkX; for varkel also a memory
bound per iteration, the call's peak memory growth next to the buffers the
call must allocate, and the Python layer's cost per node.  Also where
users wait (bench/waits.py): the fixed cost of a call in iterations and the
matrix build's share of a 20-iteration call, graph building against igraph
and graph-tool, and the command-line ranker against igraph reading and
ranking the same file; then the speed issue's targets, each with its worst
graph.  Results go to latest.md, latest.json and the pictures in the output
directory (bench/results by default; with --quick, a directory in the
build tree).

Where NumPy is missing (the free-threaded interpreter), or with
--varkel-only, only the measurements of varkel that need neither NumPy nor
the peers run, on graphs that a run with NumPy saved (--export-graphs);
they go to latest-ft.md and .json, beside the default build's figures
when those are in the same directory (make bench-ft does both steps).
"""

from __future__ import annotations

import argparse
import ctypes
import gc
import json
import math
import os
import platform
import re
import shlex
import statistics
import subprocess
import sys
import time
import timeit
from pathlib import Path

HERE = Path(__file__).resolve().parent
REPO = HERE.parent
sys.path.insert(0, str(HERE))

try:
    import numpy as np
except ImportError:
    # The free-threaded interpreter: no NumPy and no peers, so only the
    # varkel-only measurements run (--varkel-only).
    np = None

import edgefile  # noqa: E402
import graphs  # noqa: E402
import waits  # noqa: E402
from waits import median_time  # noqa: E402

if np is not None:
    import peers

ALPHA = 0.85
TARGET = 1e-9          # L1 distance to the reference that every library must reach

FULL_GRAPHS = list(graphs.collection_names()) + [
    "powerlaw-1e5", "powerlaw-1e6", "powerlaw-1e7", "powerlaw-3e7", "powerlaw-1e7-shuffled"]
QUICK_GRAPHS = ["serengeti-foodweb", "celegansneural", "polblogs", "powerlaw-1e5"]
LIBRARIES = ["varkel", "scipy", "networkx", "igraph", "graph-tool-1", "graph-tool-all"]


def log(*parts):
    print(*parts, file=sys.stderr, flush=True)


# --- the machine -----------------------------------------------------------------

def read_text(path, default=""):
    try:
        return Path(path).read_text().strip()
    except OSError:
        return default


def meminfo_kib(key):
    match = re.search(rf"^{key}:\s+(\d+) kB", read_text("/proc/meminfo"), re.M)
    return int(match.group(1)) if match else None


def cache_bytes(level=3):
    # getconf first: /sys may not be mounted (as in the toolchain root).
    try:
        out = subprocess.run(["getconf", f"LEVEL{level}_CACHE_SIZE"], capture_output=True,
                             text=True, check=True)
        if int(out.stdout.strip() or 0) > 0:
            return int(out.stdout)
    except (OSError, ValueError, subprocess.CalledProcessError):
        pass
    for index in Path("/sys/devices/system/cpu/cpu0/cache").glob("index*"):
        if read_text(index / "level") == str(level) and read_text(index / "type") != "Instruction":
            text = read_text(index / "size")
            match = re.match(r"(\d+)([KMG]?)", text)
            if match:
                return int(match.group(1)) * {"": 1, "K": 1 << 10, "M": 1 << 20,
                                              "G": 1 << 30}[match.group(2)]
    return None


def version_of(module):
    try:
        mod = __import__(module)
        return getattr(mod, "__version__", "?")
    except Exception as exc:        # a missing peer is reported, not fatal
        return f"unavailable ({type(exc).__name__})"


def compiler_version():
    try:
        out = subprocess.run(["g++", "--version"], capture_output=True, text=True, check=True)
        return out.stdout.splitlines()[0]
    except (OSError, subprocess.CalledProcessError):
        return "unknown"


def machine_description(peers_too=True):
    cpu = re.search(r"^model name\s*:\s*(.*)$", read_text("/proc/cpuinfo"), re.M)
    thp = read_text("/sys/kernel/mm/transparent_hugepage/enabled",
                    "unknown (no /sys here)")
    l3 = cache_bytes(3)
    gil = getattr(sys, "_is_gil_enabled", lambda: True)()
    description = {
        "cpu": cpu.group(1) if cpu else platform.processor(),
        "logical_cpus": os.cpu_count(),
        "usable_cpus": len(os.sched_getaffinity(0)),
        "l3_bytes": l3,
        "memory_gib": round((meminfo_kib("MemTotal") or 0) / 2**20, 1),
        "kernel": f"{platform.system()} {platform.release()}",
        "transparent_hugepages": thp,
        "python": f"{platform.python_implementation()} {platform.python_version()}"
                  f" ({'GIL' if gil else 'free-threaded'})",
        "compiler": compiler_version(),
        "load_average": " ".join(read_text("/proc/loadavg").split()[:3]),
    }
    if peers_too:
        # Not tried in a varkel-only run: on the free-threaded interpreter
        # some of these would load the default build's compiled modules,
        # which crash it.
        for module in ("numpy", "scipy", "networkx", "igraph", "graph_tool"):
            description[module] = version_of(module)
    return description


def stream_bandwidth(quick: bool, mib: int | None = None):
    """STREAM-like single-thread bandwidth with numpy, in GB/s: copy and
    scale move 16 bytes per element, add 24, read (a sum) 8.  The arrays are
    four times the last-level cache (at least 256 MB each), within an
    eighth of the available memory, unless `mib` says otherwise."""
    l3 = cache_bytes(3) or (32 << 20)
    available = (meminfo_kib("MemAvailable") or 4 << 20) * 1024
    nbytes = max(4 * l3, 256 << 20)
    nbytes = min(nbytes, available // 8)
    if quick:
        nbytes = min(nbytes, 256 << 20)
    if mib is not None:
        nbytes = mib << 20
    n = max(nbytes // 8, 1)
    a = np.full(n, 1.0)
    b = np.full(n, 2.0)
    c = np.zeros(n)
    best = {"copy": math.inf, "scale": math.inf, "add": math.inf, "read": math.inf}
    for _ in range(3 if quick else 6):
        for name, fn in (("copy", lambda: np.copyto(c, a)),
                         ("scale", lambda: np.multiply(c, 3.0, out=b)),
                         ("add", lambda: np.add(a, b, out=c)),
                         ("read", lambda: a.sum())):
            start = time.perf_counter()
            fn()
            best[name] = min(best[name], time.perf_counter() - start)
    moved = {"copy": 16, "scale": 16, "add": 24, "read": 8}
    result = {name: moved[name] * n / best[name] / 1e9 for name in best}
    result["array_mib"] = round(nbytes / 2**20)
    return result


# --- memory ---------------------------------------------------------------------------

try:
    _malloc_trim = ctypes.CDLL(None).malloc_trim
except (OSError, AttributeError):
    _malloc_trim = None


def status_kib(key):
    match = re.search(rf"^{key}:\s+(\d+) kB", read_text("/proc/self/status"), re.M)
    return int(match.group(1)) if match else None


def peak_growth(fn):
    """Runs fn() and returns (peak RSS growth in bytes, fn's result).  The
    peak is the kernel's high-water mark, reset just before the call; free
    heap memory is given back first so that the call has to fetch what it
    uses.  None where the peak cannot be reset."""
    gc.collect()
    if _malloc_trim is not None:
        _malloc_trim(0)
    try:
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")
    except OSError:
        return None, fn()
    before = status_kib("VmRSS")
    result = fn()
    peak = status_kib("VmHWM")
    if before is None or peak is None:
        return None, result
    return (peak - before) * 1024, result


# --- one graph ----------------------------------------------------------------------

SYNTHETIC = r"powerlaw-(\d+(?:\.\d+)?e\d+)(?:-(shuffled))?"


def load_graph(name):
    if name in graphs.collection_names():
        return graphs.load_collection(name)
    match = re.fullmatch(SYNTHETIC, name)
    if match:
        return graphs.synthetic(int(float(match.group(1))), order=match.group(2) or "sorted")
    raise SystemExit(f"unknown graph {name!r}; known: {', '.join(FULL_GRAPHS)}")


# A networkx.DiGraph with one weight per edge takes about 360 bytes per edge
# (measured), and its conversion to a SciPy matrix needs temporaries on top.
NX_BYTES_PER_EDGE = 600


def available_bytes():
    return (meminfo_kib("MemAvailable") or 0) * 1024


def graph_fits(name, available):
    """Whether a synthetic graph of this size fits: about 400 bytes per edge
    for the edge arrays, the varkel graph and the peers' graphs, one at a
    time (NetworkX is capped separately)."""
    match = re.fullmatch(SYNTHETIC, name)
    if not match:
        return True
    return float(match.group(1)) * 400 < available


def bytes_per_iteration(n, m):
    """What one iteration must touch: the rows (16 bytes per slot), the
    entries (16 per edge), the gathered score of each entry's source (8 per
    edge), the vectors read (score, personalization, dangling_weight,
    out_weight_sum: 8 per slot each) and new_score written (8 per slot)."""
    return 16 * n + 16 * m + 8 * m + 5 * 8 * n


def buffers_of_call(n, m):
    """The buffers one call must allocate: three input vectors of the body,
    and in the kernel the rows, the entries, out_weight_sum and two score
    vectors alive at once."""
    return 3 * 8 * n + 16 * n + 16 * m + 8 * n + 2 * 8 * n


def equal_accuracy_start(changes, errors, n):
    """From the SciPy trajectory: the first step k* within TARGET of the
    reference, a tolerance whose N * tol threshold lies between the
    changes of steps k* and k* - 1 (so a run stops at k*), and the grid
    ratio of one step."""
    k_star = next((k for k, e in enumerate(errors, 1) if e <= TARGET), len(errors))
    if k_star >= 2:
        c_k, c_prev = changes[k_star - 1], changes[k_star - 2]
        tol = math.sqrt(c_k * c_prev) / n
        ratio = min(max(c_k / c_prev, 0.3), 0.95)
    else:
        tol, ratio = 2 * changes[0] / n, 0.5
    return k_star, tol, ratio


def at_default(lib, reference, runs):
    """End-to-end time and L1 error of the library's call with its own
    defaults, and where it stops when that is cheap to learn."""
    try:
        scores = lib.run_default()
    except Exception as exc:         # NetworkX raises when it does not converge
        return {"default_note": f"{type(exc).__name__}: {exc}"}
    e2e, _ = median_time(lib.call_default, runs)
    out = {"e2e_default": e2e, "error_default": peers.l1(scores, reference)}
    if hasattr(lib, "iterations_default"):
        out["iterations_default"] = lib.iterations_default()
    return out


def bench_graph(name, args, bandwidth):
    log(f"== {name}: loading")
    edges = load_graph(name)
    n, m = edges.num_nodes, edges.num_edges
    log(f"   {n} nodes, {m} edges ({edges.kind})")
    runs = args.runs
    rec = {"graph": name, "kind": edges.kind, "nodes": n, "edges": m,
           "dangling": int((edges.out_weight_sum() == 0).sum()), "libs": {}}
    libs = rec["libs"]

    # Reference, the SciPy peer and the equal-accuracy start.
    log("   reference and SciPy power iteration")
    peer = peers.ScipyPower(edges, ALPHA)
    reference = peer.reference()
    errors = peer.trajectory(reference)
    k_star, tol_star, ratio = equal_accuracy_start(peer.changes, errors, n)
    rec.update(k_star=k_star, tol_start=tol_star)
    step = statistics.median(peer.step_times)
    setting, scores, error, _ = peers.loosest_setting(peer, reference, tol_star, ratio, TARGET)
    e2e, _ = median_time(lambda: peer.call(setting), runs)
    libs["scipy"] = {"label": peer.label, "threads": 1, "setting": setting, "error": error,
                     "iterations": peer.iterations(setting, k_star), "e2e": e2e,
                     "per_iter": step, "per_iter_how": "median step in the loop",
                     **at_default(peer, reference, runs)}
    product = peer.product_time(runs)
    libs["csr-product"] = {"label": "SciPy CSR product alone (A @ x)", "per_iter": product,
                           "per_iter_how": "median of repeated products"}
    peer = None  # lets it go before the next peer is built
    gc.collect()
    user_waits(rec, edges, args, peers_too=True)

    nx_scores = None
    ours_scores = None
    for key in args.libs:
        if key == "scipy":
            continue
        if key == "networkx" and name.endswith("-shuffled"):
            libs[key] = {"label": "NetworkX pagerank", "skipped":
                         "the same edges as the sorted graph; NetworkX does not depend on "
                         "their order"}
            continue
        if key == "networkx" and m > args.nx_max_edges:
            libs[key] = {"label": "NetworkX pagerank", "skipped":
                         f"more than {args.nx_max_edges:.0e} edges (--nx-max-edges)"}
            continue
        if key == "networkx" and m * NX_BYTES_PER_EDGE > available_bytes() / 2:
            libs[key] = {"label": "NetworkX pagerank", "skipped":
                         "its graph would take more than half the available memory"}
            continue
        log(f"   {key}")
        try:
            lib = make_library(key, edges)
        except ImportError as exc:
            libs[key] = {"label": key, "skipped": f"not importable: {exc}"}
            continue
        entry = {"label": lib.label, "threads": getattr(lib, "threads", 1)}
        if lib.has_setting:
            start = lib.setting_for_tol(tol_star)
            setting, scores, error, _ = peers.loosest_setting(lib, reference, start,
                                                              ratio, TARGET)
            if setting is None:
                entry["note"] = "no setting reached the target"
                setting = start
            iterations = lib.iterations(setting, k_star)
            entry.update(setting=setting, iterations=iterations)
            e2e, _ = median_time(lambda: lib.call(setting), runs)
        else:
            setting = None
            scores = lib.run()
            error = peers.l1(scores, reference)
            iterations = None
            e2e, _ = median_time(lambda: lib.call(), runs)
        entry.update(error=error, e2e=e2e)
        entry.update(at_default(lib, reference, runs))

        if key == "varkel":
            t0, _ = median_time(lambda: lib.call(setting, max_iter=0), runs)
            entry.update(per_iter=(e2e - t0) / iterations, setup=t0,
                         per_iter_how="(call - call with max_iter=0) / iterations")
            ours_scores = scores
            rec["call"] = waits.call_costs(lib.graph, n, m, runs)
            rec["memory"] = memory_of(lib, setting, n, m)
            rec["layer"] = layer_of(lib, runs)
        elif key == "networkx":
            per_iter, setup, k = lib.step_time(iterations, runs)
            entry.update(per_iter=per_iter, setup=setup,
                         per_iter_how=f"(call with max_iter={k} - call with max_iter=1) / "
                                      f"{k - 1}, its matrix conversion cached")
            nx_scores = scores
        elif key.startswith("graph-tool"):
            t1, _ = median_time(lambda: lib.call(setting, max_iter=1), runs)
            entry.update(per_iter=(e2e - t1) / max(iterations - 1, 1), setup=t1,
                         per_iter_how="(call - call with max_iter=1) / (iterations - 1)")
        elif key == "igraph":
            entry.update(per_iter=e2e / k_star,
                         per_iter_how=f"call / {k_star} (the power iterations for the "
                                      "same accuracy; PRPACK is not a power iteration)")
        libs[key] = entry
        lib.close()
        lib = None  # lets it go before the next one is built
        gc.collect()

    if ours_scores is not None and nx_scores is not None:
        rec["max_abs_diff_networkx"] = float(np.abs(ours_scores - nx_scores).max())
    rec["bytes_per_iter"] = bytes_per_iteration(n, m)
    rec["bound"] = rec["bytes_per_iter"] / (bandwidth["add"] * 1e9)
    for entry in libs.values():
        if entry.get("per_iter"):
            entry["edges_per_s"] = m / entry["per_iter"]
    return rec


def user_waits(rec, edges, args, peers_too):
    """Graph building and the command-line ranker on this graph (see
    bench/waits.py), into rec["building"] and rec["cli"]."""
    log("   graph building")
    rec["building"] = waits.building(edges, args.runs, peers_too)
    gc.collect()
    if args.no_cli:
        return
    log("   command-line ranker")
    path = args.scratch / f"{edges.name}.txt"
    try:
        lines = edgefile.write_text(path, edges)
        rec["cli"] = waits.cli(path, lines, args.runs, peers_too)
    finally:
        path.unlink(missing_ok=True)


def bench_graph_varkel_only(name, args):
    """The measurements that need neither NumPy nor the peers, on a graph
    saved by --export-graphs."""
    log(f"== {name}: loading")
    path = edgefile.path_for(args.graph_dir, name)
    if not path.exists():
        raise SystemExit(f"{path} does not exist: save the graphs first, on an interpreter "
                         f"with NumPy: bench/run.py --export-graphs {args.graph_dir} ...")
    edges = edgefile.load(path)
    n, m = edges.num_nodes, edges.num_edges
    log(f"   {n} nodes, {m} edges ({edges.kind})")
    rec = {"graph": name, "kind": edges.kind, "nodes": n, "edges": m, "libs": {}}
    log("   calls")
    graph = waits.build_digraph(edges)
    rec["call"] = waits.call_costs(graph, n, m, args.runs)
    del graph
    gc.collect()
    user_waits(rec, edges, args, peers_too=False)
    return rec


def export_graphs(args):
    """Saves the selected graphs for a varkel-only run elsewhere."""
    args.export_graphs.mkdir(parents=True, exist_ok=True)
    for name in args.graphs:
        path = edgefile.path_for(args.export_graphs, name)
        log(f"== {name}: saving {path}")
        edgefile.save(path, load_graph(name))
    return 0


def make_library(key, edges):
    if key == "varkel":
        return peers.Varkel(edges, ALPHA)
    if key == "networkx":
        return peers.NetworkX(edges, ALPHA)
    if key == "igraph":
        return peers.IGraph(edges, ALPHA)
    if key == "graph-tool-1":
        return peers.GraphTool(edges, ALPHA, threads=1)
    if key == "graph-tool-all":
        import graph_tool
        return peers.GraphTool(edges, ALPHA, threads=max(2, graph_tool.openmp_get_num_threads()))
    raise SystemExit(f"unknown library {key!r}; known: {', '.join(LIBRARIES)}")


def memory_of(lib, setting, n, m):
    growth, result = peak_growth(lambda: lib.call(setting))
    result_bytes = sys.getsizeof(result) + n * sys.getsizeof(0.5)
    del result
    return {"peak_growth": growth, "buffers": buffers_of_call(n, m),
            "result_dict": result_bytes}


def layer_of(lib, runs):
    """The Python layer alone: a call with max_iter=0 and all three dicts
    given (it still builds the kernel's matrix), next to a dict
    comprehension doing the same look-ups and divisions."""
    names = list(lib.names)
    init = {k: 1.0 + k % 7 for k in names}
    pers = {k: 2.0 + k % 5 for k in names}
    dang = {k: 1.0 + k % 3 for k in names}
    ours, _ = median_time(lambda: lib.call(1e-6, max_iter=0, init_score=init,
                                           personalization=pers, dangling_weight=dang), runs)

    def comprehension():
        si, sp, sd = sum(init.values()), sum(pers.values()), sum(dang.values())
        return {k: init[k] / si + pers[k] / sp + dang[k] / sd for k in names}

    theirs, _ = median_time(comprehension, runs)
    return {"per_node": ours / len(names), "comprehension_per_node": theirs / len(names)}


# --- fixed-size measurements ----------------------------------------------------------

def py_pagerank(graph, init_score=None, personalization=None, dangling_weight=None,
                alpha=0.85, max_iter=100, tol=1e-06):
    return None


def call_overhead(runs, seconds=0.2):
    """ns per call on a three-node cycle, next to a pure-Python def with the
    same signature: the median of runs + 2 repeats of about `seconds`."""
    from varkel.di_graph import DiGraph
    from varkel.pagerank import run_pagerank

    g3 = DiGraph()
    g3.add_edges_from([("a", "b", 1.0), ("b", "c", 1.0), ("c", "a", 1.0)])
    cases = {
        "run_pagerank(g)": lambda: run_pagerank(g3),
        "run_pagerank(g, max_iter=0)": lambda: run_pagerank(g3, max_iter=0),
        "run_pagerank(g, alpha=0.9, tol=1e-8)": lambda: run_pagerank(g3, alpha=0.9, tol=1e-8),
        "def f(g)": lambda: py_pagerank(g3),
        "def f(g, max_iter=0)": lambda: py_pagerank(g3, max_iter=0),
        "def f(g, alpha=0.9, tol=1e-8)": lambda: py_pagerank(g3, alpha=0.9, tol=1e-8),
        "empty lambda (timing floor)": lambda: None,
    }
    out = {}
    for label, fn in cases.items():
        timer = timeit.Timer(fn)
        number = 1
        while timer.timeit(number) < seconds / 4:
            number *= 4
        times = timer.repeat(repeat=runs + 2, number=number)
        out[label] = statistics.median(times) / number * 1e9
    return out


def layer_without_edges(n, runs):
    """The Python layer per node on a graph of n nodes and no edges."""
    from varkel.di_graph import DiGraph
    from varkel.pagerank import run_pagerank

    g = DiGraph()
    for k in range(n):
        g.add_node(k)
    names = list(range(n))
    init = {k: 1.0 + k % 7 for k in names}
    pers = {k: 2.0 + k % 5 for k in names}
    dang = {k: 1.0 + k % 3 for k in names}
    ours, _ = median_time(lambda: run_pagerank(g, init, pers, dang, max_iter=0), runs)

    def comprehension():
        si, sp, sd = sum(init.values()), sum(pers.values()), sum(dang.values())
        return {k: init[k] / si + pers[k] / sp + dang[k] / sd for k in names}

    theirs, _ = median_time(comprehension, runs)
    return {"nodes": n, "per_node": ours / n, "comprehension_per_node": theirs / n}


def build_dir():
    import varkel
    return Path(varkel.__file__).resolve().parents[2]


def kernel_bench(sizes, runs):
    """Builds the kernel_bench target (bench/kernel_bench.cpp against the
    kernel, with the project's own flags) in a Release tree of its own and
    runs it: the kernel alone, per iteration, without Python."""
    tree = build_dir() / "kernel-bench"
    configure = ["cmake", "-S", str(REPO), "-B", str(tree), "-DCMAKE_BUILD_TYPE=Release",
                 "-DVARKEL_BUILD_TESTS=OFF", "-DVARKEL_BUILD_MODULES=OFF"]
    build = ["cmake", "--build", str(tree), "--target", "kernel_bench"]
    try:
        for cmd in (configure, build):
            subprocess.run(cmd, check=True, capture_output=True, text=True)
    except (OSError, subprocess.CalledProcessError) as exc:
        detail = getattr(exc, "stderr", None) or getattr(exc, "stdout", None) or exc
        log(f"   kernel_bench not built: {detail}")
        return None
    exe = tree / "kernel_bench"
    results = []
    for m, order in sizes:
        out = subprocess.run([str(exe), "--edges", str(int(m)), "--iters", "20",
                              "--reps", str(runs), "--order", order],
                             capture_output=True, text=True, check=True)
        fields = dict(kv.split("=") for kv in out.stdout.split())
        results.append({k: (v if k in ("hash", "order") else float(v))
                        for k, v in fields.items()})
    return {"command": " && ".join(" ".join(shlex.quote(c) for c in cmd)
                                   for cmd in (configure, build)),
            "results": results}


# --- report -------------------------------------------------------------------------------

PEERS = [("scipy", "SciPy step"), ("csr-product", "CSR product"), ("networkx", "NetworkX"),
         ("igraph", "igraph"), ("graph-tool-1", "graph-tool 1T"),
         ("graph-tool-all", "graph-tool all")]


def fmt_time(s):
    if s is None:
        return "–"
    if s >= 1:
        return f"{s:.2f} s"
    if s >= 1e-3:
        return f"{s * 1e3:.3g} ms"
    return f"{s * 1e6:.3g} µs"


def fmt_ratio(x):
    if x is None:
        return "–"
    return f"{x:.3g}×"


def fmt_bytes(b):
    if b is None:
        return "–"
    for unit, scale in (("GiB", 2**30), ("MiB", 2**20), ("KiB", 2**10)):
        if abs(b) >= scale:
            return f"{b / scale:.3g} {unit}"
    return f"{b} B"


def ratio(rec, key, field):
    ours = rec["libs"].get("varkel", {}).get(field)
    theirs = rec["libs"].get(key, {}).get(field)
    if not ours or not theirs:
        return None
    return theirs / ours


def summary_table(records):
    """Ratios peer / varkel: above 1 means varkel is faster."""
    head = ("| graph | nodes | edges | iters | varkel ms/iter | bound ms/iter | "
            "SciPy step / ours | CSR product / ours | NetworkX / ours | igraph / ours | "
            "graph-tool 1T / ours | graph-tool all / ours |")
    lines = [head, "|---|" + "---:|" * 11]
    for rec in records:
        ours = rec["libs"].get("varkel", {})
        per_iter = ours.get("per_iter")
        lines.append("| " + " | ".join([
            rec["graph"], f"{rec['nodes']:,}", f"{rec['edges']:,}",
            str(ours.get("iterations", "–")),
            f"{per_iter * 1e3:.3g}" if per_iter else "–",
            f"{rec['bound'] * 1e3:.3g} ({per_iter / rec['bound']:.2g}×)" if per_iter else "–",
            fmt_ratio(ratio(rec, "scipy", "per_iter")),
            fmt_ratio(ratio(rec, "csr-product", "per_iter")),
            fmt_ratio(ratio(rec, "networkx", "e2e")),
            fmt_ratio(ratio(rec, "igraph", "e2e")),
            fmt_ratio(ratio(rec, "graph-tool-1", "e2e")),
            fmt_ratio(ratio(rec, "graph-tool-all", "e2e")),
        ]) + " |")
    return "\n".join(lines)


def detail_table(rec):
    lines = ["| library | setting | iterations | end to end | per iteration | edges/s | "
             "e2e ratio | per-iter ratio | L1 error | default: end to end | default: L1 error |",
             "|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|"]
    order = ["varkel"] + [k for k, _ in PEERS]
    for key in order:
        entry = rec["libs"].get(key)
        if entry is None:
            continue
        if "skipped" in entry:
            lines.append(f"| {entry['label']} | skipped: {entry['skipped']} | | | | | | | | | |")
            continue
        setting = entry.get("setting")
        lines.append("| " + " | ".join([
            entry["label"],
            f"{setting:.3g}" if setting is not None else "–",
            str(entry.get("iterations") or "–"),
            fmt_time(entry.get("e2e")),
            fmt_time(entry.get("per_iter")),
            f"{entry['edges_per_s'] / 1e6:.3g} M" if entry.get("edges_per_s") else "–",
            fmt_ratio(ratio(rec, key, "e2e")) if key != "varkel" else "1",
            fmt_ratio(ratio(rec, key, "per_iter")) if key != "varkel" else "1",
            f"{entry['error']:.2g}" if entry.get("error") is not None else "–",
            fmt_time(entry.get("e2e_default")),
            f"{entry['error_default']:.2g}" if entry.get("error_default") is not None else "–",
        ]) + " |")
    return "\n".join(lines)


def fmt_ns(seconds):
    return "–" if seconds is None else f"{seconds * 1e9:,.0f} ns"


def fmt_share(x):
    return "–" if x is None else f"{x:.0%}"


def fmt_rate(x):
    return "–" if x is None else f"{x:,.0f}"


def calls_table(records):
    lines = ["| graph | edges | max_iter=0 call | one iteration | fixed cost, in iterations | "
             f"matrix build share of a {waits.ITERATIONS}-iteration call | "
             "Python layer share | result hash |",
             "|---|---:|---:|---:|---:|---:|---:|---|"]
    for rec in records:
        c = rec.get("call")
        if not c:
            continue
        fixed = c.get("fixed_cost_iterations")
        lines.append(f"| {rec['graph']} | {rec['edges']:,} | {fmt_time(c['max_iter_0'])} | "
                     f"{fmt_time(c['per_iter'])} | {f'{fixed:.1f}' if fixed else '–'} | "
                     f"{fmt_share(c['build_share'])} | {fmt_share(c['layer_share'])} | "
                     f"`{c.get('result_hash', '–')}` |")
    return "\n".join(lines)


BUILDERS = [("varkel", "varkel add_edges_from (list)"),
            ("varkel_arrays", "varkel add_edges_from_arrays"),
            ("igraph", "igraph Graph(n, edges, edge_attrs)"),
            ("graph_tool", "graph-tool add_edge_list (array)")]


def building_table(records):
    shown = [(k, label) for k, label in BUILDERS
             if any((r.get("building") or {}).get(k) for r in records)]
    lines = ["| graph | edges | " + " | ".join(label for _, label in shown) + " |",
             "|---|---:|" + "---:|" * len(shown)]
    for rec in records:
        b = rec.get("building")
        if not b:
            continue
        ours = b.get("varkel")
        cells = []
        for key, _ in shown:
            t = b.get(key)
            if t is None:
                cells.append("–")
            elif key == "varkel" or not ours:
                cells.append(fmt_ns(t))
            else:
                cells.append(f"{fmt_ns(t)} ({t / ours:.2f}×)")
        lines.append(f"| {rec['graph']} | {rec['edges']:,} | " + " | ".join(cells) + " |")
    return "\n".join(lines)


def cli_table(records, floor):
    lines = ["| graph | lines | varkel rank | lines / s | igraph Read_Ncol + pagerank | "
             "igraph / varkel |",
             "|---|---:|---:|---:|---:|---:|"]
    rows = [(r["graph"], r.get("cli")) for r in records]
    if floor:
        rows.append(("a one-edge file (start-up)", floor))
    for name, c in rows:
        if not c:
            continue
        theirs = c.get("igraph")
        lines.append(f"| {name} | {c['lines']:,} | {fmt_time(c['varkel'])} | "
                     f"{fmt_rate(c['lines_per_s'])} | {fmt_time(theirs)} | "
                     f"{fmt_ratio(theirs / c['varkel']) if theirs else '–'} |")
    return "\n".join(lines)


def waits_section(records, floor):
    """The report's tables of where users wait: the fixed cost of a call,
    graph building and the command-line ranker."""
    md = ["### The fixed cost of a call\n",
          "A call with max_iter=0 (the Python layer and the kernel's matrix build), one "
          "iteration ((a K-iteration call − the max_iter=0 call) / K, tol 0; K = "
          f"{waits.LONG_CALL} up to {waits.SMALL_EDGES:,} edges, else {waits.ITERATIONS}; "
          "the calls sampled in turn), their ratio, and the shares of a "
          f"{waits.ITERATIONS}-iteration call: the matrix build is the max_iter=0 call less "
          "the same call on a graph of the same nodes without edges, which is the Python "
          "layer's share (with the kernel's work per node).  The result hash is the "
          f"SHA-256 of the {waits.ITERATIONS}-iteration call's scores (their bits, in the "
          "order of the node names' repr), first 16 hex digits.\n",
          calls_table(records), "",
          "### Graph building, per edge\n",
          "From nothing to the built graph, median, the graph released outside the timing: "
          "varkel `DiGraph.add_edges_from` on one Python list of (u, v, w) tuples; "
          "`add_edges_from_arrays(sources, targets, weights)` on NumPy arrays, where the "
          "DiGraph has it; igraph `Graph(n, edges, directed=True, edge_attrs={\"weight\": w})` "
          "on the same pairs and weights as lists; graph-tool `add_edge_list` on an "
          "(edges × 3) NumPy array with the weights as an edge property.  In brackets the "
          "time over varkel's add_edges_from (above 1: varkel is faster).\n",
          building_table(records), ""]
    if any(r.get("cli") for r in records):
        md += ["### The command-line ranker\n",
               "`python -m varkel rank FILE --quiet --top 1` in a subprocess on the graph "
               "written as a `source target weight` edge list, and igraph's "
               "`Graph.Read_Ncol(FILE, weights=True, directed=True)` followed by "
               "`pagerank` in a subprocess too (both pay for the interpreter's start and "
               "their imports); median wall time, lines per second of the whole varkel run.\n",
               cli_table(records, floor), ""]
    return "\n".join(md)


def worst(records, value, largest=True):
    """(graph, value) of the worst graph for a measured value, or None."""
    vals = []
    for rec in records:
        try:
            v = value(rec)
        except (KeyError, TypeError, ZeroDivisionError):
            continue
        if v is not None:
            vals.append((rec, v))
    if not vals:
        return None
    return (max if largest else min)(vals, key=lambda rv: rv[1])


def lib_field(rec, key, field):
    return rec["libs"][key][field]


def target_rows(records, floor):
    """Each target of the speed issue: the worst case over the graphs, met
    or not, and for a missed one the figures that show why.  Rows whose
    figures this run did not measure are left out."""
    rows = []

    def add(target, found, met, show, why):
        if found is None:
            return
        rec, v = found
        rows.append({"target": target, "graph": rec["graph"], "worst": show(v),
                     "met": met(v), "why": "" if met(v) else why(rec, v)})

    def why_fixed(rec, v):
        c = rec["call"]
        return (f"max_iter=0 call {fmt_time(c['max_iter_0'])}, one iteration "
                f"{fmt_time(c['per_iter'])}; of a {waits.ITERATIONS}-iteration call the matrix "
                f"build is {fmt_share(c['build_share'])}, the Python layer "
                f"{fmt_share(c['layer_share'])}; the same call on the nodes alone, without "
                f"edges, takes {c['nodes_only_max_iter_0'] / c['per_iter']:.1f} iterations' "
                "worth")

    add("fixed cost of a call at most 10 iterations' worth",
        worst(records, lambda r: r["call"]["fixed_cost_iterations"]),
        lambda v: v <= 10, lambda v: f"{v:.1f} iterations", why_fixed)

    def why_step(rec, v):
        ours = lib_field(rec, "varkel", "per_iter")
        csr = lib_field(rec, "csr-product", "per_iter")
        step = lib_field(rec, "scipy", "per_iter")
        return (f"SciPy's bare CSR product (A @ x, no update, no L1 change) alone takes "
                f"{csr / step:.2f}× SciPy's step, so the target asks for a whole iteration in "
                f"{0.9 * step / csr:.2f}× that product, which takes {csr / ours:.2f}× "
                f"varkel's iteration; varkel's iteration is {ours / rec['bound']:.2f}× the "
                "memory bound")

    add("per iteration at most 0.9× SciPy's full step",
        worst(records, lambda r: lib_field(r, "varkel", "per_iter")
              / lib_field(r, "scipy", "per_iter")),
        lambda v: v <= 0.9, lambda v: f"{v:.2f}× SciPy's step", why_step)

    def why_igraph(rec, v):
        ours = rec["libs"]["varkel"]
        per_iter = ours["per_iter"]
        fixed = rec.get("call", {}).get("max_iter_0")
        return (f"varkel: {ours['iterations']} iterations of {fmt_time(per_iter)}"
                + (f" and a fixed {fmt_time(fixed)}" if fixed else "")
                + f"; igraph's whole call ({fmt_time(lib_field(rec, 'igraph', 'e2e'))}) is "
                f"{lib_field(rec, 'igraph', 'e2e') / per_iter:.1f} varkel iterations")

    add("end to end at equal accuracy ahead of igraph",
        worst(records, lambda r: lib_field(r, "varkel", "e2e") / lib_field(r, "igraph", "e2e")),
        lambda v: v < 1, lambda v: f"{v:.2f}× igraph's time", why_igraph)

    def why_building(rec, v):
        b = rec["building"]
        text = (f"add_edges_from {fmt_ns(b['varkel'])} per edge, igraph "
                f"{fmt_ns(b['igraph'])}")
        if b.get("varkel_arrays"):
            text += (f"; add_edges_from_arrays {fmt_ns(b['varkel_arrays'])} "
                     f"({b['varkel_arrays'] / b['igraph']:.2f}× igraph's time)")
        else:
            text += f"; {b.get('varkel_arrays_note', 'add_edges_from_arrays not measured')}"
        return text

    add("graph building at most 1.0× igraph",
        worst(records, lambda r: r["building"]["varkel"] / r["building"]["igraph"]),
        lambda v: v <= 1.0, lambda v: f"{v:.2f}× igraph's time", why_building)

    def why_cli(rec, v):
        c = rec["cli"]
        goal = c["igraph"] / 3
        text = (f"varkel {fmt_time(c['varkel'])} ({fmt_rate(c['lines_per_s'])} lines/s), "
                f"igraph {fmt_time(c['igraph'])}: 3× faster is {fmt_time(goal)}, "
                f"{fmt_rate(c['lines'] / goal)} lines/s")
        if floor and floor.get("igraph"):
            text += (f"; on a one-edge file varkel takes {fmt_time(floor['varkel'])} and "
                     f"igraph {fmt_time(floor['igraph'])}")
        return text

    add("the CLI at least 3× faster than igraph reading plus ranking",
        worst(records, lambda r: r["cli"]["igraph"] / r["cli"]["varkel"], largest=False),
        lambda v: v >= 3, lambda v: f"{v:.2f}× faster", why_cli)
    return rows


def target_table(records, floor):
    rows = target_rows(records, floor)
    lines = ["| target | worst case | on | met | why not |", "|---|---:|---|---|---|"]
    for r in rows:
        lines.append(f"| {r['target']} | {r['worst']} | {r['graph']} | "
                     f"{'met' if r['met'] else '**missed**'} | {r['why']} |")
    return "\n".join(lines)


def same_hash(a, b):
    if a is None or b is None:
        return "–"
    return f"`{a}`, the same" if a == b else f"**differ**: `{a}` / `{b}`"


def both_builds_table(default_records, ft_records):
    """The varkel-only figures of the two builds side by side, for the
    graphs both runs measured."""
    ft = {r["graph"]: r for r in ft_records}
    lines = ["| graph | edges | one iteration | fixed cost, in iterations | matrix build "
             "share | add_edges_from per edge | CLI lines / s | result hash |",
             "|---|---:|---:|---:|---:|---:|---:|---|"]

    def pair(a, b, fmt):
        return f"{fmt(a)} / {fmt(b)}"

    def get(rec, *path):
        for key in path:
            rec = (rec or {}).get(key)
        return rec

    for rec in default_records:
        other = ft.get(rec["graph"])
        if other is None:
            continue
        fixed = lambda x: "–" if x is None else f"{x:.1f}"  # noqa: E731
        lines.append("| " + " | ".join([
            rec["graph"], f"{rec['edges']:,}",
            pair(get(rec, "call", "per_iter"), get(other, "call", "per_iter"), fmt_time),
            pair(get(rec, "call", "fixed_cost_iterations"),
                 get(other, "call", "fixed_cost_iterations"), fixed),
            pair(get(rec, "call", "build_share"), get(other, "call", "build_share"),
                 fmt_share),
            pair(get(rec, "building", "varkel"), get(other, "building", "varkel"), fmt_ns),
            pair(get(rec, "cli", "lines_per_s"), get(other, "cli", "lines_per_s"), fmt_rate),
            same_hash(get(rec, "call", "result_hash"), get(other, "call", "result_hash")),
        ]) + " |")
    return "\n".join(lines)


def both_builds_section(default_data, ft_data):
    return "\n".join([
        "## Both builds\n",
        f"varkel alone on the default build ({default_data['machine']['python']}) / on the "
        f"free-threaded build ({ft_data['machine']['python']}), the same graphs; "
        f"commands `{default_data['command']}` and `{ft_data['command']}`.\n",
        both_builds_table(default_data["graphs"], ft_data["graphs"]), ""])


def targets(records, overhead, layer0):
    """Each target of the speed work, met or not, from this run."""
    out = []

    def each(key, field, at_least, what):
        vals = [(r["graph"], ratio(r, key, field)) for r in records]
        vals = [(g, v) for g, v in vals if v is not None]
        if not vals:
            return
        missed = [f"{g} ({v:.2f}×)" for g, v in vals if v < at_least]
        worst = min(v for _, v in vals)
        out.append(f"- {what}: {'met' if not missed else 'missed on ' + ', '.join(missed)}"
                   f" (worst {worst:.2f}×, {len(vals)} graphs)")

    each("scipy", "per_iter", 1.0, "per iteration at or below SciPy's full power-iteration step")
    each("csr-product", "per_iter", 1.0, "per iteration at or below SciPy's bare CSR product")
    each("networkx", "e2e", 20.0, "end to end at least 20× faster than NetworkX")
    each("igraph", "e2e", 1.0, "end to end at or below igraph")
    each("graph-tool-1", "e2e", 1.0, "end to end at or below single-threaded graph-tool")
    big = [r for r in records if r["graph"] == "powerlaw-1e7" and "varkel" in r["libs"]]
    for r in big:
        x = r["libs"]["varkel"]["per_iter"] / r["bound"]
        out.append(f"- within 1.5× of the memory bound on {r['graph']}: "
                   f"{'met' if x <= 1.5 else 'missed'} ({x:.2f}×)")
    layers = [(r["graph"], r["layer"]) for r in records if "layer" in r]
    if layer0:
        layers.append((f"{layer0['nodes']:,} nodes, no edges", layer0))
    if layers:
        missed = [g for g, la in layers if la["per_node"] >= la["comprehension_per_node"]]
        out.append("- Python layer per node below the dict comprehension: "
                   + ("met" if not missed else "missed on " + ", ".join(missed)))
    return "\n".join(out)


def write_report(path, records, machine, bandwidth, overhead, layer0, kbench, command,
                 plot_name, elapsed, floor, beside=None):
    md = []
    md.append("# PageRank benchmarks\n")
    md.append(f"Command: `{command}` — {time.strftime('%Y-%m-%d %H:%M %Z')}, "
              f"{elapsed / 60:.1f} min.\n")
    md.append("## Machine\n")
    for k, v in machine.items():
        md.append(f"- {k.replace('_', ' ')}: {fmt_bytes(v) if k == 'l3_bytes' else v}")
    md.append(f"- streaming bandwidth (numpy, one thread, {bandwidth['array_mib']} MiB arrays): "
              + ", ".join(f"{k} {bandwidth[k]:.1f} GB/s" for k in ("copy", "scale", "add", "read")))
    md.append("")
    md.append("## Method\n")
    md.append(
        f"Damping {ALPHA}, uniform personalization and dangling weights, edge weights as "
        "listed below.  For each graph a tight reference is computed once (SciPy power "
        "iteration until one step changes the scores by less than 1e-14 in L1); each "
        f"library then gets the loosest setting of its own stopping knob whose result lies "
        f"within {TARGET:g} (L1) of the reference, and that call is timed: the median of "
        f"{records[0]['runs'] if records else '?'} runs, graph already built, garbage "
        "collector off during a run.  varkel, NetworkX and the SciPy iteration stop on "
        "|x' − x|₁ < N·tol (setting = tol), graph-tool on |x' − x|₁ < epsilon "
        "(setting = epsilon); igraph's PRPACK has no knob.\n\n"
        "Time per iteration: varkel (call − call with max_iter=0) / iterations; "
        "graph-tool (call − call with max_iter=1) / (iterations − 1); NetworkX likewise "
        "with more steps and its conversion to a SciPy matrix served from a cache (the "
        "conversion takes longer than all its steps and varies more between runs than they "
        "take); the SciPy step "
        "is timed inside its loop; the CSR product is `A @ x` alone; igraph is its call "
        "divided by the power iterations needed for the same accuracy.  The default "
        "columns time each library's plain call with its own defaults (varkel and NetworkX "
        "tol 1e-6 and max_iter 100, the SciPy iteration the same, graph-tool epsilon 1e-6, "
        "igraph as above), error against the same reference.  Ratios are "
        "peer / varkel, so above 1 means varkel is faster.  The memory bound is the bytes "
        "one iteration must touch (16 per row, 16 per entry, 8 per gathered score, 8 per "
        "slot for each of score, personalization, dangling_weight, out_weight_sum and "
        "new_score) over the STREAM add bandwidth above.\n")
    md.append("Graphs: graph-tool's collection (directed ones as they are, email-Enron and "
              "as-22july06 taken both ways; weights 1 except celegansneural, whose edge "
              "values are the weights; edges in graph-tool's order, grouped by source) and "
              "synthetic power-law digraphs (seed 1, about 8 edges per node, weights uniform "
              "in [0.5, 1.5), edges grouped by source as in a sorted edge list; the "
              "`-shuffled` graph has the same edges in random order, the worst case for "
              "varkel's matrix build, which walks the graph's linked edge lists).  "
              "Self-loops, repeated edges and isolated nodes are dropped for every library.\n")
    md.append("## Summary (ratios peer / varkel; per iteration for SciPy, end to end for the "
              "rest)\n")
    md.append(summary_table(records))
    md.append("")
    md.append(f"![end-to-end time of each peer relative to varkel's]({plot_name})\n")
    md.append("## Where users wait\n")
    md.append(waits_section(records, floor))
    if beside:
        md.append(both_builds_section(*beside))
    md.append("## Targets\n")
    md.append("The targets of the speed issue, each with its worst case over the graphs of "
              "this run (ratios in one process):\n")
    md.append(target_table(records, floor) + "\n")
    md.append("Earlier targets of the speed work:\n")
    md.append(targets(records, overhead, layer0) + "\n")
    md.append("Why the missed ones are missed, and what each speed change bought: "
              "[speed-log.md](speed-log.md).\n")
    md.append("## Per graph\n")
    for rec in records:
        diff = rec.get("max_abs_diff_networkx")
        md.append(f"### {rec['graph']} ({rec['kind']}; {rec['nodes']:,} nodes, "
                  f"{rec['edges']:,} edges, {rec['dangling']:,} dangling)\n")
        md.append(f"Steps of the power iteration to reach {TARGET:g}: {rec['k_star']}; "
                  f"memory bound {fmt_time(rec['bound'])} per iteration "
                  f"({rec['bytes_per_iter'] / 1e6:.3g} MB); largest absolute difference "
                  f"varkel − NetworkX: {f'{diff:.2g}' if diff is not None else '–'}.\n")
        md.append(detail_table(rec))
        md.append("")
    md.append("## Memory of one call (varkel)\n")
    md.append("Peak RSS growth during one call (high-water mark reset just before, free heap "
              "memory returned first), next to the buffers the call must allocate (the "
              "body's three input vectors; the kernel's rows, entries, out_weight_sum and two "
              "score vectors: 64 bytes per slot + 16 per edge) and the result dict with its "
              "floats.\n")
    md.append("| graph | peak growth | buffers | result dict | growth / (buffers + dict) |")
    md.append("|---|---:|---:|---:|---:|")
    for rec in records:
        mem = rec.get("memory")
        if not mem:
            continue
        total = mem["buffers"] + mem["result_dict"]
        share = f"{mem['peak_growth'] / total:.2f}" if mem["peak_growth"] is not None else "–"
        md.append(f"| {rec['graph']} | {fmt_bytes(mem['peak_growth'])} | "
                  f"{fmt_bytes(mem['buffers'])} | {fmt_bytes(mem['result_dict'])} | {share} |")
    md.append("")
    md.append("## Python layer per node\n")
    md.append("A call with max_iter=0 and all three dicts given (the kernel still builds its "
              "matrix, so edges cost too), per node, next to "
              "`{k: i[k]/si + p[k]/sp + d[k]/sd for k in names}` with the three "
              "`sum(d.values())`.\n")
    md.append("| graph | run_pagerank(max_iter=0) per node | comprehension per node | ratio |")
    md.append("|---|---:|---:|---:|")
    rows = [(r["graph"], r["layer"]) for r in records if "layer" in r]
    if layer0:
        rows.append((f"{layer0['nodes']:,} nodes, no edges", layer0))
    for g, la in rows:
        md.append(f"| {g} | {la['per_node'] * 1e9:.0f} ns | "
                  f"{la['comprehension_per_node'] * 1e9:.0f} ns | "
                  f"{la['per_node'] / la['comprehension_per_node']:.2f} |")
    md.append("")
    if overhead:
        md.append("## Call overhead on a three-node graph\n")
        md.append("| call | ns per call |")
        md.append("|---|---:|")
        for label, ns in overhead.items():
            md.append(f"| `{label}` | {ns:.0f} |")
        md.append("")
    if kbench:
        md.append("## Kernel alone (bench/kernel_bench.cpp)\n")
        md.append("compute_pagerank on records built in C++ (a power-law graph of the same "
                  "shape; another generator): matrix build, median time of one iteration "
                  "(split by the stamps of the score-vector allocations), minor page faults "
                  "per iteration.\n")
        md.append("| nodes | edges | edge order | build | per iteration | faults / iteration "
                  "| result hash |")
        md.append("|---:|---:|---|---:|---:|---:|---|")
        for r in kbench["results"]:
            md.append(f"| {int(r['nodes']):,} | {int(r['edges']):,} | {r['order']} | "
                      f"{r['build_ms']:.3g} ms | {r['iter_ms']:.3g} ms | "
                      f"{r['faults_per_iter']:.0f} | `{r['hash']}` |")
        md.append("")
    path.write_text("\n".join(md) + "\n")


def write_varkel_only_report(path, records, machine, floor, command, elapsed, beside=None):
    md = ["# PageRank benchmarks: varkel alone\n",
          f"Command: `{command}` — {time.strftime('%Y-%m-%d %H:%M %Z')}, "
          f"{elapsed / 60:.1f} min.  The measurements that need neither NumPy nor the peers, "
          "on graphs saved by the default build's run (`--export-graphs`).\n",
          "## Machine\n"]
    for k, v in machine.items():
        md.append(f"- {k.replace('_', ' ')}: {fmt_bytes(v) if k == 'l3_bytes' else v}")
    md += ["", "## Where users wait\n", waits_section(records, floor)]
    if beside:
        md.append(both_builds_section(*beside))
    md += ["## Targets\n", target_table(records, floor), ""]
    path.write_text("\n".join(md) + "\n")


def read_results(path):
    """A saved run's JSON, or None where there is none (or it does not read)."""
    try:
        return json.loads(Path(path).read_text())
    except (OSError, ValueError):
        return None


# --- main -----------------------------------------------------------------------------

FT_NAME = "latest-ft"                 # a varkel-only run on the free-threaded build
VARKEL_ONLY_NAME = "latest-varkel-only"  # one on the default build


def free_threaded():
    import sysconfig

    return bool(sysconfig.get_config_var("Py_GIL_DISABLED"))


def parse_args(argv):
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--quick", action="store_true",
                   help="small smoke run: four small graphs, three runs each")
    p.add_argument("--runs", type=int, help="timed runs per measurement (default 5, quick 3)")
    p.add_argument("--graphs", help="comma-separated graph names (default: all; "
                   "powerlaw-<N> for a synthetic graph of N edges, e.g. powerlaw-2e6)")
    p.add_argument("--libs", help=f"comma-separated libraries (default: {','.join(LIBRARIES)})")
    p.add_argument("--nx-max-edges", type=float, default=1.2e7,
                   help="skip NetworkX above this many edges (default 1.2e7)")
    p.add_argument("--out", type=Path, help="output directory")
    p.add_argument("--stream-mib", type=int,
                   help="array size of the bandwidth measurement (default: 4 × L3)")
    p.add_argument("--no-plot", action="store_true",
                   help="write no pictures, and (in a full run) skip the convergence data")
    p.add_argument("--no-kernel-bench", action="store_true",
                   help="skip the C++ microbenchmark of the kernel")
    p.add_argument("--no-cli", action="store_true",
                   help="skip the command-line ranker's timing")
    p.add_argument("--scratch", type=Path,
                   help="where the edge lists for the command-line ranker are written "
                        "(default: a temporary directory)")
    p.add_argument("--varkel-only", action="store_true",
                   help="only what needs neither NumPy nor the peers (the fixed cost of a "
                        "call, graph building, the command-line ranker), on graphs saved by "
                        "--export-graphs; the default where NumPy is missing")
    p.add_argument("--graph-dir", type=Path,
                   help="the saved graphs of a varkel-only run (default: bench-graphs in "
                        "the build tree)")
    p.add_argument("--export-graphs", type=Path, metavar="DIR",
                   help="save the selected graphs into DIR for a varkel-only run, and stop")
    args = p.parse_args(argv)
    args.runs = args.runs or (3 if args.quick else 5)
    if args.runs < 1:
        p.error("--runs must be at least 1")
    args.graphs = args.graphs.split(",") if args.graphs else (
        QUICK_GRAPHS if args.quick else FULL_GRAPHS)
    args.libs = args.libs.split(",") if args.libs else list(LIBRARIES)
    for key in args.libs:
        if key not in LIBRARIES:
            p.error(f"unknown library {key!r}; known: {', '.join(LIBRARIES)}")
    if "varkel" not in args.libs:
        p.error("the varkel library is what the ratios are taken against")
    if np is None:
        if args.export_graphs:
            p.error("--export-graphs needs NumPy (and graph-tool for the collection graphs)")
        if not args.varkel_only:
            log("NumPy is missing: only the varkel-only measurements run (--varkel-only)")
            args.varkel_only = True
    return args


def main(argv=None):
    argv = sys.argv[1:] if argv is None else argv
    args = parse_args(argv)
    if args.export_graphs:
        return export_graphs(args)

    import tempfile

    # Imported first, so that the machine's description tells whether the
    # GIL is on for the calls (importing varkel.pagerank switches it on, on
    # the free-threaded build, unless PYTHON_GIL=0).
    import varkel.pagerank  # noqa: F401

    if args.graph_dir is None:
        args.graph_dir = build_dir() / "bench-graphs"
    out = args.out or (build_dir() / "bench-quick" if args.quick else HERE / "results")
    out.mkdir(parents=True, exist_ok=True)
    # make bench-ft puts its own options before BENCH_ARGS.
    made = argv[:1] == ["--varkel-only"] and argv[1:2] == ["--graph-dir"] and \
        argv[3:4] == ["--out"]
    user = argv[5:] if made else argv
    command = ("make bench-ft" if made else "make bench") + (
        f" BENCH_ARGS={shlex.quote(' '.join(user))}" if user else "")
    with tempfile.TemporaryDirectory(prefix="varkel-bench-", dir=args.scratch) as scratch:
        args.scratch = Path(scratch)
        if args.varkel_only:
            return run_varkel_only(args, out, command)
        return run_all(args, out, command)


def bench_graphs(args, bench, done=None):
    """bench(name) for every selected graph that fits in memory."""
    available = available_bytes()
    records = []
    for name in args.graphs:
        if not graph_fits(name, available):
            log(f"== {name}: skipped, needs more memory than is available")
            continue
        rec = bench(name)
        rec["runs"] = args.runs
        records.append(rec)
        if done is not None:
            done(rec)
    return records


def run_varkel_only(args, out, command):
    started = time.perf_counter()
    machine = machine_description(peers_too=False)
    log("machine:", machine["cpu"], f"{machine['usable_cpus']} cpus;", machine["python"])
    records = bench_graphs(args, lambda name: bench_graph_varkel_only(name, args))
    floor = None if args.no_cli else waits.cli_floor(args.scratch, args.runs, peers=False)
    elapsed = time.perf_counter() - started
    stem = FT_NAME if free_threaded() else VARKEL_ONLY_NAME
    data = {"command": command, "machine": machine, "graphs": records, "cli_floor": floor}
    (out / f"{stem}.json").write_text(json.dumps(data, indent=1) + "\n")
    default = read_results(out / "latest.json")
    beside = (default, data) if default and free_threaded() else None
    write_varkel_only_report(out / f"{stem}.md", records, machine, floor, command, elapsed,
                             beside)
    print(waits_section(records, floor))
    if beside:
        print(both_builds_section(*beside))
    print(target_table(records, floor))
    print(f"\nwrote {out / (stem + '.md')}")
    return 0


def run_all(args, out, command):
    started = time.perf_counter()
    machine = machine_description()
    log("machine:", machine["cpu"], f"{machine['usable_cpus']} cpus")
    bandwidth = stream_bandwidth(args.quick, args.stream_mib)
    log("bandwidth GB/s:", {k: round(v, 1) for k, v in bandwidth.items()})

    records = bench_graphs(args, lambda name: bench_graph(name, args, bandwidth),
                           lambda rec: print(summary_table([rec]).splitlines()[-1], flush=True))

    log("== call overhead, Python layer, the CLI's start-up")
    overhead = call_overhead(args.runs, 0.02 if args.quick else 0.2)
    layer0 = layer_without_edges(10_000 if args.quick else 1_000_000, args.runs)
    floor = None if args.no_cli else waits.cli_floor(args.scratch, args.runs, peers=True)
    kbench = None
    if not args.no_kernel_bench:
        log("== kernel_bench")
        kbench = kernel_bench([(1e5, "sorted")] if args.quick else
                              [(1e6, "sorted"), (1e7, "sorted"), (1e7, "shuffled")], args.runs)

    elapsed = time.perf_counter() - started
    data = {"command": command, "machine": machine, "bandwidth": bandwidth, "graphs": records,
            "call_overhead_ns": overhead, "layer_without_edges": layer0,
            "kernel_bench": kbench, "cli_floor": floor}
    ft = read_results(out / f"{FT_NAME}.json")
    beside = (data, ft) if ft else None
    # The results are saved before anything is drawn: a picture that fails
    # can be drawn again from them (bench/plots.py).
    write_report(out / "latest.md", records, machine, bandwidth, overhead, layer0, kbench,
                 command, "headline.png", elapsed, floor, beside)
    (out / "latest.json").write_text(json.dumps(data, indent=1, default=float) + "\n")

    print()
    print(summary_table(records))
    print()
    print(waits_section(records, floor))
    print(target_table(records, floor))
    print()
    print(targets(records, overhead, layer0))
    print(f"\nwrote {out / 'latest.md'}")
    if not args.no_plot:
        import plots

        if not args.quick and args.graphs == FULL_GRAPHS:
            import convergence

            log("== convergence")
            convergence.main(["--out", str(out / convergence.FILENAME)])
        for path in plots.render(out / "latest.json", out):
            print(f"wrote {path}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
