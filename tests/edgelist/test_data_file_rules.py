"""What a data file may hold, read the same by both readers: one table of
files run against the native reader (varkel._edgelist, with the Python
reader for the first line and for what it leaves) and against the Python
reader alone.  Each file is the graph of these edges, or the error that
names its line.

The rules (docs/data-files.md): fields are separated by runs of blanks,
which are the space and the tab only, or by the separator, blanks around a
field dropped; an empty field is an error; numbers are in the plain C forms
(an optional sign, the digits 0-9, one '.', an exponent; for weights also
inf and nan, refused as not finite)."""

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from varkel.cli import build_parser, reading, sources
from varkel.cli.messages import InputError
from varkel.di_graph import DiGraph

# (name, file, options, the edges or the error)
RULES = [
    # Blanks are the space and the tab: any other white space is in a name.
    ("NBSP in a name", "p q\na\u00a0b c\n", [], [("p", "q"), ("a\u00a0b", "c")]),
    ("VT in a name", "p q\na\x0bb c\n", [], [("p", "q"), ("a\x0bb", "c")]),
    ("FF in a name", "p q\na\x0cb c\n", [], [("p", "q"), ("a\x0cb", "c")]),
    ("FS in a name", "p q\na\x1cb c\n", [], [("p", "q"), ("a\x1cb", "c")]),
    ("ideographic space in a name", "p q\na\u3000b c\n", [], [("p", "q"), ("a\u3000b", "c")]),
    ("runs of spaces and tabs", "p q\n  a \t b\t \n", [], [("p", "q"), ("a", "b")]),
    ("blanks around tab fields", "p\tq\t1\n a b \t c\t 2 \n", [],
     [("p", "q", 1.0), ("a b", "c", 2.0)]),
    # An empty field is an error that names its line.
    ("empty tab field", "p\tq\t1\na\t\tb\t1\n", [], "g.txt:2: field 2 is empty: 'a\\t\\tb\\t1'"),
    ("trailing tab", "p\tq\na\tb\t\n", [], "g.txt:2: field 3 is empty: 'a\\tb'"),
    ("blank tab field", "p\tq\t1\na\t \tb\n", [], "g.txt:2: field 2 is empty: 'a\\t \\tb'"),
    ("empty comma field", "p,q,1\na,,1\n", [], "g.txt:2: field 2 is empty: 'a,,1'"),
    ("empty field of --sep", "p;q;1\na;b;\n", ["--sep", ";"], "g.txt:2: field 3 is empty: 'a;b;'"),
    ("empty first line field", "a\t\tb\n", [], "g.txt:1: field 2 is empty: 'a\\t\\tb'"),
    # Weights: the plain C forms.
    ("plain weights", "p q 1\na b +.5e-3\nb c 5.\nc a -0\nd e 1E2\n", [],
     [("p", "q", 1.0), ("a", "b", 0.0005), ("b", "c", 5.0), ("c", "a", -0.0), ("d", "e", 100.0)]),
    ("underscore in a weight", "p q 1\na b 1_000\n", [],
     "g.txt:2: unreadable weight '1_000': expected a number (sign, digits 0-9, '.', exponent)"),
    ("Arabic-Indic weight", "p q 1\na b \u0661\u0662\n", [],
     "g.txt:2: unreadable weight '\u0661\u0662': expected a number (sign, digits 0-9, '.', "
     "exponent)"),
    ("full-width weight", "p q 1\na b \uff11\n", [],
     "g.txt:2: unreadable weight '\uff11': expected a number (sign, digits 0-9, '.', exponent)"),
    ("hexadecimal weight", "p q 1\na b 0x10\n", [],
     "g.txt:2: unreadable weight '0x10': expected a number (sign, digits 0-9, '.', exponent)"),
    ("decimal comma", "p q 1\na b 0,5\n", [],
     "g.txt:2: unreadable weight '0,5': expected a number with a decimal point"),
    ("inf weight", "p q 1\na b inf\n", [], "g.txt:2: weight 'inf' is not a finite number"),
    ("-Infinity weight", "p q 1\na b -Infinity\n", [],
     "g.txt:2: weight '-Infinity' is not a finite number"),
    ("nan weight", "p q 1\na b NaN\n", [], "g.txt:2: weight 'NaN' is not a finite number"),
    ("overflowing weight", "p q 1\na b 1e309\n", [],
     "g.txt:2: weight '1e309' is not a finite number"),
    ("subnormal weight", "p q 1\na b 5e-324\n", [], [("p", "q", 1.0), ("a", "b", 5e-324)]),
    # --int-nodes names: an optional sign and the digits 0-9, of any size.
    ("int names", "1 2\n+7 -0\n007 7\n", ["--int-nodes"], [(1, 2), (7, 0), (7, 7)]),
    ("int names beyond int64", "1 2\n9223372036854775808 -9223372036854775809\n",
     ["--int-nodes"], [(1, 2), (2**63, -2**63 - 1)]),
    ("underscore in an int name", "1 2\n1_000 2\n", ["--int-nodes"],
     "g.txt:2: expected an integer node name (--int-nodes: an optional sign and the digits "
     "0-9), found '1_000'"),
    ("Arabic-Indic int name", "1 2\n\u0661 2\n", ["--int-nodes"],
     "g.txt:2: expected an integer node name (--int-nodes: an optional sign and the digits "
     "0-9), found '\u0661'"),
    ("int name with a point", "1 2\n2.0 1\n", ["--int-nodes"],
     "g.txt:2: expected an integer node name (--int-nodes: an optional sign and the digits "
     "0-9), found '2.0'"),
    ("int name with a blank inside", "1\t2\n3 4\t1\n", ["--int-nodes"],
     "g.txt:2: expected an integer node name (--int-nodes: an optional sign and the digits "
     "0-9), found '3 4'"),
]


