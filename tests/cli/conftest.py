"""Runs ``python -m varkel`` as a user would: a subprocess, files on disk."""

import os
import re
import subprocess
import sys

import pytest

import varkel

# The subprocess imports the same package as the tests do, whatever the
# working directory it runs in.
PACKAGE_PARENT = os.path.dirname(os.path.dirname(os.path.abspath(varkel.__file__)))

# The line a ranking closes with on standard error (nodes, edges, residual,
# times); tests/cli/test_cli_summary.py checks it.
SUMMARY = re.compile(r"varkel: [\d,]+ nodes?, [\d,]+ edges?; residual .*\n\Z")


def split_summary(stderr):
    """(stderr without the closing line, the closing line or None)."""
    match = SUMMARY.search(stderr)
    if match is None or not (match.start() == 0 or stderr[match.start() - 1] == "\n"):
        return stderr, None
    return stderr[:match.start()], match.group()


class Cli:
    def __init__(self, tmp_path):
        self.dir = tmp_path

    def file(self, name, content):
        """Writes ``content`` (str, or bytes as they are) to a file in the
        test's directory and returns its name relative to it."""
        path = self.dir / name
        if isinstance(content, str):
            content = content.encode("utf-8")
        path.write_bytes(content)
        return name

    def env(self, extra=None):
        path = os.pathsep.join(filter(None, [PACKAGE_PARENT, os.environ.get("PYTHONPATH")]))
        return {**os.environ, "PYTHONPATH": path, **(extra or {})}

    def command(self, *args):
        return [sys.executable, "-m", "varkel", *map(str, args)]

    def __call__(self, *args, input=None, env=None):
        """Runs the CLI in the test's directory; returns the completed process
        with str stdout and stderr, the closing line of a ranking taken out
        of stderr into ``summary`` (None without one)."""
        if isinstance(input, str):
            input = input.encode("utf-8")
        proc = subprocess.run(
            self.command(*args),
            cwd=self.dir, input=input if input is not None else b"",
            capture_output=True, timeout=120,
            env=self.env(env))
        proc.stdout = proc.stdout.decode("utf-8")
        proc.stderr, proc.summary = split_summary(proc.stderr.decode("utf-8"))
        return proc


@pytest.fixture
def cli(tmp_path):
    return Cli(tmp_path)
