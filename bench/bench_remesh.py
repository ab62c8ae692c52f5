"""Isotropic remeshing: one iteration of the module's steps (bench/remeshing.py)
beside CGAL 5.5's Polygon_mesh_processing::isotropic_remeshing.

CGAL runs in a small driver (bench/cgal_isotropic_remeshing.cpp), compiled on
first use into bench/.cache/ and kept running per mesh; each call remeshes a
fresh copy of the input and times the remeshing alone, and that time (not
the pipe, not the copy) is CGAL's side of the ratio. The runner alternates
our iteration and CGAL's and takes the ratio pair by pair. Rows: one
iteration as bench/remeshing.py runs it (the collapse in short calls), the
same with `collapse_edges` in one call run to its stop rule ("to stop"),
three iterations; and, after the table, the peak resident memory of a fresh
process running one iteration, ours beside CGAL's driver.

Why our face count on the UV sphere falls over three iterations (927k, 764k,
719k) while CGAL's stays near 923k: neither the target length (the same L
every iteration) nor the glue (the compaction drops only unused points) but
the collapse's target, the midpoint of two smooth ends, against CGAL's
count that only an end point target explains. Measured on the 640k sphere:
of the edges shorter than 4/5 L left by CGAL's iteration (46% of its edges,
after one iteration and after three), 76% would pass our reach test (no
neighbour farther than 4/3 L from the midpoint) but only 1.4% if the
collapse went onto either end. In the first iteration our collapse stalls
too (run to its stop rule it ends at 927k faces after 26 rounds, as the
short calls do): the split UV sphere is irregular and 48% of its short
edges are out of reach even from the midpoint. Our relaxation then evens
the mesh out, so in the next iteration most short edges pass from the
midpoint and go: short edges 41%, 17%, 12% after iterations one to three,
mean edge 0.87, 0.95, 0.98 L; CGAL's mesh, as regular, keeps its short
edges (45%, mean 0.87 L) because a collapse onto an end reaches 2a from
the far neighbour in a regular mesh of edge a, past 4/3 L for any a above
2/3 L. So our count heads for the target length (640k faces for mean edge
L); CGAL's stays where its first iteration left it.
"""
from __future__ import annotations

import contextlib
import pathlib
import subprocess
import sys

import numpy as np

import quorel_native as qn
import benchlib
import remeshing as rm
from benchlib import Job, Seconds, sphere_with_faces

HERE = pathlib.Path(__file__).resolve().parent


def driver():
    """The compiled CGAL driver; ImportError when it cannot be built."""
    return benchlib.cgal_driver("cgal_isotropic_remeshing")


class CgalServer(benchlib.CgalServer):
    """One driver process holding one mesh and its constrained edges."""

    def __init__(self, points, faces, edges):
        extra = np.array([len(edges)], np.uint64).tobytes() + np.ascontiguousarray(edges, np.int64).tobytes()
        super().__init__(driver(), points, faces, extra)

    def remesh(self, length, iterations):
        """(points, faces, seconds) of CGAL's remeshing of the input."""
        path = pathlib.Path(self.dir) / "out.bin"
        reply = self.ask(f"remesh {length!r} {iterations} {path}")
        if len(reply) != 2:
            raise RuntimeError("CGAL driver failed to remesh")
        raw = np.fromfile(path, np.uint64, 2)
        n, m = int(raw[0]), int(raw[1])
        points = np.fromfile(path, np.float64, 3 * n, offset=16).reshape(n, 3)
        faces = np.fromfile(path, np.int64, 3 * m, offset=16 + 24 * n).reshape(m, 3)
        return points, faces, float(reply[1])


# ---------------------------------------------------------------------------
# Meshes

def target_length(points, faces):
    """The edge of an equilateral triangle of the mean face area."""
    cross = np.cross(points[faces[:, 1]] - points[faces[:, 0]], points[faces[:, 2]] - points[faces[:, 0]])
    area = float(np.linalg.norm(cross, axis=1).sum()) / 2.0 / len(faces)
    return float(np.sqrt(4.0 * area / np.sqrt(3.0)))


def jittered(points, faces, seed=1, share=0.2):
    """Every point moved in a random direction by `share` of its shortest
    edge (so no triangle turns over, even round the poles)."""
    rng = np.random.default_rng(seed)
    e = rm.edges_of(faces)
    lengths = np.linalg.norm(points[e[:, 0]] - points[e[:, 1]], axis=1)
    shortest = np.full(len(points), np.inf)
    np.minimum.at(shortest, e[:, 0], lengths)
    np.minimum.at(shortest, e[:, 1], lengths)
    step = rng.normal(size=points.shape)
    step /= np.linalg.norm(step, axis=1, keepdims=True)
    return points + step * (share * shortest * rng.uniform(size=len(points)))[:, None]


