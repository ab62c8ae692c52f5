"""The user's guide against the module as built: README's examples are the
scripts in examples/ and they run; the error messages it quotes are the
module's own; it has an entry for every public name; the type stub is
installed where type checkers look and agrees with every signature."""
import ast
import importlib.util
import inspect
import pathlib
import re
import subprocess
import sys

import numpy as np
import pytest

import quorel_native as qn
from helpers import NO_FIXED, NO_PAIRS, read_only, run_python

ROOT = pathlib.Path(__file__).resolve().parent.parent
README = (ROOT / "README.md").read_text(encoding="utf-8")
EXAMPLE_BLOCK = re.compile(r"<!-- example: (\S+) -->\n```python\n(.*?)```\n", re.S)


def section(title):
    start = README.index(f"\n## {title}\n")
    end = README.find("\n## ", start + 1)
    return README[start:end if end >= 0 else len(README)]


# ---------------------------------------------------------------------------
# Examples

EXAMPLES = {  # script -> the module it needs besides NumPy
    "crossing_pairs_vtk.py": "vtk",
    "closest_points.py": "vtk",
    "closest_points_open3d.py": "open3d",
    "distance_transform.py": "scipy",
    "remesh_iteration.py": "numpy",
    "remesh_mesh.py": "vtk",
    "remesh_many.py": "vtk",
}
NEEDS_A_FILE = {"remesh_mesh.py"}  # run on a mesh file in test_examples.py


def test_readme_shows_every_example_as_it_is():
    blocks = EXAMPLE_BLOCK.findall(README)
    scripts = sorted(p.name for p in (ROOT / "examples").glob("*.py"))
    assert sorted(pathlib.Path(path).name for path, _ in blocks) == scripts == sorted(EXAMPLES)
    for path, text in blocks:
        assert text == (ROOT / path).read_text(encoding="utf-8"), f"README's copy of {path} differs from the script"


def run_example(script, *args, cwd):
    return run_python(str(ROOT / "examples" / script), *args, cwd=cwd, timeout=120).stdout


@pytest.mark.parametrize("script", sorted(set(EXAMPLES) - NEEDS_A_FILE))
def test_example_runs(script, tmp_path):
    if importlib.util.find_spec(EXAMPLES[script]) is None:
        pytest.skip(f"{EXAMPLES[script]} is not installed")
    assert run_example(script, cwd=tmp_path)


def test_crossing_example_reads_a_mesh_file(tmp_path):
    # The two spheres written to an STL file and read back give the same
    # triangles and pairs as the spheres built in memory.
    vtk = pytest.importorskip("vtk")
    both = vtk.vtkAppendPolyData()
    for x in (0.0, 0.6):
        sphere = vtk.vtkSphereSource()
        sphere.SetCenter(x, 0.0, 0.0)
        sphere.SetThetaResolution(32)
        sphere.SetPhiResolution(16)
        both.AddInputConnection(sphere.GetOutputPort())
    writer = vtk.vtkSTLWriter()
    writer.SetInputConnection(both.GetOutputPort())
    writer.SetFileName(str(tmp_path / "spheres.stl"))
    writer.Write()
    built = run_example("crossing_pairs_vtk.py", cwd=tmp_path).splitlines()[0]
    read = run_example("crossing_pairs_vtk.py", "spheres.stl", cwd=tmp_path).splitlines()[0]
    assert read == built
    assert int(built.split()[-3]) > 0


# ---------------------------------------------------------------------------
# Error messages

P = np.array([[0.0, 0.0, 0.0], [1.0, 0.0, 0.0], [0.0, 1.0, 0.0]])
F = np.array([[0, 1, 2]], np.int64)
FREE = np.ones((3, 3), bool)
OUT = np.zeros((2, 3, 3), np.int32)
IDX = np.zeros((2, 3, 3), np.int32)


def collapse(**changed):
    """collapse_edges on a flat grid whose edges are all short, with some arguments changed."""
    u, v = np.meshgrid(np.arange(4.0), np.arange(4.0), indexing="ij")
    points = np.stack([u.ravel(), v.ravel(), np.zeros(16)], 1)
    a = np.array([4 * i + j for i in range(3) for j in range(3)])
    faces = np.concatenate([np.stack([a, a + 4, a + 1], 1), np.stack([a + 1, a + 4, a + 5], 1)])
    args = dict(points=points, faces=faces, pairs=NO_PAIRS, fixed=NO_FIXED, lengths=(2.0, 9.0, 1e-3 * 9.0),
                cosines=(0.0, 0.2, -0.5, 0.9), stop_share=0.0, rounds=3, passes=2, dot="lanes",
                check=lambda: None, permutation=lambda c: np.arange(c))
    return qn.collapse_edges(**{**args, **changed})


