"""Runs pytest against the sanitizer build of the extension modules.

    python3 tests/hardening/asan_pytest.py BUILD_DIR [PYTEST_ARGS...]

BUILD_DIR is a build made with -DVARKEL_SANITIZE=ON (AddressSanitizer and
UndefinedBehaviorSanitizer in both modules and the kernel).  The interpreter
itself is not instrumented, so the sanitizer runtimes are preloaded, and
PYTHONMALLOC=malloc sends every Python object through the sanitizer's
allocator, where leaks, overflows and uses after free are seen.

Leaks are checked twice:
- in this pytest process, once the tests have run and while the interpreter
  still lives (support/lsan_check.c), so that the interpreter's and the
  libraries' one-time allocations are still reachable and only memory that
  nothing points to is reported; the process then leaves with os._exit,
  skipping the sanitizer's own check at exit;
- in every Python subprocess that the tests start, by the sanitizer at
  exit, with lsan.supp for what the interpreter leaves behind there.

Every AddressSanitizer and LeakSanitizer report of a Python process, this
one or a subprocess, goes to a file under BUILD_DIR/sanitizer-logs; the
files are printed at the end, and any report fails the run.
UndefinedBehaviorSanitizer writes to standard error and ends the process.
"""

import glob
import os
import shutil
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
CHILD_FLAG = "--sanitized-child"
UBSAN_EXIT = 66


def compiler_file(name):
    cxx = os.environ.get("CXX", "g++")
    path = subprocess.run([cxx, f"-print-file-name={name}"], check=True,
                          capture_output=True, text=True).stdout.strip()
    if not os.path.isabs(path):
        sys.exit(f"asan_pytest: {cxx} does not know where {name} is")
    return path


def build_leak_check(build_dir):
    import sysconfig
    source = os.path.join(ROOT, "tests", "support", "lsan_check.c")
    target = os.path.join(build_dir, "lsan_check.so")
    if not os.path.exists(target) or os.path.getmtime(target) < os.path.getmtime(source):
        cc = os.environ.get("CC", "gcc")
        subprocess.run([cc, "-std=c11", "-O2", "-Wall", "-Wextra", "-Werror", "-shared",
                        "-fPIC", "-I", sysconfig.get_paths()["include"], "-o", target,
                        source], check=True)
    return target


def launch(argv):
    if not argv:
        sys.exit(__doc__)
    build_dir = os.path.abspath(argv[0])
    package = os.path.join(build_dir, "python")
    if not os.path.isdir(os.path.join(package, "varkel")):
        sys.exit(f"asan_pytest: no varkel package under {package}")
    preload = [compiler_file("libasan.so"), compiler_file("libubsan.so")]
    logs = os.path.join(build_dir, "sanitizer-logs")
    shutil.rmtree(logs, ignore_errors=True)
    os.makedirs(logs)
    log_path = os.path.join(logs, "report")
    env = dict(os.environ)
    env.update({
        "PYTHONMALLOC": "malloc",
        "LD_PRELOAD": " ".join(preload + env.get("LD_PRELOAD", "").split()),
        # allocator_may_return_null: a request the allocator cannot meet
        # returns null, as from the C library, instead of ending the process.
        "ASAN_OPTIONS": ":".join([
            "detect_leaks=1", "allocator_may_return_null=1",
            "detect_stack_use_after_return=1", f"log_path={log_path}", "log_exe_name=1",
            env.get("ASAN_OPTIONS", "")]).rstrip(":"),
        "LSAN_OPTIONS": ":".join([
            f"suppressions={os.path.join(HERE, 'lsan.supp')}", "print_suppressions=0",
            f"log_path={log_path}", "log_exe_name=1"]),
        "UBSAN_OPTIONS": f"print_stacktrace=1:halt_on_error=1:exitcode={UBSAN_EXIT}",
        "PYTHONPATH": os.pathsep.join(filter(None, [package, env.get("PYTHONPATH")])),
        "VARKEL_LEAK_CHECK": build_leak_check(build_dir),
    })
    args = argv[1:] or [os.path.join(ROOT, "tests")]
    # UndefinedBehaviorSanitizer ends the process right after its report and
    # writes it to standard error whatever log_path says: with pytest's
    # default capture of the file descriptors it would go down with the
    # process.  Capture at the level of sys.stdout/stderr instead, so that
    # native writes reach the terminal (the capfd fixture still works).
    if not any(a == "-s" or a.startswith("--capture") for a in args):
        args.insert(0, "--capture=sys")
    status = subprocess.run([sys.executable, __file__, CHILD_FLAG, *args], env=env).returncode
    # Files are named report.EXE.PID.  Tools that a test runs (a compiler,
    # say) inherit the preloaded runtime and report what they leave behind
    # at exit; our code only ever runs in Python processes.
    reports = []
    for report in sorted(glob.glob(log_path + ".*")):
        exe = os.path.basename(report).split(".", 1)[1].rsplit(".", 1)[0]
        if not exe.startswith("python"):
            print(f"asan_pytest: ignoring the report of {exe}, not a Python process",
                  file=sys.stderr)
            continue
        reports.append(report)
        print(f"\n--- {report}", file=sys.stderr)
        with open(report, errors="replace") as f:
            sys.stderr.write(f.read())
    if reports:
        print(f"asan_pytest: {len(reports)} sanitizer report(s), above", file=sys.stderr)
    if status == UBSAN_EXIT:
        print("asan_pytest: UndefinedBehaviorSanitizer ended pytest (report above)",
              file=sys.stderr)
    elif status < 0:
        print(f"asan_pytest: pytest died by signal {-status}", file=sys.stderr)
    sys.exit(1 if reports or status else 0)


def run_child(args):
    import ctypes
    import gc

    import pytest

    check = ctypes.PyDLL(os.environ["VARKEL_LEAK_CHECK"]).varkel_leak_check
    # With capture at the sys level, native writes to standard output (the
    # kernel's "[Err] " lines in tests that do not capture them) would flood
    # the log: they go to /dev/null, and pytest writes to its own handle on
    # the real standard output.
    if "--capture=sys" in args:
        terminal = os.fdopen(os.dup(1), "w", buffering=1, encoding="utf-8", errors="replace")
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, 1)
        os.close(devnull)
        sys.stdout = terminal
    status = pytest.main(args)
    gc.collect()
    sys.stdout.flush()
    sys.stderr.flush()
    leaked = check()
    print("asan_pytest: leaks found in the pytest process" if leaked
          else "asan_pytest: no leaks in the pytest process", file=sys.stderr)
    sys.stdout.flush()
    sys.stderr.flush()
    os._exit(int(status) or (1 if leaked else 0))


if __name__ == "__main__":
    if sys.argv[1:2] == [CHILD_FLAG]:
        run_child(sys.argv[2:])
    else:
        launch(sys.argv[1:])
