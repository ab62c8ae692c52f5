"""The module frame: names, registration, signatures and argument extraction."""
import importlib.util
import inspect

import numpy as np
import pytest

import quorel_native as qn
from helpers import run_python
from meshes import uv_sphere

ALL_NAMES = [
    "__version__", "UNSURE_DISTANCE", "UNSURE_POINT", "UNSURE_CELL", "Tree",
    "crossing_pairs", "crossing_tests", "dot3",
    "sort_int64", "sort_int32", "argsort_int64", "argsort_int32", "argsort_float64",
    "collapse_edges", "collapse_arithmetic", "adaptive_pick", "adaptive_arithmetic",
    "flip_edges", "split_edges", "relax_points", "undo_turned", "spread_parts",
    "PairMemory", "fill_crossing_mask", "fill_crossing_counts", "fill_untangle",
    "fill_segment_hits", "edt_feature_transform", "edt_distances",
]

SIGNATURES = {
    "crossing_pairs": "(points, faces, threads=0, fused=False)",
    "crossing_tests": "(tri_a, tri_b, scale, fused=False)",
    "dot3": "(a, b, fused=False)",
    "sort_int64": "(a)", "sort_int32": "(a)", "argsort_int64": "(a)",
    "argsort_int32": "(a)", "argsort_float64": "(a)",
    "fill_crossing_mask": "(points, patch, others, stop_at_first=False, threads=0, fused=False)",
    "fill_crossing_counts": "(points, triangles, others, memory=None, fused=False)",
    "fill_untangle": "(points, patch, nearby, mesh_edges, threads=0, fused=False)",
    "fill_segment_hits": "(p0, p1, triangles, fused=False)",
    "edt_feature_transform": "(free, out, sampling=None, fused=False, threads=0)",
    "edt_distances": "(indices, out, sampling=None, threads=0)",
    "collapse_arithmetic": "(x, y, z, dot)",
    "adaptive_pick": "(points, faces, edges, a, b, middle, running, free, surface, normals, degenerate, "
                     "numbers, counts, repair, dot, facing_away=None, threads=0)",
    "adaptive_arithmetic": "(corners, no_area, dot)",
}


def fresh_module(preset_all=None):
    spec = importlib.util.find_spec("quorel_native")
    module = importlib.util.module_from_spec(spec)
    if preset_all is not None:
        module.__all__ = preset_all
    spec.loader.exec_module(module)
    return module


def test_names_and_constants():
    assert qn.__version__ == "0.3.0"
    assert (qn.UNSURE_DISTANCE, qn.UNSURE_POINT, qn.UNSURE_CELL) == (1, 2, 4)
    assert qn.UNSURE_DISTANCE | qn.UNSURE_POINT | qn.UNSURE_CELL == 7
    # __all__ lists what is built, in the fixed order, and nothing else.
    assert qn.__all__ == [n for n in ALL_NAMES if hasattr(qn, n)]
    public = {n for n in dir(qn) if not n.startswith("_")}
    assert public == set(qn.__all__) - {"__version__"}
    assert qn.__doc__ == ""


def test_functions_are_bound_builtins():
    for name in qn.__all__:
        obj = getattr(qn, name)
        if callable(obj) and not isinstance(obj, type):
            assert obj.__module__ == "quorel_native"
            assert obj.__self__ is qn
            assert obj.__text_signature__ is not None


@pytest.mark.parametrize("name", sorted(SIGNATURES))
def test_text_signatures(name):
    if not hasattr(qn, name):
        pytest.skip(f"{name} is not built")
    assert str(inspect.signature(getattr(qn, name))) == SIGNATURES[name]


def test_exec_on_a_fresh_module():
    module = fresh_module()
    assert module is not qn
    assert module.__all__ == qn.__all__
    assert module.dot3 is not qn.dot3 and module.dot3.__self__ is module


class ListOfNames(list):
    pass


