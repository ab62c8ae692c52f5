# Type stub of the native module quorel_native: the names it has, their
# parameters in the order and with the defaults of the module's own text
# signatures, and the array types it takes and returns. Every parameter may
# be given by position or by keyword. README.md holds the full reference.
#
# An argument typed NDArray[np.float64] must be a NumPy array of exactly
# that element type (no conversion is made); `threads` takes any
# non-negative integer, `fused` a bool or a NumPy bool.
from typing import Callable, Final, Literal, SupportsIndex, final

import numpy as np
from numpy.typing import NDArray

__all__ = [
    "__version__",
    "UNSURE_DISTANCE",
    "UNSURE_POINT",
    "UNSURE_CELL",
    "Tree",
    "crossing_pairs",
    "crossing_tests",
    "dot3",
    "sort_int64",
    "sort_int32",
    "argsort_int64",
    "argsort_int32",
    "argsort_float64",
    "collapse_edges",
    "collapse_arithmetic",
    "adaptive_pick",
    "adaptive_arithmetic",
    "flip_edges",
    "split_edges",
    "relax_points",
    "undo_turned",
    "spread_parts",
    "PairMemory",
    "fill_crossing_mask",
    "fill_crossing_counts",
    "fill_untangle",
    "fill_segment_hits",
    "edt_feature_transform",
    "edt_distances",
]

__version__: Final[str]

UNSURE_DISTANCE: Final = 1
"""Tree.query flag: another face is nearly as near; the distance is sure, the face may not be."""
UNSURE_POINT: Final = 2
"""Tree.query flag: faces at exactly the same distance give different closest points."""
UNSURE_CELL: Final = 4
"""Tree.query flag: several faces lie at exactly the same distance; the lowest id is given."""

_Threads = SupportsIndex
_Dot = Literal["plain", "fused", "lanes"]
_Bool = bool | np.bool_

@final
class Tree:
    """A bounding-volume tree over a triangle mesh, for closest-point queries.

    points (n, 3) float64, faces (m, 3) int64 (m >= 1). Faces without an area
    are kept out of the search. fused=True measures as a VTK built with fused
    multiply-adds.
    """

    def __new__(
        cls,
        points: NDArray[np.float64],
        faces: NDArray[np.int64],
        threads: _Threads = 0,
        fused: _Bool = False,
    ) -> Tree: ...
    def query(
        self, /, queries: NDArray[np.float64], threads: _Threads = 0
    ) -> tuple[NDArray[np.float64], NDArray[np.int64], NDArray[np.float64], NDArray[np.uint8]]:
        """Closest points (k, 3) float64, face ids (k,) int64, squared distances
        (k,) float64 and flags (k,) uint8 of the (k, 3) float64 queries."""
    @property
    def triangles(self) -> int:
        """How many triangles it was given (those without an area are not searched)."""
    @property
    def fused(self) -> bool:
        """Whether it measures as a VTK built with fused multiply-adds."""

def crossing_pairs(
    points: NDArray[np.float64],
    faces: NDArray[np.int64],
    threads: _Threads = 0,
    fused: _Bool = False,
) -> NDArray[np.int64]:
    """The (k, 2) int64 pairs of faces that cross or overlap, lower id first, sorted."""

def crossing_tests(
    tri_a: NDArray[np.float64],
    tri_b: NDArray[np.float64],
    scale: NDArray[np.float64],
    fused: _Bool = False,
) -> NDArray[np.uint8]:
    """(k,) uint8: 1 edge hits, 2 coplanar overlap, 4 transversal crossing, for (k, 3, 3) pairs."""

def dot3(a: NDArray[np.float64], b: NDArray[np.float64], fused: _Bool = False) -> NDArray[np.float64]:
    """(k,) float64 row-wise dot products of two (k, 3) arrays, as the crossing tests compute them."""

def sort_int64(a: NDArray[np.int64]) -> None:
    """a.sort() in place, for a contiguous 1-D int64 array."""

def sort_int32(a: NDArray[np.int32]) -> None:
    """a.sort() in place, for a contiguous 1-D int32 array."""