def sharing_out():
    out = np.zeros((1, 8), np.int32)
    return out.view(np.bool_)[0, :8], out


# The text Python prints for each (type, message, notes), and a call that
# raises it. The first group is what "Common errors" quotes.
COMMON = [
    ("TypeError: type mismatch:\n from=int32, to=int64\nwhile processing 'faces'",
     lambda: qn.crossing_pairs(P, F.astype(np.int32))),
    ("TypeError: type mismatch:\n from=float32, to=float64\nwhile processing 'points'",
     lambda: qn.Tree(P.astype(np.float32), F)),
    ("TypeError: dimensionality mismatch:\n from=1, to=2\nwhile processing 'faces'",
     lambda: qn.crossing_pairs(P, F.ravel())),
    ("TypeError: 'list' object is not an instance of 'ndarray'\nwhile processing 'points'",
     lambda: qn.crossing_pairs(P.tolist(), F)),
    ("ValueError: faces must be (n, 3)", lambda: qn.crossing_pairs(P, np.array([[0, 1, 2, 0]]))),
    ("ValueError: points and faces must be (n, 3)", lambda: qn.Tree(P, np.array([[0, 1, 2, 0]]))),
    ("ValueError: a face names a point that is not there", lambda: qn.crossing_pairs(P, F + 1)),
    ("ValueError: face index out of range", lambda: qn.Tree(P, F + 1)),
    ("IndexError: a triangle names a point that is not there", lambda: qn.fill_crossing_mask(P, F + 1, F)),
    ("ValueError: no triangle has an area", lambda: qn.Tree(P, np.array([[0, 0, 1]]))),
    ("OverflowError: can't convert negative int to unsigned\nwhile processing 'threads'",
     lambda: qn.crossing_pairs(P, F, threads=-1)),
    ("TypeError: 'int' object is not an instance of 'bool'\nwhile processing 'fused'",
     lambda: qn.crossing_pairs(P, F, fused=1)),
    ("TypeError: The given array is not writeable\nwhile processing 'a'",
     lambda: qn.sort_int64(read_only(np.arange(3)))),
    ("ValueError: the array must be contiguous", lambda: qn.sort_int64(np.arange(10)[::2])),
    # Raised only while another thread's call holds the array; the text is
    # checked there (test_frame.py); here its out form, which is the same.
    ("TypeError: The given array is already borrowed\nwhile processing 'a'", None),
    ("ValueError: The given array is already borrowed", lambda: qn.edt_feature_transform(*sharing_out())),
    ("TypeError: 'list' object is not an instance of 'tuple'\nwhile processing 'cosines'",
     lambda: qn.relax_points(P, F, NO_PAIRS, NO_FIXED, [0.0, 0.2], 1e-3, 0.5, "lanes")),
    ("ValueError: expected tuple of length 4, but got tuple of length 3\nwhile processing 'cosines'",
     lambda: collapse(cosines=(0.0, 0.2, -0.5))),
    ("TypeError: type mismatch:\n from=int32, to=int64", lambda: collapse(permutation=lambda c: np.arange(c, dtype=np.int32))),
    ("TypeError: 'NoneType' object is not callable", lambda: collapse(check=None)),
    ("TypeError: 'ndarray' object is not an instance of 'ndarray'\nwhile processing 'free'",
     lambda: qn.edt_feature_transform(FREE.astype(np.uint8), OUT)),
    ("ValueError: free must be C-contiguous", lambda: qn.edt_feature_transform(np.ones((4, 3), bool).T, OUT)),
    ("TypeError: out must be an int32 or int16 array",
     lambda: qn.edt_feature_transform(FREE, np.zeros((2, 3, 3), np.int64))),
    ("ValueError: out has the wrong shape or is not C-contiguous",
     lambda: qn.edt_feature_transform(FREE, np.zeros((3, 3), np.int32))),
    ("ValueError: The given array is not writeable",
     lambda: qn.edt_feature_transform(FREE, read_only(np.zeros((2, 3, 3), np.int32)))),
    ("ValueError: a side too long for int16 indices",
     lambda: qn.edt_feature_transform(np.ones((1, 40000), bool), np.zeros((2, 1, 40000), np.int16))),
    ("TypeError: indices must be an int32 or int16 array", lambda: qn.edt_distances(np.indices((3, 3)), np.zeros((3, 3)))),
    ("TypeError: out must be a float64 or float32 array", lambda: qn.edt_distances(IDX, np.zeros((3, 3), np.int32))),
    ("ValueError: sampling must have one number per axis",
     lambda: qn.edt_feature_transform(FREE, OUT, sampling=np.ones(3))),
]
# Messages the reference quotes that are made from an argument's name.
BUILT_FROM_NAMES = [
    ("ValueError: points must be (n, 3)", lambda: qn.crossing_pairs(P[:, :2], F)),
    ("ValueError: queries must be (n, 3)", lambda: qn.Tree(P, F).query(P[:, :2])),
    ("ValueError: tri_a must be (k, 3, 3)", lambda: qn.crossing_tests(np.zeros((1, 3, 2)), np.zeros((1, 3, 3)), np.ones(1))),
    ("ValueError: a must be (n, 3)", lambda: qn.dot3(P[:, :2], P)),
]


