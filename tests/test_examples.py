"""The remeshing examples on meshes made here: a mesh file keeps its border
and its sharp edge, and many meshes in worker processes give the results of
one process."""
import locale
import pathlib
import subprocess
import sys
import time

import numpy as np
import pytest

vtk = pytest.importorskip("vtk")
from vtk.util.numpy_support import numpy_to_vtk, vtk_to_numpy  # noqa: E402

EXAMPLES = pathlib.Path(__file__).resolve().parent.parent / "examples"
CREASE_DEGREES = 60.0


@pytest.fixture(autouse=True)
def keep_locale():
    # VTK's legacy writer sets the process's locale to "C", which makes
    # later text reads in this process ASCII: put it back.
    saved = locale.setlocale(locale.LC_ALL)
    yield
    locale.setlocale(locale.LC_ALL, saved)


def folded_disc(k=12):
    """A disc folded along the x axis by CREASE_DEGREES: an open mesh whose
    border is curved and whose crease, from (-1, 0, 0) to (1, 0, 0), is sharp."""
    u, v = np.meshgrid(np.linspace(-1, 1, k + 1), np.linspace(-1, 1, k + 1), indexing="ij")
    x, y = u * np.sqrt(1 - v**2 / 2), v * np.sqrt(1 - u**2 / 2)  # the square's grid on the disc
    up, t = y > 0, np.radians(CREASE_DEGREES)
    points = np.stack([x, np.where(up, y * np.cos(t), y), np.where(up, y * np.sin(t), 0.0)], -1).reshape(-1, 3)
    i, j = np.meshgrid(np.arange(k), np.arange(k), indexing="ij")
    a = (i * (k + 1) + j).ravel()
    b, c, d = a + 1, a + k + 1, a + k + 2
    return points, np.concatenate([np.stack([a, c, b], 1), np.stack([b, c, d], 1)])


def write_vtk(path, points, faces):
    mesh = vtk.vtkPolyData()
    mesh.SetPoints(vtk.vtkPoints())
    mesh.GetPoints().SetData(numpy_to_vtk(points, deep=True))
    polys = vtk.vtkCellArray()
    for face in faces.tolist():
        polys.InsertNextCell(3, face)
    mesh.SetPolys(polys)
    writer = vtk.vtkPLYWriter() if path.suffix == ".ply" else vtk.vtkPolyDataWriter()
    if path.suffix == ".vtk":
        writer.SetFileTypeToBinary()
    writer.SetFileName(str(path))
    writer.SetInputData(mesh)
    assert writer.Write()


def read_vtk(path):
    reader = vtk.vtkPLYReader() if path.suffix == ".ply" else vtk.vtkPolyDataReader()
    reader.SetFileName(str(path))
    reader.Update()
    mesh = reader.GetOutput()
    points = vtk_to_numpy(mesh.GetPoints().GetData()).astype(np.float64)
    return points, vtk_to_numpy(mesh.GetPolys().GetConnectivityArray()).reshape(-1, 3).astype(np.int64)