def box(target_faces, size=(1.0, 0.8, 0.6), stretch=(2.2, 1.0, 1.6)):
    """A box whose sides are grids of right triangles, the grid steps along
    x, y and z in the ratios of `stretch` (so the edges range from about 0.6
    to 1.6 times the target length: some to split, some to collapse), about
    `target_faces` faces: (points, faces, feature pairs (the grid edges on
    the box's twelve edges), part labels (the side, the largest on shared
    points))."""
    size, stretch = np.asarray(size, float), np.asarray(stretch, float)
    cells = sum(size[u] * size[v] / (stretch[u] * stretch[v]) for u, v in ((0, 1), (1, 2), (0, 2)))
    step = np.sqrt(4.0 * cells / target_faces)
    counts = np.maximum(2, np.round(size / (stretch * step)).astype(int))
    points, faces, parts = [], [], []
    offset = 0
    for axis in range(3):
        u, v = [k for k in range(3) if k != axis]
        cu, cv = counts[u], counts[v]
        for side in (0, 1):
            s = np.linspace(0.0, size[u], cu + 1)
            t = np.linspace(0.0, size[v], cv + 1)
            ss, tt = np.meshgrid(s, t, indexing="ij")
            grid = np.zeros((ss.size, 3))
            grid[:, u], grid[:, v], grid[:, axis] = ss.ravel(), tt.ravel(), side * size[axis]
            idx = np.arange(ss.size).reshape(ss.shape) + offset
            a, b, c, d = idx[:-1, :-1], idx[1:, :-1], idx[:-1, 1:], idx[1:, 1:]
            tri = np.concatenate([np.stack([a, b, d], -1).reshape(-1, 3), np.stack([a, d, c], -1).reshape(-1, 3)])
            outward = np.zeros(3)
            outward[axis] = 1.0 if side else -1.0
            p0, p1, p2 = (np.vstack(points + [grid])[tri[0, k]] for k in range(3)) if points else \
                (grid[tri[0, k] - offset] for k in range(3))
            if np.dot(np.cross(p1 - p0, p2 - p0), outward) < 0:
                tri = tri[:, [0, 2, 1]]
            points.append(grid)
            faces.append(tri)
            parts.append(np.full(len(grid), 2 * axis + side))
            offset += len(grid)
    points, faces, parts = np.vstack(points), np.vstack(faces), np.concatenate(parts)
    keys = np.round(points / step * 64).astype(np.int64)
    unique, first, inverse = np.unique(keys, axis=0, return_index=True, return_inverse=True)
    label = np.full(len(unique), -1, np.int64)
    np.maximum.at(label, inverse.ravel(), parts)
    points, faces = points[first], inverse.ravel()[faces].astype(np.int64)
    extreme = np.isclose(points, 0.0) | np.isclose(points, size)
    e = np.unique(np.sort(rm.edges_of(faces), axis=1), axis=0)
    on_line = (extreme[e[:, 0]] & extreme[e[:, 1]]).sum(axis=1) >= 2
    return points, faces, e[on_line].astype(np.int64), label


def meshes(size):
    count = 40_000 if size == "small" else 640_000
    p, f = sphere_with_faces(count)
    none = np.zeros((0, 2), np.int64)
    bp, bf, bpairs, bparts = box(count)
    return {
        f"UV sphere {len(f) / 1000:.0f}k": (p, f, none, np.zeros(len(p), np.int64)),
        f"jittered sphere {len(f) / 1000:.0f}k": (jittered(p, f), f, none, np.zeros(len(p), np.int64)),
        f"box {len(bf) / 1000:.0f}k, sharp edges": (bp, bf, bpairs, bparts),
    }


# ---------------------------------------------------------------------------
# Jobs, the table and the figure