def printed(error):
    return "\n".join([f"{type(error).__name__}: {error}", *getattr(error, "__notes__", [])])


@pytest.mark.parametrize("text, call", [(t, c) for t, c in COMMON + BUILT_FROM_NAMES if c is not None],
                         ids=lambda v: v.split("\n")[0] if isinstance(v, str) else "")
def test_quoted_message_is_raised(text, call):
    with pytest.raises(Exception) as caught:
        call()
    assert printed(caught.value) == text


def test_common_errors_quotes_the_tested_messages():
    text = section("Common errors")
    blocks = re.findall(r"```\n(.*?)\n```", text, re.S)
    inline = re.findall(r"`((?:TypeError|ValueError|IndexError|OverflowError): [^`]+)`", text)
    quoted = blocks + inline
    assert len(quoted) == len(set(quoted))
    assert set(quoted) == {text for text, _ in COMMON}


def test_messages_quoted_in_the_reference_are_the_modules():
    # Each quoted text is a literal of the sources or a message raised above.
    sources = "".join(p.read_text(encoding="utf-8") for p in (ROOT / "src").rglob("*.cpp"))
    raised = {text.split("\n")[0].split(": ", 1)[1] for text, _ in COMMON + BUILT_FROM_NAMES}
    not_messages = {"0.3.0", "ij,ij->i", "stable"}
    for quote in re.findall(r'"([^"]+)"', section("Reference")):
        quote = " ".join(quote.split())
        assert quote in not_messages or quote in raised or f'"{quote}"' in sources, quote


def test_reference_has_an_entry_for_every_public_name():
    reference = " ".join((section("Reference") + section("Remeshing")).split())
    for name in qn.__all__:
        obj = getattr(qn, name)
        if isinstance(obj, (int, str)):
            assert f"`{name}`" in reference, name
        else:
            assert f"`{name}{inspect.signature(obj)}`" in reference or f"{name}{inspect.signature(obj)}" in reference, name
    query = inspect.signature(qn.Tree.query).replace(
        parameters=list(inspect.signature(qn.Tree.query).parameters.values())[1:])
    assert f"`Tree.query{query}`" in reference


def test_remeshing_has_its_place_and_is_said_to_be_missing():
    missing = ["collapse_edges", "collapse_arithmetic", "adaptive_pick", "adaptive_arithmetic", "flip_edges",
               "split_edges", "relax_points", "undo_turned", "spread_parts"]
    text = section("What it does not have yet")
    for name in missing:
        assert (f"`{name}`" in text) == (not hasattr(qn, name)), name
    assert ("Not built yet" in section("Remeshing")) == any(not hasattr(qn, name) for name in missing)


# ---------------------------------------------------------------------------
# The type stub

def installed_stub():
    return pathlib.Path(importlib.util.find_spec("quorel_native").origin).parent / "quorel_native-stubs" / "__init__.pyi"


def test_stub_is_installed_beside_the_module():
    stub = installed_stub()
    assert stub.is_file(), "the stub package is not installed beside the module"
    assert stub.read_text(encoding="utf-8") == (ROOT / "quorel_native.pyi").read_text(encoding="utf-8"), "the installed stub is stale"


def stub_tree():
    return ast.parse((ROOT / "quorel_native.pyi").read_text(encoding="utf-8"))


def stub_parameters(function, drop_first=False):
    a = function.args
    kinds = ([(p, inspect.Parameter.POSITIONAL_ONLY) for p in a.posonlyargs]
             + [(p, inspect.Parameter.POSITIONAL_OR_KEYWORD) for p in a.args])
    defaults = [inspect.Parameter.empty] * (len(kinds) - len(a.defaults)) + [ast.literal_eval(d) for d in a.defaults]
    params = [(p.arg, kind, default) for (p, kind), default in zip(kinds, defaults)]
    assert a.vararg is None and a.kwarg is None and not a.kwonlyargs
    return params[1:] if drop_first else params


def runtime_parameters(obj):
    return [(p.name, p.kind, p.default) for p in inspect.signature(obj).parameters.values()]


