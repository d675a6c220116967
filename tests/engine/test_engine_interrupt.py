"""A ranking runs without the GIL and can be stopped: Ctrl-C ends a long
run with KeyboardInterrupt, its threads joined, and the engine ranks again
afterwards; on the free-threaded build importing the engine leaves free
threading on."""

import os
import subprocess
import sys
import textwrap

import pytest

from support.builds import FREE_THREADED

# A run that would take hours (tol < 0 never converges) is stopped by a
# SIGINT sent from a timer thread half a second in.
INTERRUPTED_RUN = textwrap.dedent("""
    import os, signal, sys, threading, time
    from varkel import PageRank
    from varkel.di_graph import DiGraph

    def tasks():
        return len(os.listdir("/proc/self/task"))

    g = DiGraph()
    g.add_edges_from((i, (i * 7919 + 1) % 50000, 1.0) for i in range(200000))
    engine = PageRank(g)
    expected = engine.run(threads=4)
    before = tasks()
    timer = threading.Timer(0.5, os.kill, (os.getpid(), signal.SIGINT))
    timer.start()
    start = time.monotonic()
    try:
        engine.run(max_iter=10**9, tol=-1.0, threads={threads})
    except KeyboardInterrupt:
        stopped = time.monotonic() - start
    else:
        sys.exit("the run was not interrupted")
    timer.join()
    assert tasks() == before, (tasks(), before)
    again = engine.run(threads=4)
    assert list(again.items()) == list(expected.items())
    print(f"stopped after {{stopped:.3f}} s")
""")


@pytest.mark.parametrize("threads", [1, 4])
def test_ctrl_c_stops_a_long_run(threads):
    proc = subprocess.run([sys.executable, "-c", INTERRUPTED_RUN.format(threads=threads)],
                          capture_output=True, text=True, timeout=300)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    assert proc.stdout.startswith("stopped after")


@pytest.mark.skipif(not FREE_THREADED, reason="the default build always has the GIL")
def test_importing_the_engine_keeps_free_threading():
    env = {k: v for k, v in os.environ.items() if k != "PYTHON_GIL"}
    code = ("import sys, varkel\n"
            "from varkel import PageRank\n"
            "from varkel.di_graph import DiGraph\n"
            "PageRank(DiGraph([(0, 1, 1.0)])).run(threads=2)\n"
            "print(sys._is_gil_enabled())\n")
    proc = subprocess.run([sys.executable, "-W", "error", "-c", code], env=env,
                          capture_output=True, text=True, timeout=60)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout == "False\n"


def test_other_threads_run_during_a_ranking():
    """The GIL is released while the rows are summed: a Python thread
    counts on while one long ranking runs (with the GIL held throughout,
    it could count only at the few switches around the call)."""
    code = textwrap.dedent("""
        import threading
        from varkel import PageRank
        from varkel.di_graph import DiGraph
        g = DiGraph()
        g.add_edges_from((i, (i * 31 + 7) % 20000, 1.0) for i in range(100000))
        engine = PageRank(g)
        done = threading.Event()
        ticks = 0
        def count():
            global ticks
            while not done.is_set():
                ticks += 1
        t = threading.Thread(target=count)
        t.start()
        before = ticks
        engine.run(max_iter=300, tol=-1.0, threads=1)
        during = ticks - before
        done.set()
        t.join()
        print(during)
    """)
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                          timeout=300)
    assert proc.returncode == 0, proc.stderr
    assert int(proc.stdout) > 1000