def argsort_int64(a: NDArray[np.int64]) -> NDArray[np.int64]:
    """np.argsort(a, kind="stable") of a contiguous 1-D int64 array."""

def argsort_int32(a: NDArray[np.int32]) -> NDArray[np.int64]:
    """np.argsort(a, kind="stable") of a contiguous 1-D int32 array."""

def argsort_float64(a: NDArray[np.float64]) -> NDArray[np.int64]:
    """np.argsort(a, kind="stable") of a contiguous 1-D float64 array (NaNs last)."""

def collapse_edges(
    points: NDArray[np.float64],
    faces: NDArray[np.int64],
    pairs: NDArray[np.int64],
    fixed: NDArray[np.bool_],
    lengths: tuple[float, float, float],
    cosines: tuple[float, float, float, float],
    stop_share: float,
    rounds: SupportsIndex,
    passes: SupportsIndex,
    dot: _Dot,
    check: Callable[[], object],
    permutation: Callable[[int], NDArray[np.int64]],
    tolerated: Callable[[NDArray[np.float64]], NDArray[np.bool_]] | None = None,
    threads: _Threads = 0,
) -> tuple[NDArray[np.float64], NDArray[np.int64], NDArray[np.int64], int]:
    """(points (n, 3), faces (m', 3) int64, target (n,) int64, rounds done) after rounds of
    short-edge collapse."""

def collapse_arithmetic(
    x: NDArray[np.float64],
    y: NDArray[np.float64],
    z: NDArray[np.float64],
    dot: _Dot,
) -> tuple[
    NDArray[np.float64],
    NDArray[np.float64],
    NDArray[np.float64],
    NDArray[np.float64],
    NDArray[np.float64],
    NDArray[np.float64],
]:
    """(einsum dots (n,), (x * y).sum(1) (n,), norms (n,), unit x (n, 3), cross(x, y) (n, 3),
    means of x, y, z (n, 3)), in the arithmetic of the collapse."""

def adaptive_pick(
    points: NDArray[np.float64],
    faces: NDArray[np.int64],
    edges: NDArray[np.int64],
    a: NDArray[np.int64],
    b: NDArray[np.int64],
    middle: NDArray[np.float64],
    running: NDArray[np.int64],
    free: NDArray[np.bool_],
    surface: NDArray[np.float64],
    normals: NDArray[np.float64],
    degenerate: NDArray[np.bool_],
    numbers: tuple[float, float, float],
    counts: tuple[SupportsIndex, SupportsIndex],
    repair: _Bool,
    dot: _Dot,
    facing_away: Callable[[NDArray[np.float64], NDArray[np.float64]], NDArray[np.bool_]] | None = None,
    threads: _Threads = 0,
) -> NDArray[np.bool_]:
    """(c,) bool: which of the c collapse candidates (a[i], b[i] joined at middle[i]) collapse."""

def adaptive_arithmetic(
    corners: NDArray[np.float64],
    no_area: float,
    dot: _Dot,
) -> tuple[NDArray[np.float64], NDArray[np.float64], NDArray[np.bool_], NDArray[np.float64]]:
    """(largest cosines (k,), unit normals (k, 3), flat flags (k,), means (k, 3)) of (k, 3, 3) triangles."""

def flip_edges(
    points: NDArray[np.float64],
    faces: NDArray[np.int64],
    pairs: NDArray[np.int64],
    region: NDArray[np.bool_] | None,
    rounds: SupportsIndex,
    cosines: tuple[float, float, float],
    flats: tuple[float, float],
    stop_share: float,
    dot: _Dot,
    check: Callable[[], object],
    tolerated: Callable[[NDArray[np.float64]], NDArray[np.bool_]] | None = None,
    threads: _Threads = 0,
) -> NDArray[np.int64]:
    """The faces (m, 3) int64 after rounds of edge flips."""

