"""The ranker's command line: the argparse parser, the option types and
their messages, and the defaults it takes from run_pagerank."""

import argparse
import difflib
import math
import sys

import varkel
from varkel.cli.messages import InputError
from varkel.cli.output import WRITERS
from varkel.cli.ranking import DEFAULT_L1_BOUND, _default_tol, _kernel_default
from varkel.cli.reading import DUPLICATES, INPUT_FORMATS


class _KernelDefault:
    """An option's default that is run_pagerank's own, looked up when it is
    needed: when the help is shown, or once a command line without the
    option is parsed.  Building the parser loads no compiled module
    (argparse expands every help text as its option is added, and that
    shows this placeholder)."""

    def __init__(self, name):
        self.name = name

    def __str__(self):
        return "that of run_pagerank"


def _resolved(value):
    """``value``, or run_pagerank's default for a _KernelDefault; that stays
    when the compiled modules cannot be loaded (the ranking says so when it
    loads them)."""
    if isinstance(value, _KernelDefault):
        try:
            return _kernel_default(value.name)
        except InputError:
            pass
    return value


def _bounded_float(low, high, what):
    def parse(text):
        try:
            value = float(text)
        except ValueError:
            raise argparse.ArgumentTypeError("expected a number, got %r" % text) from None
        if not (math.isfinite(value) and low <= value <= high):
            raise argparse.ArgumentTypeError("%s, got %r" % (what, text))
        return value
    return parse


def _bounded_int(low, high, what):
    def parse(text):
        try:
            value = int(text)
        except ValueError:
            raise argparse.ArgumentTypeError("expected an integer, got %r" % text) from None
        if not low <= value <= high:
            raise argparse.ArgumentTypeError("%s, got %r" % (what, text))
        return value
    return parse


class _Parser(argparse.ArgumentParser):
    """argparse's parser, with a suggestion for a mistyped option
    ("--alhpa": maybe you meant '--alpha'?), and run_pagerank's defaults
    looked up for the parsed arguments and the help.  suggest_on_error
    covers the choices (the command, --format); unknown options are handled
    here."""

    def __init__(self, *args, **kwargs):
        kwargs.setdefault("suggest_on_error", True)
        super().__init__(*args, **kwargs)

    def _long_options(self):
        options = set()
        for action in self._actions:
            options.update(option for option in action.option_strings if option.startswith("--"))
            if isinstance(action, argparse._SubParsersAction):
                for sub in action.choices.values():
                    options.update(sub._long_options())
        return sorted(options)

    def parse_args(self, args=None, namespace=None):
        args, extras = self.parse_known_args(args, namespace)
        if extras:
            message = "unrecognized arguments: %s" % " ".join(extras)
            known = self._long_options()
            for extra in extras:
                if extra.startswith("--"):
                    close = difflib.get_close_matches(extra.split("=", 1)[0], known, 1)
                    if close:
                        message += "; maybe you meant %r?" % close[0]
                        break
            self.error(message)
        for name, value in list(vars(args).items()):
            setattr(args, name, _resolved(value))
        return args

    def format_help(self):
        for action in self._actions:
            action.default = _resolved(action.default)
        return super().format_help()