class Case:
    """One mesh: its input, the CGAL driver holding it, and the outputs and
    times of the last runs of both sides."""

    def __init__(self, name, points, faces, pairs, parts):
        self.name = name
        self.input = rm.Mesh(points, faces, pairs, parts)
        self.length = target_length(points, faces)
        self.server = None
        self.runs = {}  # (side, iterations, threads, variant) -> dict(mesh, seconds list, clock)
        self.memory = {}  # side -> peak resident bytes of a process running one iteration

    def setup(self):
        if self.server is None:
            self.tree = qn.Tree(self.input.points, self.input.faces)
            self.euler = rm.euler_characteristic(self.input.points, self.input.faces)
            self.server = CgalServer(self.input.points, self.input.faces, self.input.pairs)

    def ours(self, iterations, threads, variant=""):
        clock = rm.Clock()
        mesh = self.input
        with collapse_calls(variant):
            for it in range(iterations):
                mesh = rm.iteration(mesh, self.tree, self.length, threads, it, clock)
        run = self.runs.setdefault(("ours", iterations, threads, variant), {"seconds": []})
        run.update(points=mesh.points, faces=mesh.faces, clock=clock)
        run["seconds"].append(clock.total)
        return Seconds(clock.total)

    def cgal(self, iterations):
        points, faces, seconds = self.server.remesh(self.length, iterations)
        run = self.runs.setdefault(("CGAL", iterations, 1, ""), {"seconds": []})
        run.update(points=points, faces=faces)
        run["seconds"].append(seconds)
        return Seconds(seconds)

    def seconds(self, side, iterations, threads=1, variant=""):
        run = self.runs.get((side, iterations, threads, variant))
        return float(np.median(run["seconds"][1:] or run["seconds"])) if run else None

    def quality(self, side, iterations, variant=""):
        key = next((k for k in self.runs if k[0] == side and k[1] == iterations and k[3] == variant), None)
        if key is None:
            return None
        run = self.runs[key]
        if "quality" not in run:
            run["quality"] = rm.quality(run["points"], run["faces"], self.length, self.tree, self.euler,
                                        self.input.points)
        return run["quality"]

    def measure_memory(self):
        """Peak resident memory of a fresh process running one iteration on
        all cores (ours: Python, NumPy, the module, the input, its Tree and
        the iteration; CGAL: its driver reading the mesh, building it and
        remeshing it once), as /usr/bin/time -v reports it."""
        folder = pathlib.Path(self.server.dir)
        np.savez(folder / "input.npz", points=self.input.points, faces=self.input.faces,
                 pairs=self.input.pairs, parts=self.input.parts, length=self.length)
        self.memory["ours"] = peak_rss([sys.executable, __file__, "--one", str(folder / "input.npz")])
        self.memory["CGAL"] = peak_rss([str(driver()), str(folder / "mesh.bin")],
                                       f"remesh {self.length!r} 1 {folder / 'peak.bin'}\n")


STOP_ROUNDS = 1_000_000  # a collapse call that ends by its stop rule, not by its rounds


@contextlib.contextmanager
def collapse_calls(variant):
    """The iteration's collapse as it stands (""), or ("to stop") one call of
    collapse_edges run until its stop rule ends it."""
    if variant != "to stop":
        yield
        return
    saved = rm.COLLAPSE_CALLS, rm.COLLAPSE_ROUNDS
    rm.COLLAPSE_CALLS, rm.COLLAPSE_ROUNDS = 1, STOP_ROUNDS
    try:
        yield
    finally:
        rm.COLLAPSE_CALLS, rm.COLLAPSE_ROUNDS = saved


def peak_rss(command, stdin=""):
    """Maximum resident set size in bytes of `command`, by /usr/bin/time -v."""
    done = subprocess.run(["/usr/bin/time", "-v", *command], input=stdin, capture_output=True, text=True)
    if done.returncode != 0:
        raise RuntimeError(f"{command[0]} failed: {done.stderr[-500:]}")
    line = next(x for x in done.stderr.splitlines() if "Maximum resident set size" in x)
    return int(line.split(":")[1]) * 1024


def one_iteration(path):
    """The process that measure_memory watches: one iteration on all cores."""
    data = np.load(path)
    mesh = rm.Mesh(data["points"], data["faces"], data["pairs"], data["parts"])
    rm.iteration(mesh, qn.Tree(mesh.points, mesh.faces), float(data["length"]), 0)


ROWS = (("", 1, "x1"), ("to stop", 1, "x1 to stop"), ("", 3, "x3"))