def test_preset_all():
    # A list (or a list subclass) is extended in place ...
    module = fresh_module(ListOfNames(["mine"]))
    assert isinstance(module.__all__, ListOfNames)
    assert module.__all__ == ["mine"] + qn.__all__
    # ... anything else fails the import at the first name.
    with pytest.raises(TypeError, match="cannot be converted to 'list'"):
        fresh_module(("mine",))


A = np.zeros((2, 3))


@pytest.mark.parametrize("call, exc, message, note", [
    (lambda: qn.dot3(A), TypeError, "dot3() missing 1 required positional argument: 'b'", None),
    (lambda: qn.dot3(b=A), TypeError, "dot3() missing 1 required positional argument: 'a'", None),
    (lambda: qn.dot3(A, A, c=1), TypeError, "dot3() got an unexpected keyword argument 'c'", None),
    (lambda: qn.dot3(A, A, a=A), TypeError, "dot3() got multiple values for argument 'a'", None),
    (lambda: qn.dot3(A, A, False, 1), TypeError,
     "dot3() takes from 2 to 3 positional arguments but 4 were given", None),
    (lambda: qn.dot3(A, A, **{"fused": False, "x": 1}), TypeError,
     "dot3() got an unexpected keyword argument 'x'", None),
    (lambda: qn.dot3([[1.0, 2, 3]], A), TypeError,
     "'list' object is not an instance of 'ndarray'", "a"),
    (lambda: qn.dot3(A, np.zeros(3)), TypeError, "dimensionality mismatch:\n from=1, to=2", "b"),
    (lambda: qn.dot3(A.astype(np.float32), A), TypeError,
     "type mismatch:\n from=float32, to=float64", "a"),
    (lambda: qn.dot3(A.astype(">f8"), A), TypeError, "type mismatch:\n from=>f8, to=float64", "a"),
    (lambda: qn.dot3(A, A, fused=1), TypeError, "'int' object is not an instance of 'bool'", "fused"),
    (lambda: qn.dot3(A, A, fused=None), TypeError,
     "'NoneType' object is not an instance of 'bool'", "fused"),
    (lambda: qn.crossing_tests(np.zeros((1, 3, 3)), np.zeros((1, 3, 3)), [1.0]), TypeError,
     "'list' object is not an instance of 'ndarray'", "scale"),
])
def test_argument_errors(call, exc, message, note):
    with pytest.raises(exc) as info:
        call()
    assert str(info.value) == message
    notes = getattr(info.value, "__notes__", [])
    assert notes == ([f"while processing '{note}'"] if note else [])


def _named(name, function):
    function.__qualname__ = name
    return function


# Pure-Python functions of the same signatures; CPython words their errors
# by their __qualname__.
SAME_SIGNATURE = {
    "crossing_pairs": _named("crossing_pairs", lambda points, faces, threads=0, fused=False: None),
    "Tree": _named("Tree", lambda points, faces, threads=0, fused=False: None),
    "query": _named("query", lambda queries, threads=0: None),
    "collapse_arithmetic": _named("collapse_arithmetic", lambda x, y, z, dot: None),
    "PairMemory": _named("PairMemory", lambda: None),
}