def split_edges(
    points: NDArray[np.float64],
    faces: NDArray[np.int64],
    pairs: NDArray[np.int64],
    fixed: NDArray[np.bool_],
    max_length: float,
    max_faces: SupportsIndex,
    rounds: SupportsIndex,
    flips: SupportsIndex,
    cosines: tuple[float, float, float],
    flats: tuple[float, float],
    stop_share: float,
    dot: _Dot,
    check: Callable[[], object],
    tolerated: Callable[[NDArray[np.float64]], NDArray[np.bool_]] | None = None,
    threads: _Threads = 0,
) -> tuple[NDArray[np.float64], NDArray[np.int64], NDArray[np.int64], bool]:
    """(points (n', 3), faces (m', 3) int64, pairs (k', 2) int64, changed) after rounds of
    long-edge splits, each followed by Delaunay flips round the new triangles."""

def relax_points(
    points: NDArray[np.float64],
    faces: NDArray[np.int64],
    pairs: NDArray[np.int64],
    fixed: NDArray[np.bool_],
    cosines: tuple[float, float],
    flat: float,
    weight: float,
    dot: _Dot,
    threads: _Threads = 0,
) -> NDArray[np.float64]:
    """The points (n, 3) float64 after one pass of tangential relaxation and the undo step."""

def undo_turned(
    before: NDArray[np.float64],
    after: NDArray[np.float64],
    faces: NDArray[np.int64],
    joined: NDArray[np.int64],
    cosines: tuple[float, float],
    flat: float,
    dot: _Dot,
    threads: _Threads = 0,
) -> NDArray[np.float64]:
    """after (n, 3) float64 with the moves put back that turn, flatten or fold triangles."""

def spread_parts(faces: NDArray[np.int64], parts: NDArray[np.int64], n: SupportsIndex) -> NDArray[np.int64]:
    """(n,) int64: parts, then labels for the new points spread over shared faces."""

@final
class PairMemory:
    """The pairs fill_crossing_counts has tested, and their answers; len() counts them."""

    def __new__(cls) -> PairMemory: ...
    def __len__(self) -> int: ...

def fill_crossing_mask(
    points: NDArray[np.float64],
    patch: NDArray[np.int64],
    others: NDArray[np.int64],
    stop_at_first: _Bool = False,
    threads: _Threads = 0,
    fused: _Bool = False,
) -> NDArray[np.bool_]:
    """(k,) bool: which of the (k, 3) patch triangles cross one of the (m, 3) others."""

def fill_crossing_counts(
    points: NDArray[np.float64],
    triangles: NDArray[np.int64],
    others: NDArray[np.int64],
    memory: PairMemory | None = None,
    fused: _Bool = False,
) -> NDArray[np.int64]:
    """(k,) int64: how many of the (m, 3) others each of the (k, 3) triangles crosses."""

def fill_untangle(
    points: NDArray[np.float64],
    patch: NDArray[np.int64],
    nearby: NDArray[np.int64],
    mesh_edges: NDArray[np.int64],
    threads: _Threads = 0,
    fused: _Bool = False,
) -> tuple[NDArray[np.int64], bool]:
    """(the patch after the flips (k, 3) int64, whether nothing crosses any more)."""

def fill_segment_hits(
    p0: NDArray[np.float64],
    p1: NDArray[np.float64],
    triangles: NDArray[np.float64],
    fused: _Bool = False,
) -> NDArray[np.bool_]:
    """(k,) bool: whether segment p0[i] -> p1[i] passes through triangle i, (k, 9) corners."""

def edt_feature_transform(
    free: NDArray[np.bool_],
    out: NDArray[np.int32] | NDArray[np.int16],
    sampling: NDArray[np.float64] | None = None,
    fused: _Bool = False,
    threads: _Threads = 0,
) -> None:
    """Writes into out, shaped (free.ndim,) + free.shape, the indices of each cell's
    nearest False cell, as scipy.ndimage.distance_transform_edt(free, return_indices=True)."""

def edt_distances(
    indices: NDArray[np.int32] | NDArray[np.int16],
    out: NDArray[np.float64] | NDArray[np.float32],
    sampling: NDArray[np.float64] | None = None,
    threads: _Threads = 0,
) -> None:
    """Writes into out, shaped indices.shape[1:], each cell's distance to the cell its indices name."""
