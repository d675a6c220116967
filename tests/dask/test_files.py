"""Edge list files read by the workers, one partition per file in name
order, by the command-line ranker's line rules."""

import pytest

from conftest import needs_cluster, reference, same_bits

needs_cluster()

import varkel.dask as vd  # noqa: E402


def write(path, rows, comment=True):
    lines = ["# an edge list", ""] if comment else []
    for row in rows:
        lines.append(" ".join(str(x) for x in row) + ("  # trailing note" if comment else ""))
    path.write_text("\n".join(lines) + "\n")


ROWS = [("a", "b", 1.5), ("b", "c", 2.0), ("c", "a", 0.0), ("a", "c", 1.0), ("d", "a", 4.0),
        ("b", "c", 0.5), ("e", "e", 1.0), ("c", "d", 3.0), ("f", "a", 0.25)]


@pytest.mark.parametrize("cuts", [[9], [2, 5, 9], [1, 2, 3, 4, 5, 6, 7, 8, 9]])
def test_files_in_name_order_match_the_rows(client, tmp_path, cuts):
    start = 0
    for i, cut in enumerate(cuts):
        # Names sort as 10 files would: part-00, part-01, ...
        write(tmp_path / ("part-%02d.txt" % i), ROWS[start:cut], comment=i % 2 == 0)
        start = cut
    expected = reference(ROWS)
    result = vd.rank(str(tmp_path / "part-*.txt"), client=client)
    assert same_bits(result.scores.compute(), expected) is None
    assert result.scores.compute().index.tolist() == list("abcdef")


def test_unweighted_file_and_one_path(client, tmp_path):
    rows = [("x", "y"), ("y", "z"), ("z", "x"), ("x", "z")]
    write(tmp_path / "edges.txt", rows, comment=False)
    result = vd.rank(str(tmp_path / "edges.txt"), client=client)
    assert same_bits(result.scores.compute(), reference(rows)) is None


@pytest.mark.parametrize("text, message", [
    ("a b 1.0\nb c heavy\n", ":2:"),
    ("a b 1.0\nc\n", ":2:"),
])
def test_a_bad_line_is_named(client, tmp_path, text, message):
    (tmp_path / "bad.txt").write_text(text)
    with pytest.raises(ValueError) as info:
        vd.rank(str(tmp_path / "bad.txt"), client=client)
    assert str(tmp_path / "bad.txt") + message in str(info.value)
    assert "\n" not in str(info.value)