def print_table(cases):
    print()
    print("Isotropic remeshing, target edge L = edge of an equilateral triangle of the input's mean face area. "
          "Seconds per iteration (ours: wall time of the Python iteration; CGAL: its own timer, one thread). "
          "'to stop': collapse_edges in one call run to its stop rule.")
    head = (f"  {'mesh':<28} {'side':<18} {'s/it 1 thr':>10} {'s/it all':>9} {'faces':>9} {'in band':>8} "
            f"{'min ang':>8} {'<20 deg':>8} {'<30 deg':>8} {'val 6':>6} {'to in/L':>8} {'from in/L':>9}  manifold")
    print(head)
    print("  " + "-" * (len(head) - 2))
    for case in cases:
        for variant, iterations, label in ROWS:
            for side in ("ours", "CGAL"):
                q = case.quality(side, iterations, variant if side == "ours" else "")
                if q is None or (side == "CGAL" and variant):
                    continue
                if side == "ours":
                    one = case.seconds("ours", iterations, 1, variant)
                    every = case.seconds("ours", iterations, 0, variant)
                else:
                    one, every = case.seconds("CGAL", iterations), None
                fmt = lambda s: "-" if s is None else f"{s / iterations:.3f}"  # noqa: E731
                print(f"  {case.name:<28} {side + ' ' + label:<18} {fmt(one):>10} {fmt(every):>9} "
                      f"{q['faces']:>9} {q['in band']:>8.3f} {q['min angle']:>8.2f} {q['below 20']:>8.4f} "
                      f"{q['below 30']:>8.4f} {q['valence 6']:>6.3f} {q['to input/L']:>8.1e} "
                      f"{q['from input/L']:>9.4f}  {q['manifold']}")
    if any(case.memory for case in cases):
        print()
        print("Peak memory of a process running one iteration (maximum resident set, /usr/bin/time -v; ours "
              "on all cores, with Python, NumPy, the input and its Tree):")
        for case in cases:
            if case.memory:
                ours, cgal = case.memory["ours"], case.memory["CGAL"]
                print(f"  {case.name:<28} ours {ours / 2**20:7.0f} MiB, CGAL {cgal / 2**20:7.0f} MiB "
                      f"({ours / cgal:.2f}x CGAL's; target at most 1x)")
    print()
    print("Where our time goes, one iteration (seconds; 'callbacks' inside check/permutation, 'between' the "
          "NumPy glue outside the module's functions that the iteration waits for):")
    for case in cases:
        for variant in ("", "to stop"):
            for threads, label in ((0, "all cores"), (1, "1 thread")):
                run = case.runs.get(("ours", 1, threads, variant))
                if not run:
                    continue
                clock = run["clock"]
                parts = ", ".join(f"{k} {v:.3f}" for k, v in sorted(clock.calls.items(), key=lambda kv: -kv[1]))
                print(f"  {case.name} ({label}{', ' + variant if variant else ''}, {clock.total:.3f} s): {parts}; "
                      f"callbacks {clock.callbacks:.4f} ({clock.callbacks / clock.total:.1%}); between "
                      f"{clock.between():.3f} ({clock.between() / clock.total:.1%})")
    print()


def _render(ax, points, faces, keep, project, title):
    from matplotlib.collections import PolyCollection

    tri = faces[keep]
    xy = project(points)[tri]
    a, b, c = (points[tri[:, k]] for k in range(3))

    def angle(p, q, r):
        u, v = q - p, r - p
        cos = (u * v).sum(1) / (np.linalg.norm(u, axis=1) * np.linalg.norm(v, axis=1))
        return np.degrees(np.arccos(np.clip(cos, -1.0, 1.0)))

    smallest = np.minimum(np.minimum(angle(a, b, c), angle(b, c, a)), angle(c, a, b))
    shapes = PolyCollection(xy, array=smallest, cmap="viridis", clim=(0, 60), edgecolors="k", linewidths=0.3)
    ax.add_collection(shapes)
    ax.autoscale_view()
    ax.set_aspect("equal")
    ax.set_xticks([])
    ax.set_yticks([])
    ax.set_title(title, fontsize=9)
    return shapes


