"""``python -m varkel``: the command-line ranker."""

import sys

from varkel.cli import main

if __name__ == "__main__":
    sys.exit(main(prog="python -m varkel"))
