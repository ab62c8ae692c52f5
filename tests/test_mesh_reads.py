"""Large meshes are read in parallel pieces with the GIL released: the failure
reported is still the lowest bad row's (two bad rows far apart, in pieces
read by different threads), on packed and strided arrays alike, and a read
that cannot have its memory raises MemoryError."""
import textwrap

import numpy as np
import pytest

import quorel_native as qn
from helpers import ADDRESS_SPACE, FORKS_FAILING, NO_FIXED, NO_PAIRS, run_python
from meshes import uv_sphere


def collapse(points, faces, pairs, threads):
    return qn.collapse_edges(points, faces, pairs, NO_FIXED, (1e-9, 1e-18, 1e-7), (0.0, 0.2, -0.5, 0.9), 0.0, 1, 1,
                             "plain", lambda: None, lambda c: np.arange(c, dtype=np.int64), None, threads)


def flip(points, faces, pairs, threads):
    return qn.flip_edges(points, faces, pairs, None, 0, (0.0, 0.2, -0.5), (0.1, 0.2), 0.0, "plain", lambda: None,
                         None, threads)


def split(points, faces, pairs, threads):
    return qn.split_edges(points, faces, pairs, NO_FIXED, 1e9, 2**30 - 1, 1, 1, (0.0, 0.2, -0.5), (1e-3, 0.2), 0.0,
                          "plain", lambda: None, None, threads)


def relax(points, faces, pairs, threads):
    return qn.relax_points(points, faces, pairs, NO_FIXED, (0.0, 0.2), 1e-3, 0.5, "plain", threads)


@pytest.fixture(scope="module")
def big():
    """A sphere of about 200k faces: many read pieces."""
    points, faces = uv_sphere(250, 400)
    return np.asarray(points, np.float64), np.asarray(faces, np.int64)


def corner_twice(faces, row):
    faces[row] = [faces[row, 0]] * 2 + [faces[row, 2]]


def out_of_range(faces, row):
    faces[row, 2] = -1 if row % 2 else 10**12


# (what is broken, the message): the lower of two bad rows decides.
CASES = [
    (lambda p, f, q: (corner_twice(f, 7), out_of_range(f, len(f) - 5)), "a triangle has a corner twice"),
    (lambda p, f, q: (out_of_range(f, 7), corner_twice(f, len(f) - 5)), "index out of range"),
    (lambda p, f, q: (corner_twice(f, len(f) // 2 + 1), out_of_range(f, len(f) - 1)), "a triangle has a corner twice"),
    (lambda p, f, q: (out_of_range(f, 40_000), corner_twice(f, 40_001)), "index out of range"),
    (lambda p, f, q: (p.__setitem__((len(p) - 1, 1), np.nan), corner_twice(f, 3)), "a point is not finite"),
    (lambda p, f, q: q.__setitem__((len(q) - 2, 0), len(p)), "index out of range"),
]


@pytest.mark.parametrize("threads", [0, 1, 3])
@pytest.mark.parametrize("call", [collapse, flip, split, relax], ids=lambda c: c.__name__)
@pytest.mark.parametrize("strided", [False, True])
def test_lowest_bad_row_decides(big, call, threads, strided):
    for spoil, message in CASES:
        points, faces = big[0].copy(), big[1].copy()
        pairs = np.tile(faces[:1, :2], (70_000, 1))
        spoil(points, faces, pairs)
        if strided:
            points = np.repeat(points, 2, axis=1)[:, ::2]
            faces = np.asfortranarray(faces)
            pairs = np.repeat(pairs, 2, axis=0)[::2]
        with pytest.raises(ValueError, match=f"^{message}$"):
            call(points, faces, pairs, threads)


def test_good_large_mesh_reads_as_the_small_path_does(big):
    # A read in pieces gives what the one-piece read of the same rows gives.
    points, faces = big
    for call in (relax, flip):
        whole = call(points, faces, NO_PAIRS, 0)
        np.testing.assert_array_equal(whole, call(points, faces, NO_PAIRS, 3))
        np.testing.assert_array_equal(whole, call(points, np.asfortranarray(faces), NO_PAIRS, 1))


def test_read_without_memory_raises_memory_error():
    out = run_python("-c", ADDRESS_SPACE + textwrap.dedent("""\
        import numpy as np
        import quorel_native as qn

        # Rows that take no memory of their own: the copies are what is asked for.
        points = np.broadcast_to(np.zeros(3), (30_000_000, 3))
        faces = np.broadcast_to(np.array([[0, 1, 2]], np.int64), (1, 3))
        pairs, fixed = np.zeros((0, 2), np.int64), np.zeros(0, bool)
        limit_address_space(64 << 20)
        for threads in (0, 1):
            try:
                qn.relax_points(points, faces, pairs, fixed, (0.0, 0.2), 1e-3, 0.5, "plain", threads)
            except MemoryError:
                print("MemoryError")
        lift_limit()
        qn.relax_points(points[:3], faces, pairs, fixed, (0.0, 0.2), 1e-3, 0.5, "plain", 0)
        print("ok")
        """)).stdout
    assert out.split() == ["MemoryError", "MemoryError", "ok"]


def test_fork_while_another_thread_reads():
    # Children forked while a thread's large read runs on a pool (or just
    # after) read on their own thread, report the same failure and exit.
    out = run_python("-c", FORKS_FAILING + textwrap.dedent("""\
        import os
        import numpy as np
        import quorel_native as qn

        points = np.zeros((300_000, 3))
        faces = np.tile(np.array([[0, 1, 2]], np.int64), (300_000, 1))
        faces[-1] = [0, 0, 1]
        none, fixed = np.zeros((0, 2), np.int64), np.zeros(0, bool)

        def read(threads):
            try:
                qn.relax_points(points, faces, none, fixed, (0.0, 0.2), 1e-3, 0.5, "plain", threads)
            except ValueError as error:
                return str(error)

        print(forks_failing(lambda: (read(3), read(0)),
                            lambda: all(read(t) == "a triangle has a corner twice" for t in (0, 1, 3)),
                            10, 0.003))
        """), timeout=200).stdout
    assert out == "0\n"
