"""varkel._blocks, the native builder and step of varkel.dask's blocks,
on plain array.array buffers: it needs no NumPy, so it runs on every build
and under the sanitizers."""

import array
import math
import struct

import pytest

from varkel import _blocks


def q(values):
    return array.array("q", values)


def d(values):
    return array.array("d", values)


def bits(values):
    return [struct.pack("<d", v) for v in values]


@pytest.mark.parametrize("descending", [True, False])
def test_sort_rows_groups_by_row_then_place(descending):
    rows = q([2, 0, 2, 1, 0, 2])
    pos = q([5, 9, 1, 4, 3, 7])
    row_ptr = q([0] * 4)
    order = q([0] * 6)
    _blocks.sort_rows(rows, pos, descending, row_ptr, order)
    assert list(row_ptr) == [0, 2, 3, 6]
    by_row = [sorted((pos[e] for e in range(6) if rows[e] == r), reverse=descending)
              for r in range(3)]
    assert [pos[e] for e in order] == [p for row in by_row for p in row]


def test_row_sums_and_normalise_keep_the_order_and_the_zero_total():
    # 1e16 + 1 + -1e16 depends on the order of the additions.
    row_ptr = q([0, 3, 3, 5])
    order = q([2, 0, 1, 3, 4])
    values = d([1.0, -1e16, 1e16, 0.0, 0.0])
    out = d([7.0] * 3)
    _blocks.row_sums(row_ptr, order, values, out)
    assert bits(out) == bits([(0.0 + 1e16) + 1.0 + -1e16, 0.0, 0.0])
    normalised = d([0.0] * 3)
    _blocks.normalise(q([0, 2, 1]), d([3.0, 5.0, 1.0]), d([4.0, 0.0, 0.0]), normalised)
    assert bits(normalised) == bits([0.75, 0.0, 0.0])


def python_step(row_ptr, src, weight, gathered, p, dw, alpha, share):
    out = []
    for i in range(len(row_ptr) - 1):
        pi = p if isinstance(p, float) else p[i]
        di = dw if isinstance(dw, float) else dw[i]
        value = 0.0 + share * di
        value = (1.0 - alpha) * pi + value
        s = 0.0
        for e in range(row_ptr[i], row_ptr[i + 1]):
            s += gathered[src[e]] * weight[e]
        out.append(alpha * s + value)
    return out


@pytest.mark.parametrize("shared", [True, False])
def test_step_is_the_kernels_arithmetic(shared):
    row_ptr = q([0, 2, 2, 5])
    src = array.array("I", [1, 0, 2, 2, 1])
    weight = d([0.1, 0.7, 1e-17, 0.3, 1.0 / 3.0])
    gathered = d([0.2, 1e16, 0.3])
    p = 1.0 / 3.0 if shared else d([0.5, 0.25, 0.25])
    dw = 1.0 / 3.0 if shared else d([0.0, 1.0, -0.0])
    out = d([0.0] * 3)
    _blocks.step(row_ptr, src, weight, gathered, p, dw, 0.85, 0.125 * 0.85, out)
    assert bits(out) == bits(python_step(row_ptr, src, weight, gathered, p, dw, 0.85,
                                         0.125 * 0.85))


def test_chain_continues_both_totals():
    new = d([0.5, 0.25, 0.125])
    old = d([0.25, 0.5, 0.125])
    assert _blocks.chain(new, old, q([0, 2]), 1.0, 2.0) == (1.0 + 0.25 + 0.25 + 0.0,
                                                            2.0 + 0.5 + 0.125)
    assert _blocks.chain(new, None, q([]), 0.0, 0.0) == (0.0, 0.0)
    nan = _blocks.chain(d([math.nan]), d([0.0]), q([0]), 0.0, 0.0)
    assert all(math.isnan(v) for v in nan)


# Every length and range is checked before a loop reads a buffer.
@pytest.mark.parametrize("call, message", [
    (lambda: _blocks.sort_rows(q([3]), q([0]), True, q([0, 0, 0]), q([0])), "out of range"),
    (lambda: _blocks.sort_rows(q([0]), q([0, 1]), True, q([0, 0]), q([0])), "expected 1 items"),
    (lambda: _blocks.row_sums(q([0, 5]), q([0]), d([1.0]), d([0.0])), "out of range"),
    (lambda: _blocks.normalise(q([4]), d([1.0]), d([1.0]), d([0.0])), "out of range"),
    (lambda: _blocks.step(q([0, 1]), array.array("I", [3]), d([1.0]), d([1.0]), 0.5, 0.5,
                          0.85, 0.0, d([0.0])), "out of range"),
    (lambda: _blocks.step(q([0, 2]), array.array("I", [0]), d([1.0]), d([1.0]), 0.5, 0.5,
                          0.85, 0.0, d([0.0])), "row_ptr"),
    (lambda: _blocks.step(q([0, 1]), q([0]), d([1.0]), d([1.0]), 0.5, 0.5, 0.85, 0.0,
                          d([0.0])), "'I' items"),
    (lambda: _blocks.chain(d([1.0]), d([1.0, 2.0]), q([]), 0.0, 0.0), "expected 1 items"),
    (lambda: _blocks.chain(d([1.0]), None, q([1]), 0.0, 0.0), "out of range"),
    (lambda: _blocks.row_sums(q([0, 0]), q([]), d([]), bytes(8)), "writable"),
])
def test_bad_buffers_are_refused(call, message):
    with pytest.raises((ValueError, TypeError, BufferError)) as info:
        call()
    assert message in str(info.value)


def test_import_without_numpy_names_what_is_missing():
    # Only NumPy is tried here: on an interpreter without it (the
    # free-threaded build), distributed's compiled helpers are not to be
    # loaded either.
    try:
        import numpy  # noqa: F401
    except ImportError:
        with pytest.raises(ImportError, match=r"varkel.dask needs numpy, pandas.*varkel\[dask\]"):
            import varkel.dask  # noqa: F401
    else:
        import varkel.dask

        assert callable(varkel.dask.rank)