def build_parser(prog="varkel"):
    """The parser of the command line: ``rank EDGES [options]``."""
    parser = _Parser(
        prog=prog,
        description="Rank the nodes of a weighted directed graph with PageRank.")
    parser.add_argument("--version", action="version", version="varkel " + varkel.__version__)
    commands = parser.add_subparsers(dest="command", metavar="COMMAND", required=True)
    rank = commands.add_parser(
        "rank", help="rank the nodes of an edge list",
        description="Read an edge list, rank its nodes with PageRank and print the top "
                    "of the ranking, by falling score with ties by node name.",
        epilog="Input files: one item per line, fields separated by tabs, commas (quoted "
               "as in CSV) or blanks (the first data line decides: a tab, else a comma); "
               "'#' at the start of a line or after a blank starts a comment; an optional "
               "header line; '-' reads standard input; gzip data (or a name ending in "
               ".gz) is read through gzip.  Exit status: 0 on success, 1 for unreadable or "
               "malformed input, 2 for a bad command line.")
    rank.add_argument("edges", metavar="EDGES",
                      help="edge list: 'source target' (weight 1) or 'source target weight' "
                           "per line")
    rank.add_argument("--int-nodes", action="store_true",
                      help="node names are integers (default: strings)")
    rank.add_argument("--alpha", type=_bounded_float(0.0, 1.0, "expected 0 <= alpha <= 1"),
                      default=_KernelDefault("alpha"),
                      help="damping factor (default: %(default)s)")
    rank.add_argument("--max-iter", type=_bounded_int(0, 2**31 - 1,
                                                      "expected 0 <= max-iter < 2**31"),
                      default=_KernelDefault("max_iter"), metavar="N",
                      help="iteration limit (default: %(default)s)")
    rank.add_argument("--tol", type=_bounded_float(0.0, math.inf, "expected tol >= 0"),
                      default=_default_tol,
                      help="tolerance per node: the iteration stops once the L1 change "
                           "of the scores is below nodes x tol (default: %g / nodes, so "
                           "that the L1 change at the stop is below %g whatever the size "
                           "of the graph)" % (DEFAULT_L1_BOUND, DEFAULT_L1_BOUND))
    rank.add_argument("--threads", type=_bounded_int(1, 1024, "expected 1 <= threads <= 1024"),
                      default=None, metavar="N",
                      help="threads that share each iteration; the scores are the same to "
                           "the bit on any number (default: every core the process may use)")
    rank.add_argument("--personalization", metavar="FILE",
                      help="teleport weights, 'node weight' per line (default: uniform)")
    rank.add_argument("--dangling", metavar="FILE",
                      help="where the score of nodes without out-weight goes, 'node weight' "
                           "per line (default: the personalization)")
    rank.add_argument("--init", metavar="FILE",
                      help="start scores, 'node weight' per line (default: uniform)")
    rank.add_argument("--top", type=_bounded_int(0, sys.maxsize, "expected K >= 0"),
                      default=10, metavar="K",
                      help="print the K best nodes, 0 for all (default: %(default)s)")
    rank.add_argument("--format", choices=sorted(WRITERS), default=None,
                      help="output format (default: by the --output file's suffix, .csv, "
                           ".tsv or .json, else table)")
    rank.add_argument("-o", "--output", metavar="FILE",
                      help="write the ranking to FILE instead of standard output")
    rank.add_argument("--undirected", action="store_true",
                      help="the edge list is undirected: each edge counts both ways (a "
                           "self-loop once), as NetworkX ranks an undirected graph")
    rank.add_argument("--input-format", choices=INPUT_FORMATS, default="auto",
                      help="the format of EDGES (default: auto, by the file's suffix: .graphml, "
                           ".gml, .net or .pajek, also under .gz; else an edge list); GraphML, "
                           "GML and Pajek are read through NetworkX")
    rank.add_argument("--weight-key", default=None, metavar="KEY",
                      help="the edge attribute that holds the weight, in GraphML, GML and Pajek "
                           "files and in an edge list's dict column ({'weight': 4}, as "
                           "nx.write_edgelist writes it); a key that no edge has is an error "
                           "(default: weight, 1 where an edge has none)")
    rank.add_argument("--header", action=argparse.BooleanOptionalAction, default=None,
                      help="the first data line of each input file is (or is not) a header "
                           "(default: decided from the line, e.g. 'source target weight')")
    inputs = rank.add_argument_group(
        "edge list input", "How EDGES is read when it is an edge list (docs/data-files.md "
        "says what a data file may hold).")
    for which, default in (("source", "1"), ("target", "2"),
                           ("weight", "3 when the lines have 3 fields; with --source-col or "
                                      "--target-col, none: every edge weighs 1")):
        inputs.add_argument("--%s-col" % which, metavar="COL",
                            help="the %s column, by its header name or 1-based number "
                                 "(default: %s)" % (which, default))
    inputs.add_argument("--sep", metavar="CHAR",
                        help="the field separator: one character (';', '|', ','), 'tab', or "
                             "'space' for runs of blanks (default: the first data line "
                             "decides: a tab, else a comma, else runs of blanks)")
    inputs.add_argument("--encoding", default="utf-8",
                        help="the text encoding of the input files (default: %(default)s)")
    inputs.add_argument("--duplicates", choices=DUPLICATES, default="last",
                        help="a line that repeats an earlier source and target: last keeps "
                             "the weight listed last, sum adds the weights up in line order, "
                             "error refuses the file (default: %(default)s)")
    inputs.add_argument("--directed", action="store_true",
                        help="the edge list is directed: no note when it looks undirected")
    rank.add_argument("--scheduler", metavar="ADDRESS", help="rank on the Dask cluster of this "
                      "scheduler (varkel.dask); its workers read EDGES, a file or a glob")
    rank.add_argument("--workers", type=_bounded_int(1, 4096, "expected N >= 1"), metavar="N",
                      help="rank on a local Dask cluster of N worker processes (varkel.dask)")
    rank.add_argument("-q", "--quiet", action="store_true",
                      help="no summary line (nodes, edges, residual, times) and no status "
                           "lines on standard error; warnings and errors still show")
    return parser
