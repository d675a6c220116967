"""The ranker reads a file the same with the native sweep and without it:
the same ranking, the same notes, the same errors naming the same line."""

import pytest

from varkel import cli
from varkel.cli import reading

FILES = {
    "weighted": "1 2 0.5\n2 3 1.25\n3 1 2\n\n3 4 1e-3\n",
    "tabs": "a\tb\t1\nb\tc\t2\nc\ta\t3\n",
    "csv": "a, b, 1\nb , c , 2\nc,a,3\n",
    "unweighted": "x y\ny z\nz x\nx z\n",
    "comment": "# a graph\n1 2\n2 3 # closing the path\n3 1\n",
    "bad weight": "1 2 1\n2 3 x\n3 1 1\n",
    "infinite weight": "1 2 1\n2 3 1e309\n",
    "column missing": "1 2 1\n2 3\n",
    "unicode": "caf\u00e9 b 1\nb caf\u00e9 2\n",
}


def run(capsys, path, *options):
    status = cli.main(["rank", str(path), *options])
    captured = capsys.readouterr()
    # The closing line holds the times; everything before it must agree.
    stderr = captured.err.rsplit("varkel: ", 1)[0] if status == 0 else captured.err
    return status, captured.out, stderr


@pytest.mark.parametrize("name", FILES)
@pytest.mark.parametrize("options", [(), ("--int-nodes",)])
def test_same_reading_without_native_sweep(tmp_path, capsys, monkeypatch, name, options):
    # The native sweep reads from the second block on: small blocks make every
    # case reach it.
    monkeypatch.setattr(reading, "BLOCK_BYTES", 16)
    assert reading._parse_block is not None, "the native sweep is not built"
    path = tmp_path / "edges.txt"
    path.write_text(FILES[name], encoding="utf-8")
    native = run(capsys, path, *options)
    monkeypatch.setattr(reading, "_parse_block", None)
    assert run(capsys, path, *options) == native


@pytest.mark.parametrize("name", FILES)
@pytest.mark.parametrize("options", [(), ("--int-nodes",), ("--undirected",),
                                     ("--undirected", "--int-nodes")])
def test_same_reading_through_indexed_rows(tmp_path, capsys, monkeypatch, name, options):
    # Indexed rows (parse_indexed), tuples (parse_block) and the Python sweep.
    monkeypatch.setattr(reading, "BLOCK_BYTES", 16)
    assert reading._parse_indexed is not None, "the native reader is not built"
    path = tmp_path / "edges.txt"
    path.write_text(FILES[name] + "5 5 1\n5 6 2\n6 5 3\n5 5 4\n", encoding="utf-8")
    indexed = run(capsys, path, *options)
    monkeypatch.setattr(reading, "_parse_indexed", None)
    assert run(capsys, path, *options) == indexed
    monkeypatch.setattr(reading, "_parse_block", None)
    assert run(capsys, path, *options) == indexed