def edges(faces, n):
    """(unique edges (e, 2), how many faces each has, the faces of each 2-face edge as (e2, 2))."""
    ends = np.sort(np.concatenate([faces[:, [0, 1]], faces[:, [1, 2]], faces[:, [2, 0]]]), axis=1)
    keys, inverse, count = np.unique(ends[:, 0] * n + ends[:, 1], return_inverse=True, return_counts=True)
    owner = np.argsort(inverse, kind="stable") % len(faces)
    starts = np.concatenate([[0], np.cumsum(count)])[:-1]
    two = count == 2
    return np.stack([keys // n, keys % n], 1), count, np.stack([owner[starts[two]], owner[starts[two] + 1]], 1), two


def sharp_edges(points, faces, degrees=30.0):
    e, _, pairs, two = edges(faces, len(points))
    a, b, c = (points[faces[:, k]] for k in range(3))
    normal = np.cross(b - a, c - a)
    normal /= np.linalg.norm(normal, axis=1, keepdims=True)
    cosine = (normal[pairs[:, 0]] * normal[pairs[:, 1]]).sum(axis=1)
    return e[two][cosine < np.cos(np.radians(degrees))]


def distance_to_segments(q, a, b):
    d = b - a
    aq = q[:, None, :] - a[None]
    t = np.clip((aq * d).sum(-1) / (d * d).sum(-1), 0.0, 1.0)
    return np.linalg.norm(aq - t[..., None] * d, axis=-1).min(axis=1)


def run(script, *args, cwd, hide_open3d=False):
    command = [sys.executable, str(EXAMPLES / script), *args]
    if hide_open3d:  # the example needs VTK alone for VTK's formats
        command[1:1] = ["-c", f"import sys, runpy; sys.modules['open3d'] = None; sys.path.insert(0, {str(EXAMPLES)!r}); "
                              "sys.argv = sys.argv[1:]; runpy.run_path(sys.argv[0], run_name='__main__')"]
    done = subprocess.run(command, cwd=cwd, capture_output=True, text=True, timeout=240)
    assert done.returncode == 0, done.stderr
    return done.stdout


@pytest.mark.parametrize("suffix, length, hide_open3d", [
    (".vtk", 0.06, True),   # split: the border and the crease gain midpoints
    (".ply", 0.3, False),   # collapse: the crease's points slide along it, the border's stay
])
def test_remesh_mesh_keeps_border_and_crease(tmp_path, suffix, length, hide_open3d):
    pytest.importorskip("matplotlib")
    source, result = tmp_path / f"disc{suffix}", tmp_path / "out.vtk"
    write_vtk(source, *folded_disc())
    points, faces = read_vtk(source)  # as the example reads it (a PLY keeps float32)
    printed = run("remesh_mesh.py", str(source), str(result), "--length", str(length), "--iterations", "3",
                  "--picture", "both.png", cwd=tmp_path, hide_open3d=hide_open3d)
    assert printed.startswith(f"{len(faces)} faces -> ")
    assert (tmp_path / "both.png").read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    new_points, new_faces = read_vtk(result)
    assert (len(new_faces) > 5 * len(faces)) if length < 0.1 else (len(new_faces) < len(faces) / 2)

    # The border: every input border point is still there, bit for bit, and
    # every border point lies on the input border.
    e, count, _, _ = edges(faces, len(points))
    border = e[count == 1]
    new_e, new_count, _, _ = edges(new_faces, len(new_points))
    new_border = np.unique(new_e[new_count == 1])
    assert np.all(new_count <= 2)
    kept = {p.tobytes() for p in new_points[new_border]}
    assert all(p.tobytes() in kept for p in points[np.unique(border)])
    assert distance_to_segments(new_points[new_border], points[border[:, 0]], points[border[:, 1]]).max() < 1e-12

    # The crease: every sharp edge lies on it, and together they cover it once.
    assert len(sharp_edges(points, faces)) == 12
    sharp = sharp_edges(new_points, new_faces)
    assert np.abs(new_points[np.unique(sharp)][:, 1:]).max() < 1e-12
    assert abs(np.linalg.norm(new_points[sharp[:, 0]] - new_points[sharp[:, 1]], axis=1).sum() - 2.0) < 1e-12


def test_remesh_many_is_the_same_in_any_worker(tmp_path):
    made = {(context, workers): run("remesh_many.py", "--workers", str(workers), "--context", context,
                                    "--iterations", "1", cwd=tmp_path)
            for context, workers in (("fork", 3), ("spawn", 2), ("spawn", 1))}
    first = made["spawn", 1]
    assert len(first.splitlines()) == 6 and "digest" in first
    assert all(text == first for text in made.values())


def example_module():
    sys.path.insert(0, str(EXAMPLES))
    try:
        import remesh_iteration
    finally:
        sys.path.remove(str(EXAMPLES))
    return remesh_iteration


def consecutive_face_pairs(faces):
    """Per edge (in (lower, higher) order) its half-edges in the order of their
    ids part * m + face, each two neighbours a pair of faces, lower first."""
    on_edge = {}
    for part in range(3):
        for f, face in enumerate(faces.tolist()):
            v, w = face[part], face[(part + 1) % 3]
            on_edge.setdefault((min(v, w), max(v, w)), []).append(f)
    rows = [(min(a, b), max(a, b)) for edge in sorted(on_edge) for a, b in zip(on_edge[edge], on_edge[edge][1:])]
    return np.array(rows, np.int64).reshape(-1, 2)


TETRA = np.array([[0, 1, 2], [0, 3, 1], [1, 3, 2], [0, 2, 3]])


# Two separate triangles of int32 ids whose edges (0, 40000) and (32768, 40000)
# have keys 2**32 apart that no other key falls between (n = 2**17).
FAR_KEYS = np.array([[0, 40000, 39999], [32768, 40000, 40001]], np.int32)


@pytest.mark.parametrize("case", ["closed", "shuffled", "open", "four faces on an edge", "doubled", "int32",
                                  "int32, keys past 2**32", "empty"])
def test_face_pairs_are_the_neighbours_on_each_edge(case):
    ri = example_module()
    points, faces = ri.uv_sphere(8, 10)
    faces = {"closed": faces, "shuffled": faces[np.random.default_rng(0).permutation(len(faces))], "open": faces[5:],
             "four faces on an edge": np.vstack([TETRA, np.where(TETRA > 1, TETRA + 2, TETRA)]),
             "doubled": np.vstack([faces, faces]), "int32": faces.astype(np.int32),
             "int32, keys past 2**32": FAR_KEYS, "empty": np.zeros((0, 3), np.int64)}[case]
    got = ri.face_pairs(faces, 2**17 if faces is FAR_KEYS else len(points))
    assert got.dtype == np.int64 and got.flags.c_contiguous
    np.testing.assert_array_equal(got, consecutive_face_pairs(faces))


def test_followed_pairs_follow_their_points():
    ri = example_module()
    pairs = np.array([[0, 1], [1, 2], [2, 3], [4, 5], [5, 6]], np.int64)
    target = np.array([0, 0, 2, 3, 6, 5, 6])  # 1 onto 0, 4 onto 6
    # (0, 1) collapses, (1, 2) becomes (0, 2), (4, 5) becomes (6, 5) = (5, 6) once more.
    np.testing.assert_array_equal(ri.followed(pairs, target), [[0, 2], [2, 3], [5, 6]])
    assert ri.followed(pairs[:1], target).shape == (0, 2)


def refuse_threads(ri, monkeypatch):
    def refuse(self):
        raise RuntimeError("can't start new thread")
    monkeypatch.setattr(ri.threading.Thread, "start", refuse)
    monkeypatch.setattr(ri.Beside, "idle", [])  # no glue thread waits from earlier work either


@pytest.mark.parametrize("how", ["on a thread", "threads=1", "no thread to be had"])
def test_beside_gives_the_value_or_raises_the_error(how, monkeypatch):
    ri = example_module()
    if how == "no thread to be had":
        refuse_threads(ri, monkeypatch)
    threads = 1 if how == "threads=1" else 0
    faces = ri.uv_sphere(8, 10)[1]
    assert ri.Beside(threads, lambda f: f.sum(), faces).result() == faces.sum()
    failed = ri.Beside(threads, np.take, faces, [len(faces) * 3])
    with pytest.raises(IndexError):
        failed.result()


@pytest.mark.parametrize("rows", [0, 1, 2, 7])
@pytest.mark.parametrize("threads", [0, 1, 2])
def test_renumber_in_pieces_is_new_id_of_faces(rows, threads):
    # Fewer rows than pieces leave some pieces empty.
    ri = example_module()
    faces = np.arange(3 * rows, dtype=np.int64).reshape(-1, 3)[::-1].copy()
    new_id = np.random.default_rng(rows).permutation(max(3 * rows, 1))
    want = new_id[faces]
    got = ri.renumber(new_id, faces, threads)
    assert got is faces
    np.testing.assert_array_equal(got, want)


def test_beside_runs_in_a_forked_child():
    # The parent's glue threads wait for work; the child has none of them.
    import os
    ri = example_module()
    assert ri.Beside(0, sum, [1, 2]).result() == 3
    pid = os.fork()
    if pid == 0:
        ok = False
        try:
            faces = ri.renumber(np.arange(9) + 1, np.eye(3, dtype=np.int64), 0)
            ok = ri.Beside(0, sum, [3, 4]).result() == 7 and faces.sum() == 12
        finally:
            os._exit(0 if ok else 1)
    for _ in range(300):
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            assert os.waitstatus_to_exitcode(status) == 0
            return
        time.sleep(0.1)
    os.kill(pid, 9)
    os.waitpid(pid, 0)
    pytest.fail("the forked child hung in its glue")


def bench_module():
    bench = EXAMPLES.parent / "bench"
    sys.path.insert(0, str(bench))
    try:
        import remeshing
    finally:
        sys.path.remove(str(bench))
    return remeshing


@pytest.mark.parametrize("threads, move_rows", [(0, 16), (1, 16), (0, 2**16)])
def test_bench_shuffle_renumbers_by_block_and_goes_back(threads, move_rows, monkeypatch):
    # 72 points in blocks of 16 (the last of 8) move by runs of two blocks
    # but the last, a block at a time or a run at once: every run and block
    # boundary is crossed by some face.
    rm = bench_module()
    monkeypatch.setattr(rm, "MOVE_ROWS", move_rows)
    points, faces = example_module().uv_sphere(8, 10)
    pairs = np.array([[0, 71], [40, 12]], np.int64)
    block, n = 16, len(points)
    rng, reference = np.random.default_rng(5), np.random.default_rng(5)
    order = np.concatenate([start + reference.permutation(min(block, n - start)) for start in range(0, n, block)])
    shuffled, new_faces, new_pairs, got_order = rm.renumbered(rng, points.copy(), faces.copy(), pairs, block,
                                                              threads=threads)
    np.testing.assert_array_equal(got_order, order)
    assert rng.bit_generator.state == reference.bit_generator.state  # no draw more or fewer
    np.testing.assert_array_equal(shuffled, points[order])
    np.testing.assert_array_equal(shuffled[new_faces], points[faces])
    np.testing.assert_array_equal(shuffled[new_pairs], points[pairs])
    back, old_faces, old_pairs = rm.restored(got_order, shuffled, new_faces, new_pairs, block, threads)
    assert back.tobytes() == points.tobytes()
    np.testing.assert_array_equal(old_faces, faces)
    np.testing.assert_array_equal(old_pairs, pairs)


def test_iteration_is_the_same_whether_its_glue_runs_beside_or_not(monkeypatch):
    # The folded disc has a border (fixed points), a crease (feature pairs)
    # and labelled parts: the glue's threads read and renumber all of them.
    import quorel_native as qn
    ri = example_module()
    points, faces = folded_disc(16)
    pairs, fixed = ri.feature_pairs(points, faces, 30.0), ri.border_points(faces, len(points))
    parts = (points[:, 1] > 0).astype(np.int64)
    surface, length = qn.Tree(points, faces), 0.7 * ri.target_length(points, faces)

    def run(threads):
        rng = np.random.default_rng(0)
        return ri.iteration(points, faces, pairs, fixed, surface, length, rng, parts, threads)

    beside, alone = run(0), run(1)
    refuse_threads(ri, monkeypatch)
    for made in (alone, run(0)):
        for got, want in zip(made, beside):
            assert got.dtype == want.dtype
            np.testing.assert_array_equal(got, want)
    assert len(beside[2]) and beside[3].any()  # the crease and the border are still there
    # int32 faces and pairs, as mesh readers often give them, remesh the same
    narrow = ri.iteration(points, faces.astype(np.int32), pairs.astype(np.int32), fixed, surface, length,
                          np.random.default_rng(0), parts, 0)
    for got, want in zip(narrow, beside):
        np.testing.assert_array_equal(got, want)