def test_stub_names_are_the_modules():
    tree = stub_tree()
    names = set()
    for node in tree.body:
        if isinstance(node, (ast.FunctionDef, ast.ClassDef)):
            names.add(node.name)
        elif isinstance(node, ast.AnnAssign):
            names.add(node.target.id)
        elif isinstance(node, ast.Assign) and node.targets[0].id == "__all__":
            assert ast.literal_eval(node.value) == qn.__all__
    assert {n for n in names if not n.startswith("_")} | {"__version__"} == set(qn.__all__)
    for node in tree.body:
        if isinstance(node, ast.AnnAssign) and node.value is not None and not node.target.id.startswith("_"):
            assert ast.literal_eval(node.value) == getattr(qn, node.target.id)


def test_stub_signatures_are_the_modules():
    checked = set()
    for node in stub_tree().body:
        if isinstance(node, ast.FunctionDef):
            assert stub_parameters(node) == runtime_parameters(getattr(qn, node.name)), node.name
            checked.add(node.name)
        elif isinstance(node, ast.ClassDef):
            cls = getattr(qn, node.name)
            members = {m.name: m for m in node.body if isinstance(m, ast.FunctionDef)}
            assert stub_parameters(members.pop("__new__"), drop_first=True) == runtime_parameters(cls), node.name
            properties = {n for n, m in members.items() if any(getattr(d, "id", None) == "property"
                                                               for d in m.decorator_list)}
            runtime_properties = {n for n, v in vars(cls).items() if inspect.isgetsetdescriptor(v)}
            assert properties == runtime_properties, node.name
            for name in set(members) - properties:
                if name == "__len__":
                    assert hasattr(cls, "__len__")
                    continue
                assert stub_parameters(members[name]) == runtime_parameters(getattr(cls, name)), f"{node.name}.{name}"
            runtime_methods = {n for n, v in vars(cls).items() if not n.startswith("_") and callable(v)}
            assert runtime_methods == set(members) - properties - {"__len__"}, node.name
            checked.add(node.name)
    assert checked == {n for n in qn.__all__ if callable(getattr(qn, n))}


MYPY_PROBE = """
import numpy as np
import quorel_native as qn
points, face, dist2, flags = qn.Tree(np.zeros((3, 3)), np.zeros((1, 3), np.int64)).query(np.zeros((1, 3)))
reveal_type(flags)
qn.crossing_pairs(np.zeros((3, 3)), np.zeros((1, 3), np.int64), thread=2)
"""


def test_mypy_finds_the_installed_stub(tmp_path):
    # Run outside the checkout, so only the installed stub can answer.
    if importlib.util.find_spec("mypy") is None:
        pytest.skip("mypy is not installed")
    (tmp_path / "probe.py").write_text(MYPY_PROBE)
    examples = [str(ROOT / "examples" / name) for name in sorted(EXAMPLES)]
    run = subprocess.run([sys.executable, "-m", "mypy", "--no-incremental", "--cache-dir", str(tmp_path / "cache"),
                          "--ignore-missing-imports", "--python-executable", sys.executable, "probe.py", *examples],
                         cwd=tmp_path, capture_output=True, text=True, timeout=240)
    lines = run.stdout.splitlines()
    assert any(line.startswith("probe.py:5: note: Revealed type is \"numpy.ndarray[")
               and "unsignedinteger[numpy._typing._8Bit]" in line for line in lines), run.stdout
    assert any(line.startswith("probe.py:6: error: Unexpected keyword argument \"thread\"") for line in lines), run.stdout
    errors = [line for line in lines if ": error:" in line]
    assert len(errors) == 1, run.stdout  # the examples check cleanly


@pytest.mark.parametrize("note, shown", [
    ("13.89 M queries/s; target: >= 3x Open3D", "13.89 M queries/s"),
    ("target: no slower than Open3D's build (speed-up >= 1)", ""),
    ("in turns: ours 1.0 ms, SciPy 8.5 ms, ratio 8.6x (target at least 60x)",
     "in turns: ours 1.0 ms, SciPy 8.5 ms, ratio 8.6x"),
    ("5104 pairs, same set as CGAL's: True; target: at most 0.5x CGAL's time (speed-up >= 2x)",
     "5104 pairs, same set as CGAL's: True"),
])
def test_demo_table_shows_no_targets(note, shown):
    sys.path.insert(0, str(ROOT / "bench"))
    try:
        spec = importlib.util.spec_from_file_location("bench_run", ROOT / "bench" / "run.py")
        run = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(run)
    finally:
        sys.path.remove(str(ROOT / "bench"))
    assert run.without_targets(note) == shown
