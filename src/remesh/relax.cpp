#include "relax.hpp"

#include "buffers.hpp"
#include "parallel.hpp"

#include <algorithm>

namespace qn {

namespace {

// Least piece length of the per-point loop.
constexpr std::size_t RELAX_PIECE = 4096;

// Faces per chunk, and the least points per block, of the parallel sums.
constexpr std::size_t SUM_CHUNK = 16384;
constexpr std::size_t SUM_CHUNKS = 1024;  // at most
constexpr std::size_t SUM_BLOCK = 4096;
constexpr std::size_t SUM_BLOCKS = 256;  // at most

inline void add_normal(Vec3& s, const Vec3& v) noexcept {
    s[0] += v[0];
    s[1] += v[1];
    s[2] += v[2];
}

// Each point's sum of the normals of its faces, weighting each face by
// twice its area. The additions run in one fixed order, all faces where the
// point is corner 0, then corner 1, then corner 2, each in face order. On
// one thread they run so, each face's normal made again in each pass: that
// costs less than a block of normals for every face, whose pages would be
// first touched and cleared for two reads. On more threads the corners are
// first sorted into blocks of points (in that order within each block, by
// counting per fixed chunk of faces), and each block makes its sums on its
// own, the normals made as they are added. The sums go into `sums`, resized
// to n, whose block the caller may have reserved larger.
void normal_sums(std::span<const Vec3> points, std::span<const Face> faces, std::size_t n, BulkVector<Vec3>& sums) {
    constexpr Vec3 ZERO{0.0, 0.0, 0.0};
    const std::size_t m = faces.size();
    auto normal = [&](std::size_t f) {
        return triangle_normal(points[faces[f][0]], points[faces[f][1]], points[faces[f][2]]);
    };
    if (loops_alone() || m < 2 * SUM_CHUNK) {
        parallel_fill(sums, n, ZERO);
        for (int corner = 0; corner < 3; ++corner)
            for (std::size_t f = 0; f < m; ++f) add_normal(sums[faces[f][corner]], normal(f));
        return;
    }
    const std::size_t block = std::max(SUM_BLOCK, (n + SUM_BLOCKS - 1) / SUM_BLOCKS);
    const std::size_t lists = 3 * ((n + block - 1) / block);  // (block, corner) pairs
    const std::size_t chunk = std::max(SUM_CHUNK, (m + SUM_CHUNKS - 1) / SUM_CHUNKS);
    const std::size_t chunks = (m + chunk - 1) / chunk;
    auto list_of = [&](std::size_t f, int corner) { return faces[f][corner] / block * 3 + corner; };
    // at[c * lists + l]: where chunk c's corners of list l go; the lists
    // follow each other, each holding its chunks in order.
    std::vector<std::uint64_t> at(chunks * lists, 0);
    parallel_chunks(m, chunk, [&](std::size_t c, std::size_t lo, std::size_t hi) {
        std::uint64_t* const count = at.data() + c * lists;
        for (int corner = 0; corner < 3; ++corner)
            for (std::size_t f = lo; f < hi; ++f) ++count[list_of(f, corner)];
    });
    std::uint64_t total = 0;
    for (std::size_t l = 0; l < lists; ++l)
        for (std::size_t c = 0; c < chunks; ++c) {
            const std::uint64_t here = at[c * lists + l];
            at[c * lists + l] = total;
            total += here;
        }
    BulkVector<std::uint32_t> corners(3 * m);  // 3f + corner
    parallel_chunks(m, chunk, [&](std::size_t c, std::size_t lo, std::size_t hi) {
        std::vector<std::uint64_t> cursor(at.begin() + static_cast<std::ptrdiff_t>(c * lists),
                                          at.begin() + static_cast<std::ptrdiff_t>((c + 1) * lists));
        for (int corner = 0; corner < 3; ++corner)
            for (std::size_t f = lo; f < hi; ++f)
                corners[cursor[list_of(f, corner)]++] = static_cast<std::uint32_t>(3 * f + corner);
    });
    // Block b's lists are lists 3b to 3b + 2, from chunk 0's place in the
    // first; its points' sums are first touched here.
    sums.resize(n);
    parallel_for(0, lists / 3, 1, [&](std::size_t lo, std::size_t hi) {
        for (std::size_t b = lo; b < hi; ++b) {
            std::fill(sums.begin() + static_cast<std::ptrdiff_t>(b * block),
                      sums.begin() + static_cast<std::ptrdiff_t>(std::min(n, (b + 1) * block)), ZERO);
            const std::uint64_t first = at[3 * b], last = b + 1 < lists / 3 ? at[3 * (b + 1)] : 3 * m;
            for (std::uint64_t i = first; i < last; ++i) {
                const std::uint32_t corner = corners[i];
                add_normal(sums[faces[corner / 3][corner % 3]], normal(corner / 3));
            }
        }
    });
}

// The displacement of a point on a feature line: towards the midpoint of
// its two feature neighbours, the part along the line through them.
Vec3 line_move(std::span<const Vec3> points, const Vec3& p, std::uint32_t first, std::uint32_t second) noexcept {
    const Vec3& q0 = points[first];
    const Vec3& q1 = points[second];
    const Vec3 dir = sub3(q1, q0);
    const double d = unit_divisor(squared_norm3(dir));
    const Vec3 u{dir[0] / d, dir[1] / d, dir[2] / d};
    Vec3 t;
    for (int k = 0; k < 3; ++k) t[k] = ((q0[k] + 0.0) + q1[k]) * 0.5 - p[k];
    const double along = sum_dot(t, u);
    return {u[0] * along, u[1] * along, u[2] * along};
}

// The displacement of a smooth point: towards its neighbours' centroid, less
// the part along its unit normal.
Vec3 smooth_move(std::span<const Vec3> points, const Vec3& p, std::span<const std::uint32_t> around,
                 const Vec3& normal) noexcept {
    Vec3 s{0.0, 0.0, 0.0};
    for (std::uint32_t q : around)
        for (int k = 0; k < 3; ++k) s[k] += points[q][k];
    // A division by the count, as the package's mean does it, never a
    // multiplication by its reciprocal.
    const double c = static_cast<double>(around.size());
    Vec3 t;
    for (int k = 0; k < 3; ++k) t[k] = s[k] / c - p[k];
    const double d = sum_dot(t, normal);
    return {t[0] - d * normal[0], t[1] - d * normal[1], t[2] - d * normal[2]};
}

// Left unset until the loop writes them. A smooth point's unit normal is
// made from its sum of face normals where it is read.
LargeArray<Vec3> relaxed_positions(std::span<const Vec3> points, const VertexNeighbours& around,
                                   const std::vector<std::uint8_t>& classes, const FeatureNeighbours& lines,
                                   const BulkVector<Vec3>& sums, double w) {
    LargeArray<Vec3> out(points.size());
    parallel_for(0, points.size(), RELAX_PIECE, [&](std::size_t lo, std::size_t hi) {
        for (std::size_t i = lo; i < hi; ++i) {
            const Vec3& p = points[i];
            const auto list = around.of(static_cast<std::uint32_t>(i));
            Vec3 move;
            if (list.empty() || classes[i] == CORNER) {
                // w * 0.0, not 0.0: an infinite or NaN weight moves the point
                // to NaN, which the undo step then weighs like any move.
                move = {w * 0.0, w * 0.0, w * 0.0};
            } else if (classes[i] == LINE) {
                const Vec3 t = line_move(points, p, lines.first[i], lines.second[i]);
                move = {t[0] * w, t[1] * w, t[2] * w};
            } else {
                const Vec3 t = smooth_move(points, p, list, unit3(sums[i]));
                move = {t[0] * w, t[1] * w, t[2] * w};
            }
            out[i] = {p[0] + move[0], p[1] + move[1], p[2] + move[2]};
        }
    });
    return out;
}

}  // namespace

LargeArray<Vec3> relax_pass(std::span<const Vec3> points, std::span<const Face> faces, std::span<const IdPair> pairs,
                             std::span<const std::uint8_t> fixed, const RelaxParams& params) {
    const std::size_t n = points.size();
    // The edge table is built without its records: the flags, classes and
    // feature neighbours read the ways an edge's half-edges run, its face
    // count and its ends from the half-edges, starts and keys. Each part
    // goes as soon as the tables read from it are built, and the unit
    // normals come after the table, not beside it.
    std::vector<FacePair> joined;
    std::vector<std::uint8_t> classes;
    FeatureNeighbours lines;
    VertexNeighbours around;
    {
        EdgeTable table;
        {
            EdgeTableBuffers buffers;
            build_edge_table(faces, n, table, buffers, false);
        }
        joined = adjacent_face_pairs(table);
        const std::vector<std::uint8_t> flags = mark_feature_edges(table, faces, pairs);
        drop(table.half_edges);
        classes = classify_points_by_keys(table, flags, fixed, n);
        drop(table.starts);
        // Each list ascending: the lower neighbours, then the higher ones.
        around = vertex_neighbours(table, n);
        // The lower end recorded at the higher end first: with two feature
        // neighbours the lower-numbered is the first, which fixes the sign of
        // a zero in the line's direction and midpoint.
        lines = relaxation_feature_neighbours_by_keys(table, flags, n);
    }
    // One block holds the sums and then the undo step's unit normals of
    // the faces: reserved for the faces, it has only the pages written
    // resident, and the undo step's first touches are those past the sums.
    // With fewer faces than points it is freed once the sums are read, so
    // that no more than the faces' worth stays resident.
    const std::size_t m = faces.size();
    BulkVector<Vec3> sums;
    sums.reserve(std::max(n, m));
    normal_sums(points, faces, n, sums);
    LargeArray<Vec3> moved = relaxed_positions(points, around, classes, lines, sums, params.weight);
    if (m < n) drop(sums);
    drop(around);
    drop(lines);
    drop(classes);
    undo_turns(points, {moved.data(), moved.size()}, faces, joined, params, sums);
    return moved;
}

}  // namespace qn
