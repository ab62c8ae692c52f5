#include "split.hpp"

#include "buffers.hpp"
#include "hash_tables.hpp"
#include "parallel.hpp"
#include "split_flips.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <functional>
#include <limits>

namespace qn {

namespace {

// The middle of two finite coordinates. Where their sum overflows, halving
// each first is exact (the halves are far from the subnormals then), so no
// other midpoint changes and the new point stays finite.
double midpoint(double a, double b) {
    const double sum = a + b;
    return std::isinf(sum) ? a * 0.5 + b * 0.5 : sum * 0.5;
}

// Least piece lengths of the parallel loops.
constexpr std::size_t EDGE_PIECE = 4096;     // per-edge steps
constexpr std::size_t REGION_PIECE = 8192;   // the ring passes' per-face loops
constexpr std::size_t FACE_PIECE = 8192;     // other per-face steps
// Fixed chunks of the ordered compactions and of the retriangulation; their
// boundaries never depend on the thread count.
constexpr std::size_t CHUNK = 16384;

constexpr std::int32_t NOT_SPLIT = -1;

// The candidates whose midpoint coincides with no other candidate's and
// with no existing point, in their order. Points are the same when their
// words are (so -0.0 and +0.0 are one): the midpoints go into a table of
// slots, marking out those that repeat, and each existing point marks out
// the midpoint of its words.
std::vector<std::uint32_t> lone_midpoints(std::span<const Vec3> points, std::span<const Vec3> midpoints) {
    const std::size_t k = midpoints.size();
    if (k == 0) return {};
    std::vector<std::uint8_t> marks(k, 0);  // 1: out
    PointSlots slots;
    slots.enter(midpoints, marks.data());
    slots.mark_matches(points, marks.data());
    return ordered_indices(k, CHUNK, [out = marks.data()](std::size_t c) { return out[c] == 0; });
}

// How a face is cut: `kind` (below) and the corner its new faces start from.
enum Kind : std::uint8_t { WHOLE, ONE, TWO_AT_C0_M1, TWO_AT_M0_C2, THREE };
struct Cut {
    std::uint8_t kind;
    std::uint8_t from;
};

Cut cut_of(const Face& face, const std::int32_t* split, std::span<const Vec3> points) {
    const bool s0 = split[0] != NOT_SPLIT, s1 = split[1] != NOT_SPLIT, s2 = split[2] != NOT_SPLIT;
    const int count = s0 + s1 + s2;
    if (count == 0) return {WHOLE, 0};
    if (count == 3) return {THREE, 0};
    if (count == 1) return {ONE, static_cast<std::uint8_t>(s0 ? 0 : s1 ? 1 : 2)};
    // Two: start after the edge left whole, and cut the quadrilateral
    // (c0, M0, M1, c2) along its shorter diagonal, c0-M1 on a tie.
    const int whole = !s0 ? 0 : !s1 ? 1 : 2;
    const int f = (whole + 1) % 3;
    const Vec3& c0 = points[face[f]];
    const Vec3& c2 = points[face[(f + 2) % 3]];
    const Vec3& m0 = points[static_cast<std::uint32_t>(split[f])];
    const Vec3& m1 = points[static_cast<std::uint32_t>(split[(f + 1) % 3])];
    const bool at_c0_m1 = cut_along_c0_m1(norm3(sub3(m0, c2)), norm3(sub3(c0, m1)));
    return {static_cast<std::uint8_t>(at_c0_m1 ? TWO_AT_C0_M1 : TWO_AT_M0_C2), static_cast<std::uint8_t>(f)};
}

// The new face list: every face goes into one of twelve lists by its cut,
// and the lists follow each other in order, each in the order of the faces
// it comes from. Returns the faces, or none when they would be too many.
struct Retriangulation {
    std::vector<Face> faces;
    std::size_t whole = 0;  // the faces kept as they were, at the front
    bool too_many = false;
};

Retriangulation retriangulate(std::span<const Face> faces, std::span<const std::uint32_t> corner_edges,
                              std::span<const std::int32_t> split_point, std::span<const Vec3> points) {
    const std::size_t m = faces.size();
    std::vector<Cut> cuts(m);
    parallel_for(0, m, FACE_PIECE, [&](std::size_t lo, std::size_t hi) {
        for (std::size_t f = lo; f < hi; ++f) {
            const std::int32_t split[3] = {split_point[corner_edges[3 * f]], split_point[corner_edges[3 * f + 1]],
                                           split_point[corner_edges[3 * f + 2]]};
            cuts[f] = cut_of(faces[f], split, points);
        }
    });
    // Per fixed chunk the faces of each kind, then where each chunk starts.
    const std::size_t chunks = (m + CHUNK - 1) / CHUNK;
    std::vector<std::array<std::uint64_t, 5>> base(chunks + 1, std::array<std::uint64_t, 5>{});
    parallel_chunks(m, CHUNK, [&](std::size_t c, std::size_t lo, std::size_t hi) {
        std::array<std::uint64_t, 5> k{};
        for (std::size_t f = lo; f < hi; ++f) ++k[cuts[f].kind];
        base[c + 1] = k;
    });
    for (std::size_t c = 0; c < chunks; ++c)
        for (int k = 0; k < 5; ++k) base[c + 1][k] += base[c][k];
    const std::array<std::uint64_t, 5>& total = base[chunks];
    const std::uint64_t twos = total[TWO_AT_C0_M1] + total[TWO_AT_M0_C2];
    const std::uint64_t size = total[WHOLE] + 2 * total[ONE] + 3 * twos + 4 * total[THREE];
    Retriangulation out;
    out.whole = total[WHOLE];
    if (size >= SPLIT_FACE_LIMIT) {
        out.too_many = true;
        return out;
    }
    // Where each of the twelve lists starts.
    std::array<std::uint64_t, 12> list{};
    const std::uint64_t lengths[12] = {total[WHOLE],        total[ONE],          total[ONE],
                                       twos,                total[TWO_AT_C0_M1], total[TWO_AT_C0_M1],
                                       total[TWO_AT_M0_C2], total[TWO_AT_M0_C2], total[THREE],
                                       total[THREE],        total[THREE],        total[THREE]};
    for (int l = 1; l < 12; ++l) list[l] = list[l - 1] + lengths[l - 1];

    out.faces.resize(size);
    Face* dst = out.faces.data();
    parallel_chunks(m, CHUNK, [&](std::size_t c, std::size_t lo, std::size_t hi) {
        std::array<std::uint64_t, 5> at = base[c];
        for (std::size_t f = lo; f < hi; ++f) {
            const Cut cut = cuts[f];
            const Face& face = faces[f];
            const int r = cut.from;
            const std::uint32_t c0 = face[r], c1 = face[(r + 1) % 3], c2 = face[(r + 2) % 3];
            auto mid = [&](int k) {
                return static_cast<std::uint32_t>(split_point[corner_edges[3 * f + (r + k) % 3]]);
            };
            switch (cut.kind) {
            case WHOLE:
                dst[list[0] + at[WHOLE]++] = face;
                break;
            case ONE: {
                const std::uint64_t i = at[ONE]++;
                const std::uint32_t m0 = mid(0);
                dst[list[1] + i] = {c0, m0, c2};
                dst[list[2] + i] = {m0, c1, c2};
                break;
            }
            case TWO_AT_C0_M1:
            case TWO_AT_M0_C2: {
                // The corner face into list 3, the quadrilateral's two
                // halves into lists 4 and 5 (cut c0-M1) or 6 and 7 (M0-c2).
                const std::uint64_t two = at[TWO_AT_C0_M1] + at[TWO_AT_M0_C2];
                const std::uint64_t i = at[cut.kind]++;
                const std::uint32_t m0 = mid(0), m1 = mid(1);
                const bool at_c0_m1 = cut.kind == TWO_AT_C0_M1;
                dst[list[3] + two] = {m0, c1, m1};
                dst[list[at_c0_m1 ? 4 : 6] + i] = at_c0_m1 ? Face{c0, m0, m1} : Face{c0, m0, c2};
                dst[list[at_c0_m1 ? 5 : 7] + i] = at_c0_m1 ? Face{c0, m1, c2} : Face{m0, m1, c2};
                break;
            }
            default: {
                const std::uint64_t i = at[THREE]++;
                const std::uint32_t m0 = mid(0), m1 = mid(1), m2 = mid(2);
                dst[list[8] + i] = {c0, m0, m2};
                dst[list[9] + i] = {c1, m1, m0};
                dst[list[10] + i] = {c2, m2, m1};
                dst[list[11] + i] = {m0, m1, m2};
                break;
            }
            }
        }
    });
    return out;
}

// The pairs after a round: a pair naming a cut edge (lo, hi) with new point
// M becomes (lo, M) and (hi, M). When none was cut the pairs stay exactly as
// they are; otherwise the new list is sorted and freed of repeats. `keys`
// are those of the round's edges, ascending, split_point[e] the new point
// of edge e.
bool carry_pairs(std::vector<IdPair>& pairs, std::span<const std::uint64_t> keys, std::uint64_t n,
                 std::span<const std::int32_t> split_point) {
    if (pairs.empty() || keys.empty()) return false;
    std::vector<IdPair> carried;
    carried.reserve(pairs.size());
    bool cut = false;
    for (const IdPair& p : pairs) {
        const std::uint64_t key = edge_key(n, p[0], p[1]);
        const auto at = std::lower_bound(keys.begin(), keys.end(), key);
        const std::size_t e = static_cast<std::size_t>(at - keys.begin());
        if (at != keys.end() && *at == key && split_point[e] != NOT_SPLIT) {
            const auto m = static_cast<std::uint32_t>(split_point[e]);
            carried.push_back({p[0], m});
            carried.push_back({p[1], m});
            cut = true;
        } else {
            carried.push_back(p);
        }
    }
    if (!cut) return false;
    std::sort(carried.begin(), carried.end());
    carried.erase(std::unique(carried.begin(), carried.end()), carried.end());
    pairs = std::move(carried);
    return true;
}

// Delaunay flips on the faces within two rings of the new faces (those
// from `first_new` on), the first ring being the region they may flip in.
// The flips see the sub-mesh of those faces in face order; when that is
// every face, they run on the faces in place, with no copy.
HookStatus flip_round_new(SplitMesh& mesh, std::size_t first_new, const SplitSettings& settings, CheckHook check,
                          ToleratedHook tolerated) {
    // The two rings as grow_region grows them, in three passes: the corners
    // of the new faces are marked 1; the faces with a corner marked 1 make
    // the first ring, and their corners not yet marked are marked 2 (a mark
    // 1 is never overwritten, so the first ring's reads see only the new
    // faces' marks); the faces with a marked corner make the second. The
    // passes read through local pointers, which their atomic stores do not
    // make them load again.
    const std::size_t m = mesh.faces.size();
    std::vector<std::uint8_t> ring1(m);
    std::vector<std::uint32_t> sub_ids;
    {
        std::vector<std::uint8_t> marked(mesh.points.size(), 0);
        const Face* const faces = mesh.faces.data();
        std::uint8_t* const marks = marked.data();
        std::uint8_t* const first = ring1.data();
        auto mark = [marks](std::uint32_t v) { return std::atomic_ref<std::uint8_t>(marks[v]); };
        parallel_for(first_new, m, REGION_PIECE, [=](std::size_t lo, std::size_t hi) {
            for (std::size_t f = lo; f < hi; ++f)
                for (std::uint32_t v : faces[f]) mark(v).store(1, std::memory_order_relaxed);
        });
        parallel_for(0, m, REGION_PIECE, [=](std::size_t lo, std::size_t hi) {
            for (std::size_t f = lo; f < hi; ++f) {
                const Face face = faces[f];
                const bool in = mark(face[0]).load(std::memory_order_relaxed) == 1 ||
                                mark(face[1]).load(std::memory_order_relaxed) == 1 ||
                                mark(face[2]).load(std::memory_order_relaxed) == 1;
                first[f] = in;
                if (in)
                    for (std::uint32_t v : face)
                        if (mark(v).load(std::memory_order_relaxed) == 0) mark(v).store(2, std::memory_order_relaxed);
            }
        });
        sub_ids = ordered_indices(m, CHUNK, [=](std::size_t f) {
            return (marks[faces[f][0]] | marks[faces[f][1]] | marks[faces[f][2]]) != 0;
        });
    }
    if (sub_ids.size() == m) {
        drop(sub_ids);
        return split_flip_rounds(mesh.points, mesh.faces, mesh.pairs, ring1, settings.flips, settings.flip, check,
                                 tolerated);
    }
    // Left unset until the copy writes them.
    BulkVector<Face> sub(sub_ids.size());
    BulkVector<std::uint8_t> region(sub_ids.size());
    parallel_for(0, sub_ids.size(), FACE_PIECE, [&](std::size_t lo, std::size_t hi) {
        for (std::size_t i = lo; i < hi; ++i) {
            sub[i] = mesh.faces[sub_ids[i]];
            region[i] = ring1[sub_ids[i]];
        }
    });
    drop(ring1);
    const HookStatus status =
        split_flip_rounds(mesh.points, sub, mesh.pairs, region, settings.flips, settings.flip, check, tolerated);
    if (status != HookStatus::ok) return status;
    parallel_for(0, sub_ids.size(), FACE_PIECE, [&](std::size_t lo, std::size_t hi) {
        for (std::size_t i = lo; i < hi; ++i) mesh.faces[sub_ids[i]] = sub[i];
    });
    return HookStatus::ok;
}

// What one round of splits did.
enum class RoundCut : std::uint8_t { none, cut, too_large };

// No long corner in a face.
constexpr std::uint8_t NO_CORNER = 3;

// The greatest double whose correctly rounded root is at most `length`;
// -1.0, which no square is at most, for a negative or NaN length.
double square_bound(double length) noexcept {
    constexpr double INF = std::numeric_limits<double>::infinity();
    if (!(length >= 0.0)) return -1.0;
    double bound = length * length;  // within an ulp or two of the answer, or infinite
    while (std::sqrt(bound) > length) bound = std::nextafter(bound, 0.0);
    for (double up = std::nextafter(bound, INF); bound < INF && std::sqrt(up) <= length; up = std::nextafter(up, INF))
        bound = up;
    return bound;
}

// Per face the corner whose edge longest_edge_corner marks, when that edge
// is longer than `max_length`, else NO_CORNER; `marked` gets the number of
// faces that have one. Each face gives an edge the same norm3 length, whichever way
// round its corners take it (the sign of a difference does not change its
// norm), so an edge is marked and long exactly when one of its half-edges
// is its face's long corner, and a
// round without such a face cuts nothing and needs no edge table.
std::vector<std::uint8_t> long_corners(std::span<const Face> faces, std::span<const Vec3> points, double max_length,
                                       std::size_t& marked) {
    std::vector<std::uint8_t> corners(faces.size());
    std::atomic<std::size_t> found{0};
    // A face none of whose squared lengths is above `bound` has no edge
    // longer than max_length (sqrt rounds monotonically), whichever corner
    // is its longest: its roots are not taken. A NaN square fails the test.
    const double bound = square_bound(max_length);
    parallel_for(0, faces.size(), FACE_PIECE, [&](std::size_t lo, std::size_t hi) {
        const Face* const fs = faces.data();
        const Vec3* const ps = points.data();
        std::uint8_t* const out = corners.data();
        std::size_t here = 0;
        for (std::size_t f = lo; f < hi; ++f) {
            const Face& face = fs[f];
            const Vec3& p0 = ps[face[0]];
            const Vec3& p1 = ps[face[1]];
            const Vec3& p2 = ps[face[2]];
            const double squares[3] = {squared_norm3(sub3(p0, p1)), squared_norm3(sub3(p1, p2)),
                                       squared_norm3(sub3(p2, p0))};
            if (squares[0] <= bound && squares[1] <= bound && squares[2] <= bound) {
                out[f] = NO_CORNER;
                continue;
            }
            const double l[3] = {std::sqrt(squares[0]), std::sqrt(squares[1]), std::sqrt(squares[2])};
            const int k = longest_edge_corner(l[0], l[1], l[2]);
            const bool is_long = l[k] > max_length;
            out[f] = is_long ? static_cast<std::uint8_t>(k) : NO_CORNER;
            here += is_long;
        }
        if (here != 0) found.fetch_add(here, std::memory_order_relaxed);
    });
    marked = found.load(std::memory_order_relaxed);
    return corners;
}

// The edges a round reads: their keys, ascending, every corner's edge
// among them, and the candidates, the edges marked long by a face that have
// at most two faces, less the border edges with both ends fixed.
struct RoundEdges {
    BulkVector<std::uint64_t> keys;
    std::vector<std::uint32_t> corner_edges;  // keys.size() for a corner on none of them
    std::vector<std::uint32_t> candidates;
};

// Every edge of the faces, from the edge table.
template <class Fixed>
void all_edges(std::span<const Face> faces, std::uint64_t n, std::span<const std::uint8_t> longest, Fixed is_fixed,
               RoundEdges& out) {
    // Without the edge records: the round reads the ends of an edge from
    // its key.
    EdgeTable table;
    {
        EdgeTableBuffers buffers;
        build_edge_table(faces, n, table, buffers, false);
    }
    out.corner_edges.resize(3 * faces.size());
    // One pass over the edges (each is tested once) sets the corners'
    // edges and picks the candidates.
    out.candidates = ordered_indices(table.keys.size(), CHUNK, [&](std::size_t e) {
        const std::uint32_t first = table.starts[e], last = table.starts[e + 1];
        bool marked = false;
        for (std::uint32_t h = first; h < last; ++h) {
            const std::uint32_t corner = table.half_edges[h];
            out.corner_edges[corner] = static_cast<std::uint32_t>(e);
            marked |= longest[corner / 3] == corner % 3;
        }
        if (!marked || last - first > 2) return false;
        return last - first != 1 || !is_fixed(table.keys[e]);
    });
    out.keys = std::move(table.keys);
}

// Only the edges that a face marks long, for a round that marks few: their
// keys, sorted, then every corner whose two ends lie on marked edges looks
// its edge up among them and counts itself there.
template <class Fixed>
void marked_edges(std::span<const Face> faces, std::uint64_t n, std::span<const std::uint8_t> longest, Fixed is_fixed,
                  RoundEdges& out) {
    out.keys = ordered_collect<std::uint64_t, BulkVector<std::uint64_t>>(
        faces.size(), FACE_PIECE, [&](std::size_t f, auto&& put) {
            const int k = longest[f];
            if (k != NO_CORNER) put(edge_key(n, faces[f][k], faces[f][(k + 1) % 3]));
        });
    parallel_sort(out.keys.begin(), out.keys.end(), std::less<std::uint64_t>());
    out.keys.erase(std::unique(out.keys.begin(), out.keys.end()), out.keys.end());
    const std::size_t count = out.keys.size();
    std::vector<std::uint8_t> on_marked(n, 0);
    parallel_for(0, count, EDGE_PIECE, [&](std::size_t lo, std::size_t hi) {
        for (std::size_t e = lo; e < hi; ++e) {
            std::atomic_ref<std::uint8_t>(on_marked[out.keys[e] / n]).store(1, std::memory_order_relaxed);
            std::atomic_ref<std::uint8_t>(on_marked[out.keys[e] % n]).store(1, std::memory_order_relaxed);
        }
    });
    std::vector<std::uint32_t> half_edges(count, 0);
    out.corner_edges.resize(3 * faces.size());
    const bool alone = loops_alone();
    parallel_for(0, faces.size(), FACE_PIECE, [&](std::size_t lo, std::size_t hi) {
        for (std::size_t f = lo; f < hi; ++f)
            for (std::uint32_t k = 0; k < 3; ++k) {
                const std::uint32_t v = faces[f][k], w = faces[f][(k + 1) % 3];
                std::uint32_t e = static_cast<std::uint32_t>(count);
                if (on_marked[v] && on_marked[w]) {
                    const std::uint64_t key = edge_key(n, v, w);
                    const auto at = std::lower_bound(out.keys.begin(), out.keys.end(), key);
                    if (at != out.keys.end() && *at == key) {
                        e = static_cast<std::uint32_t>(at - out.keys.begin());
                        add_to<std::uint32_t>(half_edges[e], 1, alone);
                    }
                }
                out.corner_edges[3 * f + k] = e;
            }
    });
    out.candidates = ordered_indices(count, CHUNK, [&](std::size_t e) {
        return half_edges[e] <= 2 && (half_edges[e] != 1 || !is_fixed(out.keys[e]));
    });
}

// A round marking long fewer than one face in this many reads only the
// marked edges.
constexpr std::size_t FEW_MARKED = 16;

// One round of splits: the candidates cut at their lone midpoints, the
// pairs carried over, the faces retriangulated, `whole` set to the count of
// faces kept as they were (the new ones follow them). Its tables are gone
// when it returns, before the flips round the new faces make theirs.
RoundCut split_round(SplitMesh& mesh, std::span<const std::uint8_t> fixed, double max_length, std::size_t& whole) {
    const std::size_t n = mesh.points.size();
    std::size_t marked = 0;
    const std::vector<std::uint8_t> longest = long_corners(mesh.faces, mesh.points, max_length, marked);
    if (marked == 0) return RoundCut::none;
    // A border edge with both ends fixed is never cut.
    auto is_fixed = [&](std::uint64_t key) {
        const std::uint64_t a = key / n, b = key % n;
        return a < fixed.size() && fixed[a] != 0 && b < fixed.size() && fixed[b] != 0;
    };
    // The edges go before the faces are cut: the retriangulation needs
    // only each corner's edge and the split points.
    RoundEdges edges;
    if (marked < mesh.faces.size() / FEW_MARKED) marked_edges(mesh.faces, n, longest, is_fixed, edges);
    else all_edges(mesh.faces, n, longest, is_fixed, edges);
    const std::vector<std::uint32_t>& candidates = edges.candidates;
    if (candidates.empty()) return RoundCut::none;
    // The ends of an edge from its key (a midpoint does not depend on
    // which end comes first).
    std::vector<Vec3> midpoints(candidates.size());
    parallel_for(0, candidates.size(), EDGE_PIECE, [&](std::size_t lo, std::size_t hi) {
        for (std::size_t c = lo; c < hi; ++c) {
            const std::uint64_t key = edges.keys[candidates[c]];
            const Vec3& p = mesh.points[key / n];
            const Vec3& q = mesh.points[key % n];
            midpoints[c] = {midpoint(p[0], q[0]), midpoint(p[1], q[1]), midpoint(p[2], q[2])};
        }
    });
    const std::vector<std::uint32_t> kept = lone_midpoints(mesh.points, midpoints);
    if (kept.empty()) return RoundCut::none;
    if (kept.size() > MAX_MESH_POINTS - n) return RoundCut::too_large;

    // One more than the edges: a corner on none of them reads NOT_SPLIT.
    std::vector<std::int32_t> split_point(edges.keys.size() + 1, NOT_SPLIT);
    mesh.points.reserve(n + kept.size());  // just the room the round needs, where growth would double it
    mesh.points.resize(n + kept.size());
    parallel_for(0, kept.size(), EDGE_PIECE, [&](std::size_t lo, std::size_t hi) {
        for (std::size_t i = lo; i < hi; ++i) {
            split_point[candidates[kept[i]]] = static_cast<std::int32_t>(n + i);
            mesh.points[n + i] = midpoints[kept[i]];
        }
    });
    if (carry_pairs(mesh.pairs, edges.keys, n, split_point)) mesh.changed = true;
    drop(edges.keys);
    drop(midpoints);

    Retriangulation cut = retriangulate(mesh.faces, edges.corner_edges, split_point, mesh.points);
    if (cut.too_many) return RoundCut::too_large;
    mesh.faces = std::move(cut.faces);
    whole = cut.whole;
    return RoundCut::cut;
}

}  // namespace

std::vector<std::uint8_t> grow_region(std::span<const Face> faces, std::uint64_t n,
                                      std::span<const std::uint8_t> flags) {
    std::vector<std::uint8_t> marked(n, 0);
    const std::size_t read = std::min(flags.size(), faces.size());
    parallel_for(0, read, REGION_PIECE, [&](std::size_t lo, std::size_t hi) {
        for (std::size_t f = lo; f < hi; ++f)
            if (flags[f] == 1)
                for (std::uint32_t v : faces[f]) std::atomic_ref<std::uint8_t>(marked[v]).store(1, std::memory_order_relaxed);
    });
    std::vector<std::uint8_t> grown(faces.size());
    parallel_for(0, faces.size(), REGION_PIECE, [&](std::size_t lo, std::size_t hi) {
        for (std::size_t f = lo; f < hi; ++f) {
            const Face& face = faces[f];
            grown[f] = marked[face[0]] ? 1 : marked[face[1]] ? 1 : marked[face[2]];
        }
    });
    return grown;
}

SplitOutcome split_rounds(SplitMesh& mesh, std::span<const std::uint8_t> fixed, const SplitSettings& settings,
                          CheckHook check, ToleratedHook tolerated) {
    for (std::uint64_t done = 0; done < settings.rounds; ++done) {
        if (check.present() && check() != HookStatus::ok) return SplitOutcome::hook_failed;
        if (mesh.faces.size() >= settings.max_faces) break;
        std::size_t whole = 0;
        const RoundCut cut = split_round(mesh, fixed, settings.max_length, whole);
        if (cut == RoundCut::none) break;
        if (cut == RoundCut::too_large) return SplitOutcome::too_large;
        if (settings.flips > 0 && flip_round_new(mesh, whole, settings, check, tolerated) != HookStatus::ok)
            return SplitOutcome::hook_failed;
    }
    return SplitOutcome::done;
}

}  // namespace qn
