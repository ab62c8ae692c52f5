"""collapse_arithmetic against the NumPy expressions it reproduces, bit for bit."""
import math

import numpy as np
import pytest

import quorel_native as qn
from helpers import MODES, assert_bits, fma


def einsum_order(x, y, mode):
    """The documented orders of the row dot product, as NumPy operations
    (fused with an exact multiply-add per row)."""
    p = x * y
    if mode == "plain":
        return ((p[:, 0] + 0.0) + p[:, 1]) + p[:, 2]
    if mode == "lanes":
        return (p[:, 1] + (p[:, 0] + p[:, 2])) + 0.0
    inner = np.array([fma(a, b, c) for a, b, c in zip(x[:, 2], y[:, 2], p[:, 0])], dtype=np.float64)
    return (p[:, 1] + inner) + 0.0


def unit(x):
    s = (x[:, 0] * x[:, 0] + x[:, 1] * x[:, 1]) + x[:, 2] * x[:, 2]
    length = np.sqrt(s)
    d = np.where(np.isnan(s), length, np.maximum(length, 1e-300))
    return x / d[:, None]


def rows(seed, n=2000):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n, 3)) * 10.0 ** rng.integers(-8, 9, (n, 1))
    y = rng.normal(size=(n, 3)) * 10.0 ** rng.integers(-8, 9, (n, 1))
    z = rng.normal(size=(n, 3))
    special = np.array([
        [1, 1, 1], [-0.0, -0.0, -0.0], [1e-310, 0, 0], [np.nan, 1, 2], [np.inf, 0, 1], [0, 0, 0],
        [1, 0, 1 + 2 ** -27], [-1, 0, 1 + 2 ** -27], [1e300, 1e300, 1e300], [-0.0, 0.0, -0.0],
    ])
    x[: len(special)] = special
    y[: len(special)] = special[::-1]
    z[: len(special)] = special[[1, 1, 1, 3, 4, 5, 0, 0, 1, 1]]
    return x, y, z


@pytest.mark.parametrize("mode", MODES)
@np.errstate(all="ignore")  # the special rows make NaN and inf on purpose
def test_matches_numpy(mode):
    x, y, z = rows(1)
    dots, sums, norms, units, crosses, means = qn.collapse_arithmetic(x, y, z, mode)
    assert_bits(dots, einsum_order(x, y, mode))
    assert_bits(sums, (x * y).sum(axis=1))
    assert_bits(norms, np.linalg.norm(x, axis=1))
    assert_bits(units, unit(x))
    assert_bits(crosses, np.cross(x, y))
    assert_bits(means, np.stack([x, y, z], axis=1).mean(axis=1))


def test_lanes_is_this_numpys_einsum():
    for seed in range(3):
        x, y, z = rows(seed + 10, n=20000)
        dots = qn.collapse_arithmetic(x, y, z, "lanes")[0]
        assert_bits(dots, np.einsum("ij,ij->i", x, y))


def test_fixtures():
    a = np.array([[1, 0, 1 + 2 ** -27], [1, 1, 1]])
    b = np.array([[-1, 0, 1 + 2 ** -27], [-0.0, -0.0, -0.0]])
    got = {mode: qn.collapse_arithmetic(a, b, b, mode)[0] for mode in MODES}
    assert got["plain"][0] == got["lanes"][0] == 2.0 ** -26
    assert got["fused"][0] == 2.0 ** -26 + 2.0 ** -54
    assert fma(1 + 2 ** -27, 1 + 2 ** -27, -1.0) == 2.0 ** -26 + 2.0 ** -54  # the exact fma agrees
    for mode in MODES:  # the added 0.0 turns the -0.0 of the products into +0.0
        assert math.copysign(1.0, got[mode][1]) == 1.0 and got[mode][1] == 0.0
    tiny = np.array([[1e-310, 0, 0], [np.nan, 0, 0]])
    _, _, norms, units, _, _ = qn.collapse_arithmetic(tiny, tiny, tiny, "plain")
    assert norms[0] == 0.0 and units[0, 0] == 1e-310 / 1e-300 and units[0, 1] == 0.0
    assert math.isnan(norms[1]) and np.isnan(units[1]).all()


def test_any_layout_and_empty_rows():
    x, y, z = rows(2, n=50)
    wide = np.zeros((50, 6))
    wide[:, ::2] = x
    fortran = np.asfortranarray(y)
    for g, w in zip(qn.collapse_arithmetic(wide[:, ::2], fortran, z[::-1], "fused"),
                    qn.collapse_arithmetic(x, y, z[::-1].copy(), "fused")):
        np.testing.assert_array_equal(g.view(np.uint8), w.view(np.uint8))
    empty = qn.collapse_arithmetic(np.zeros((0, 3)), np.zeros((0, 3)), np.zeros((0, 3)), "plain")
    assert [r.shape for r in empty] == [(0,), (0,), (0,), (0, 3), (0, 3), (0, 3)]


@pytest.mark.parametrize("x, y, dot, exc, message", [
    ((4, 2), (4, 3), "Plain", ValueError, "dot: plain, fused or lanes"),
    ((4, 3), (4, 3), "plain ", ValueError, "dot: plain, fused or lanes"),
    ((4, 3), (4, 3), "", ValueError, "dot: plain, fused or lanes"),
    ((4, 3), (4, 3), "plain\ud800", ValueError, "dot: plain, fused or lanes"),  # a str UTF-8 cannot hold
    ((4, 3), (4, 3), "plain\0", ValueError, "dot: plain, fused or lanes"),
    ((4, 2), (4, 3), "plain", ValueError, "(n, 3) wanted"),
    ((4, 3), (5, 3), "plain", ValueError, "as many rows in each wanted"),
    ((4, 3), (5, 2), "plain", ValueError, "(n, 3) wanted"),
])
def test_errors(x, y, dot, exc, message):
    with pytest.raises(exc) as info:
        qn.collapse_arithmetic(np.zeros(x), np.zeros(y), np.zeros((4, 3)), dot)
    assert str(info.value) == message


def test_conversion_errors_name_the_argument():
    with pytest.raises(TypeError) as info:
        qn.collapse_arithmetic(np.zeros((2, 3)), np.zeros((2, 3), np.float32), np.zeros((2, 3)), "plain")
    assert info.value.__notes__ == ["while processing 'y'"]
    with pytest.raises(TypeError) as info:
        qn.collapse_arithmetic(np.zeros((2, 3)), np.zeros((2, 3)), np.zeros((2, 3)), 1)
    assert info.value.__notes__ == ["while processing 'dot'"]


def test_docstring():
    assert qn.collapse_arithmetic.__doc__ == (
        "The arithmetic the collapse uses, on rows x, y, z (n, 3), for comparing with numpy:\n"
        "(einsum(\"ij,ij->i\", x, y), (x * y).sum(axis=1), norm(x, axis=1), _unit(x),\n"
        "np.cross(x, y), np.stack([x, y, z], axis=1).mean(axis=1)).")