class Reader:
    """Reads a file through the ranker's edge list reader."""

    native = True

    @pytest.fixture(autouse=True)
    def setup(self, tmp_path, monkeypatch):
        # Small blocks: every line after the first goes to the native reader.
        monkeypatch.setattr(sources, "BLOCK_BYTES", 8)
        if not self.native:
            monkeypatch.setattr(reading, "_read_rows", None)
        elif reading._read_rows is None:
            pytest.fail("the native reader is not built")
        self.dir = tmp_path

    def read(self, content, options):
        path = self.dir / "g.txt"
        path.write_bytes(content.encode("utf-8"))
        args = build_parser().parse_args(["rank", "g.txt", *options])
        graph = DiGraph()
        cwd = self.dir
        with pytest.MonkeyPatch.context() as patch:
            patch.chdir(cwd)
            reading._read_graph("g.txt", graph, args, None, None)
        return graph.edges

    @pytest.mark.parametrize("content, options, expected", [case[1:] for case in RULES],
                             ids=[case[0] for case in RULES])
    def test_rule(self, content, options, expected):
        if isinstance(expected, str):
            with pytest.raises(InputError) as caught:
                self.read(content, options)
            assert str(caught.value) == expected
            return
        edges = self.read(content, options)
        weighted = [edge if len(edge) == 3 else edge + (1.0,) for edge in expected]
        assert [(u, v, float.hex(w)) for u, v, w in edges] == \
            [(u, v, float.hex(w)) for u, v, w in weighted]
        assert [type(u) for u, _, _ in edges] == [type(u) for u, _, _ in weighted]


class TestNativeReader(Reader):
    native = True


class TestPythonReader(Reader):
    native = False


# --- any file: both readers give the same graph, or the same error ------------------

PIECES = ["a", "b", "1", "-2", "007", " ", "\t", ",", ";", "#", "{", "}", "'", '"', "\n", "\r",
          "\u00a0", "\x0b", "\u00e9", "1e5", "inf", "1_0", "{'weight': 2}", "{'w': 1}", "x:y"]
OPTIONS = [[], ["--int-nodes"], ["--undirected"], ["--sep", ";"], ["--weight-col", "3"],
           ["--source-col", "2", "--target-col", "1"], ["--duplicates", "sum"],
           ["--duplicates", "error"], ["--header"], ["--no-header"], ["--weight-key", "w"]]


def outcome(path, options, native, monkeypatch):
    with monkeypatch.context() as patch:
        if not native:
            patch.setattr(reading, "_read_rows", None)
        graph = DiGraph()
        try:
            reading._read_graph(str(path), graph,
                                build_parser().parse_args(["rank", str(path), *options]),
                                None, None)
        except InputError as exc:
            return "error", str(exc)
    return "graph", [(u, v, float.hex(w)) for u, v, w in graph.edges], graph.nodes


@settings(max_examples=300, deadline=None,
          suppress_health_check=[HealthCheck.function_scoped_fixture, HealthCheck.too_slow])
@given(st.lists(st.sampled_from(PIECES), min_size=1, max_size=40).map("".join),
       st.sampled_from(OPTIONS), st.sampled_from([4, 16, 1 << 20]))
def test_both_readers_agree_on_any_file(tmp_path, monkeypatch, text, options, block_bytes):
    path = tmp_path / "g.txt"
    path.write_text(text, encoding="utf-8")
    monkeypatch.setattr(sources, "BLOCK_BYTES", block_bytes)
    assert outcome(path, options, True, monkeypatch) == outcome(path, options, False, monkeypatch)