def write_figure(cases, path):
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    sphere, box_case = cases[0], cases[-1]
    fig, axes = plt.subplots(3, 2, figsize=(11, 15))
    for ax, case in ((axes[0, 0], sphere), (axes[0, 1], box_case)):
        for side, colour in (("ours", "tab:blue"), ("CGAL", "tab:orange")):
            q = case.quality(side, 1)
            ax.hist(q["lengths"], bins=np.linspace(0, 2, 101), histtype="step", color=colour,
                    label=f"{side}: {q['in band']:.0%} in band", density=True)
        for x in (0.8, 4.0 / 3.0):
            ax.axvline(x, color="k", linestyle="--", linewidth=0.8)
        ax.set_xlabel("edge length / L (dashed: 4/5 and 4/3)")
        ax.set_title(f"{case.name}: edge lengths after one iteration", fontsize=9)
        ax.legend(fontsize=8)
    radius = 12 * sphere.length
    for ax, side in ((axes[1, 0], "ours"), (axes[1, 1], "CGAL")):
        run = next(r for k, r in sphere.runs.items() if k[0] == side and k[1] == 1 and not k[3])
        p, f = run["points"], run["faces"]
        keep = (p[f, 2].min(axis=1) > 0) & (np.hypot(p[f, 0], p[f, 1]).max(axis=1) < radius)
        q = sphere.quality(side, 1)
        shapes = _render(ax, p, f, keep, lambda pts: pts[:, :2],
                         f"{side}: {sphere.name}, round the north pole, from above\n"
                         f"min angle {q['min angle']:.1f}, valence 6 {q['valence 6']:.2f}")
    fig.colorbar(shapes, ax=axes[1:, :], shrink=0.5, label="smallest angle of a triangle (degrees)")
    size = box_case.input.points.max(axis=0)
    x0, reach = 0.3 * size[0], 12 * box_case.length

    def unfold(pts):
        out = np.empty((len(pts), 2))
        out[:, 0] = pts[:, 0]
        top = np.isclose(pts[:, 2], size[2])
        out[:, 1] = np.where(top, pts[:, 1] - size[1], size[2] - pts[:, 2])
        return out

    for ax, side in ((axes[2, 0], "ours"), (axes[2, 1], "CGAL")):
        run = next(r for k, r in box_case.runs.items() if k[0] == side and k[1] == 1 and not k[3])
        p, f = run["points"], run["faces"]
        on = np.isclose(p[:, 2], size[2]) | np.isclose(p[:, 1], size[1])
        uv = unfold(p)
        keep = on[f].all(axis=1) & (uv[f, 0].min(axis=1) > x0) & (uv[f, 0].max(axis=1) < x0 + 2 * reach) & \
            (np.abs(uv[f, 1]).max(axis=1) < reach)
        q = box_case.quality(side, 1)
        _render(ax, p, f, keep, unfold, f"{side}: {box_case.name}\nalong a sharp edge (red; top and side "
                f"unfolded)\nmin angle {q['min angle']:.1f}, valence 6 {q['valence 6']:.2f}")
        ax.axhline(0.0, color="r", linewidth=0.8)
    fig.savefig(path, dpi=110)
    plt.close(fig)


def jobs(size):
    driver()
    cases = [Case(name, *mesh) for name, mesh in meshes(size).items()]
    full = size == "full"
    out = []

    def finish():
        for case in cases:
            if case.server is not None:  # a mesh that --only left out was never set up
                case.measure_memory()
        print_table(cases)
        # The figure shows the UV sphere and the box after one iteration.
        shown = [case.quality(side, 1) for case in (cases[0], cases[-1]) for side in ("ours", "CGAL")]
        if full and all(q is not None for q in shown):
            write_figure(cases, HERE / "remesh.png")
            print(f"figure: {HERE / 'remesh.png'}")

    def note(seconds, case, iterations, threads, variant):
        q, c = case.quality("ours", iterations, variant), case.quality("CGAL", iterations)
        target = {0: "target >= 10x", 1: "target >= 1.5x"}[threads] if iterations == 1 else ""
        return f"{q['faces']} faces (CGAL {c['faces']})" + (f"; {target}" if target else "")

    # Each job also runs once to warm up; the quality figures are those of
    # the last run (the same mesh whatever the thread count).
    for case in cases:
        for iterations, threads, variant, repeat in ((1, 0, "", 3), (1, 1, "", 1), (1, 0, "to stop", 3),
                                                     (1, 1, "to stop", 1), (3, 0, "", 1)):
            label = ("all cores" if threads == 0 else "1 thread") + (f", collapse {variant}" if variant else "")
            out.append(Job(
                f"remesh {case.name}, {iterations} it, {label}",
                lambda case=case, iterations=iterations, threads=threads, variant=variant:
                    case.ours(iterations, threads, variant),
                f"CGAL isotropic x{iterations}",
                lambda case=case, iterations=iterations: case.cgal(iterations),
                note=lambda s, case=case, iterations=iterations, threads=threads, variant=variant:
                    note(s, case, iterations, threads, variant),
                setup=case.setup, repeat=repeat, finish=finish))
    return out


if __name__ == "__main__":
    if sys.argv[1:2] == ["--one"]:
        one_iteration(sys.argv[2])