@pytest.mark.parametrize("name, args, kwargs", [
    ("crossing_pairs", (), {"vertices": A, "faces": A}),
    ("crossing_pairs", (A,), {"vertices": A}),
    ("crossing_pairs", (A, A), {"threads": 0, "fused": False, "q": 1}),
    ("crossing_pairs", (A, A, 0, False, 1), {}),
    ("crossing_pairs", (A, A, 0, False, 1), {"zz": 1}),
    ("crossing_pairs", (A, A, 0, False, 1), {"fused": 1}),
    ("crossing_pairs", (A, A), {"points": A}),
    ("crossing_pairs", (A,), {"x": 1, "points": A}),
    ("crossing_pairs", (A, A, 0), {"threads": 0, "x": 1}),
    ("crossing_pairs", (), {"faces": A}),
    ("crossing_pairs", (), {}),
    ("crossing_pairs", (), {1: 2}),
    ("collapse_arithmetic", (A,), {}),
    ("collapse_arithmetic", (), {"dot": "plain", "x": A}),
    ("collapse_arithmetic", (A, A, A, "plain", 1), {}),
    ("PairMemory", (1,), {}),
    ("PairMemory", (), {"a": 1}),
    ("Tree", (), {"vertices": A}),
    ("Tree", (A,), {"points": A, "bogus": 1}),
    ("Tree", (A, A, 0, False, 1), {}),
    ("Tree", (), {1: 2}),
    ("Tree", (), {}),
    ("query", (), {}),
    ("query", (A, 0, 1), {}),
    ("query", (), {"points": A}),
    ("query", (A,), {"queries": A}),
])
def test_argument_errors_read_as_python_functions(name, args, kwargs):
    ours = {"crossing_pairs": qn.crossing_pairs, "Tree": qn.Tree,
            "query": qn.Tree(np.eye(3), np.array([[0, 1, 2]])).query,
            "collapse_arithmetic": qn.collapse_arithmetic, "PairMemory": qn.PairMemory}[name]
    with pytest.raises(TypeError) as expected:
        SAME_SIGNATURE[name](*args, **kwargs)
    with pytest.raises(TypeError) as got:
        ours(*args, **kwargs)
    assert str(got.value) == str(expected.value)


def test_bool_arguments_accept_numpy_bools():
    a = np.array([[0.66, 0.341, -0.393]])
    b = np.array([[0.175, 0.765, 0.692]])
    assert qn.dot3(a, b, fused=np.bool_(True))[0] == qn.dot3(a, b, fused=True)[0]
    assert qn.dot3(a=a, b=b, fused=False)[0] == qn.dot3(a, b)[0]


def test_misaligned_and_oddly_strided_input():
    # Strides that are not multiples of the item size and misaligned data are
    # read byte for byte.
    rng = np.random.default_rng(0)
    a = rng.standard_normal((50, 3))
    b = rng.standard_normal((50, 3))
    raw = np.zeros(a.nbytes + 1, np.uint8)
    shifted = raw[1:].view(np.float64).reshape(50, 3)
    shifted[...] = a
    assert not shifted.flags.aligned
    np.testing.assert_array_equal(qn.dot3(shifted, b), qn.dot3(a, b))
    buf = np.zeros(50 * 25 + 8, np.uint8)
    for i in range(50):
        buf[1 + 25 * i: 1 + 25 * i + 24] = a[i].view(np.uint8)
    odd = np.ndarray((50, 3), np.float64, buffer=buf, offset=1, strides=(25, 8))
    np.testing.assert_array_equal(odd, a)
    np.testing.assert_array_equal(qn.dot3(odd, b), qn.dot3(a, b))


GRID = np.random.default_rng(2).random((40, 30)) > 0.05


def _transform(threads):
    out = np.zeros((2,) + GRID.shape, np.int32)
    qn.edt_feature_transform(GRID, out, threads=threads)
    return out


@pytest.mark.parametrize("threads", [0, 1, True, np.int64(4), np.uint8(3)])
def test_threads_values(threads):
    np.testing.assert_array_equal(_transform(threads), _transform(0))


@pytest.mark.parametrize("threads, exc, message", [
    (-1, OverflowError, "can't convert negative int to unsigned"),
    (2 ** 64, OverflowError, "int too big to convert"),
    (2.5, TypeError, "'float' object cannot be interpreted as an integer"),
    (None, TypeError, "'NoneType' object cannot be interpreted as an integer"),
    (np.int64(-2), OverflowError, "can't convert negative int to unsigned"),
])
def test_threads_errors(threads, exc, message):
    with pytest.raises(exc) as info:
        _transform(threads)
    assert str(info.value) == message
    assert info.value.__notes__ == ["while processing 'threads'"]


