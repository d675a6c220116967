"""Command-line ranker: ``python -m varkel rank EDGES [options]``."""

from varkel.cli.reading import main

__all__ = ["main"]