def test_pools_are_quiet_and_exit_cleanly():
    # A pool as large as the machine (or larger) gets its threads without
    # TBB complaining on stderr, and the process still exits at once.
    import os
    code = (
        "import numpy as np, quorel_native as qn\n"
        "free = np.ones((64, 64), bool); free[3, 5] = False\n"
        "out = np.zeros((2, 64, 64), np.int32)\n"
        f"for t in (1, 3, {os.cpu_count()}, {os.cpu_count() + 5}):\n"
        "    qn.edt_feature_transform(free, out, threads=t)\n"
        "print('done')\n"
    )
    run = run_python("-c", code)
    assert run.stdout == "done\n" and run.stderr == ""


def test_calls_with_one_thread_count_share_one_pool():
    # A fresh process: after two calls with threads=3 it has exactly the
    # three named threads of one pool (Linux keeps 15 bytes of a name, so
    # the index after "quorel-closest-" is cut).
    code = (
        "import os, numpy as np, quorel_native as qn\n"
        "free = np.ones((256, 256), bool); free[3, 5] = False\n"
        "out = np.zeros((2, 256, 256), np.int32)\n"
        "names = lambda: sorted(n for n in (open(f'/proc/self/task/{t}/comm').read().strip()\n"
        "                       for t in os.listdir('/proc/self/task')) if n.startswith('quorel-'))\n"
        "qn.edt_feature_transform(free, out, threads=3); first = names()\n"
        "qn.edt_feature_transform(free, out, threads=3); print(first, names())\n"
    )
    run = run_python("-c", code)
    expected = str(["quorel-closest-"] * 3)
    assert run.stdout == f"{expected} {expected}\n"


def test_reading_an_array_another_call_writes_is_refused():
    # While sort_int64 holds its array exclusively, an argsort of the same
    # memory cannot take its shared borrow.
    import threading
    a = np.random.default_rng(0).integers(-2**62, 2**62, 4_000_000)
    refused = []
    for _ in range(20):
        np.random.default_rng(1).shuffle(a)
        sorter = threading.Thread(target=qn.sort_int64, args=(a,))
        sorter.start()
        while sorter.is_alive() and not refused:
            try:
                qn.argsort_int64(a[:10])
            except TypeError as error:
                refused.append(error)
        sorter.join()
        if refused:
            break
    assert refused, "the sort never overlapped an argsort"
    assert str(refused[0]) == "The given array is already borrowed"
    assert refused[0].__notes__ == ["while processing 'a'"]


def test_remeshing_inputs_stay_borrowed_for_the_whole_call():
    # A callback that sorts the caller's faces in place while split_edges
    # runs is refused, and the caller's array is left as it was given.
    p, f = uv_sphere(8, 12)
    faces = f.copy()
    refused = []

    def check():
        try:
            qn.sort_int64(faces.reshape(-1))
        except TypeError as error:
            refused.append(str(error))

    qn.split_edges(p, faces, np.zeros((0, 2), np.int64), np.zeros(0, bool), 0.01, 10**9, 2, 1,
                   (0.0, 0.0, -0.5), (1e-12, 1e-6), 0.05, "plain", check)
    assert refused and set(refused) == {"The given array is already borrowed"}
    assert np.array_equal(faces, f)


def test_spread_parts_keeps_its_arrays_borrowed():
    # spread_parts has no callback: a second thread writes while it runs.
    import threading
    rng = np.random.default_rng(3)
    faces = rng.integers(0, 2_000_000, (3_000_000, 3))
    parts = rng.integers(0, 5, 1_000_000)
    refused = []
    for _ in range(10):
        worker = threading.Thread(target=qn.spread_parts, args=(faces, parts, 2_000_000))
        worker.start()
        while worker.is_alive() and not refused:
            try:
                qn.sort_int64(parts)
            except TypeError as error:
                refused.append(str(error))
        worker.join()
        if refused:
            break
    assert refused == ["The given array is already borrowed"]

