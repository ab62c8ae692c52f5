#include "mesh_readers.hpp"

#include <cstring>

namespace qn {

namespace {

// collapse_edges' own face limit (exclusive): 3m corner ids and the
// round's tables in 32 bits.
constexpr std::uint64_t COLLAPSE_FACE_LIMIT = std::uint64_t{1} << 30;
// spread_parts takes as many face rows as there may be point ids.
constexpr std::uint64_t SPREAD_MAX_FACES = MAX_MESH_POINTS;
// adaptive_pick's ids, claims and flat tables are 32-bit: 3m corners, 2k
// neighbour entries and c candidates (c itself meaning "no claim") must
// stay below 2^32.
constexpr std::uint64_t PICK_TABLE_LIMIT = std::uint64_t{1} << 32;

// Infinite or NaN: every exponent bit set.
bool finite_bits(double value) noexcept {
    std::uint64_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    return (bits & 0x7FF0000000000000ULL) != 0x7FF0000000000000ULL;
}

bool fail(const char* message) {
    raise(PyExc_ValueError, message);
    return false;
}

// The value passes below make one pass without branches over the values
// (copying them and noting whether any fails a check), and only when one
// did a second pass that stops at the first failure, for its message. Each
// gives that message, or nullptr.

const char* copy_points(const ArrayView& v, std::vector<Vec3>& rows) {
    const auto n = static_cast<std::uint64_t>(v.shape[0]);
    std::vector<Vec3> out(n);
    bool bad = false;
    for (std::uint64_t i = 0; i < n; ++i)
        for (int j = 0; j < 3; ++j) {
            const double x = load<double>(v.at(static_cast<npy_intp>(i), j));
            bad |= !finite_bits(x);
            out[i][j] = x;
        }
    if (bad) return "a point is not finite";
    rows = std::move(out);
    return nullptr;
}

// Every corner below n and, with Distinct, the three of a row distinct.
template <bool Distinct>
const char* copy_faces(const ArrayView& v, std::uint64_t n, std::vector<Face>& rows) {
    const auto m = static_cast<std::uint64_t>(v.shape[0]);
    // As unsigned, a negative corner is as far out as one of n or more.
    auto corner = [&](std::uint64_t i, int j) { return load<std::uint64_t>(v.at(static_cast<npy_intp>(i), j)); };
    auto repeats = [](std::uint64_t c0, std::uint64_t c1, std::uint64_t c2) {
        return Distinct && ((c2 == c0) | (c0 == c1) | (c1 == c2));
    };
    std::vector<Face> out(m);
    bool bad = false;
    for (std::uint64_t i = 0; i < m; ++i) {
        const std::uint64_t c0 = corner(i, 0), c1 = corner(i, 1), c2 = corner(i, 2);
        bad |= (c0 >= n) | (c1 >= n) | (c2 >= n) | repeats(c0, c1, c2);
        out[i] = {static_cast<std::uint32_t>(c0), static_cast<std::uint32_t>(c1), static_cast<std::uint32_t>(c2)};
    }
    if (bad) {
        // Row by row: the three corners' range first, then their repeats.
        for (std::uint64_t i = 0; i < m; ++i) {
            const std::uint64_t c0 = corner(i, 0), c1 = corner(i, 1), c2 = corner(i, 2);
            if (c0 >= n || c1 >= n || c2 >= n) return "index out of range";
            if (repeats(c0, c1, c2)) return "a triangle has a corner twice";
        }
    }
    rows = std::move(out);
    return nullptr;
}

// Both ends below n, each row as (min, max).
const char* copy_pairs(const ArrayView& v, std::uint64_t n, std::vector<IdPair>& rows) {
    const auto k = static_cast<std::uint64_t>(v.shape[0]);
    std::vector<IdPair> out(k);
    for (std::uint64_t i = 0; i < k; ++i) {
        std::uint32_t ends[2];
        for (int j = 0; j < 2; ++j) {
            const auto c = load<std::uint64_t>(v.at(static_cast<npy_intp>(i), j));
            if (c >= n) return "index out of range";
            ends[j] = static_cast<std::uint32_t>(c);
        }
        out[i] = ends[0] < ends[1] ? IdPair{ends[0], ends[1]} : IdPair{ends[1], ends[0]};
    }
    rows = std::move(out);
    return nullptr;
}

bool passed(const char* error) { return error == nullptr || fail(error); }

}  // namespace

bool read_points(const ArrayArg& array, std::vector<Vec3>& rows) {
    const ArrayView& v = array.view;
    if (v.shape[1] != 3) return fail("points (n, 3) wanted");
    if (static_cast<std::uint64_t>(v.shape[0]) > MAX_MESH_POINTS) return fail("too large");
    return passed(copy_points(v, rows));
}

bool read_faces(const ArrayArg& array, std::uint64_t n, std::vector<Face>& rows) {
    const ArrayView& v = array.view;
    if (v.shape[1] != 3) return fail("faces (m, 3) wanted");
    if (static_cast<std::uint64_t>(v.shape[0]) > MAX_MESH_FACES) return fail("too large");
    return passed(copy_faces<true>(v, n, rows));
}

bool read_mesh(const ArrayArg& points, const ArrayArg& faces, const ArrayArg& pairs, MeshInput& mesh) {
    MeshInput in;
    if (!read_points(points, in.points)) return false;
    const std::uint64_t n = in.points.size();
    if (!read_faces(faces, n, in.faces)) return false;
    if (pairs.view.shape[1] != 2) return fail("pairs (k, 2) wanted");
    if (!passed(copy_pairs(pairs.view, n, in.pairs))) return false;
    mesh = std::move(in);
    return true;
}

bool read_collapse_mesh(const ArrayArg& points, const ArrayArg& faces, const ArrayArg& pairs,
                        const ArrayArg& fixed, CollapseInput& mesh) {
    const ArrayView &pv = points.view, &fv = faces.view, &qv = pairs.view;
    if (pv.shape[1] != 3 || fv.shape[1] != 3 || qv.shape[1] != 2)
        return fail("points (n, 3), faces (m, 3), pairs (k, 2) wanted");
    const auto n = static_cast<std::uint64_t>(pv.shape[0]);
    if (n > MAX_MESH_POINTS || static_cast<std::uint64_t>(fv.shape[0]) >= COLLAPSE_FACE_LIMIT)
        return fail("too large");
    if (static_cast<std::uint64_t>(fixed.len(0)) > n) return fail("more fixed marks than points");
    std::vector<IdPair> pair_rows;
    if (!passed(copy_points(pv, mesh.points)) || !passed(copy_faces<true>(fv, n, mesh.faces)) ||
        !passed(copy_pairs(qv, n, pair_rows)))
        return false;
    mesh.pairs.resize(pair_rows.size());
    for (std::size_t r = 0; r < pair_rows.size(); ++r)
        mesh.pairs[r] = (std::uint64_t{pair_rows[r][1]} << 32) | pair_rows[r][0];
    const ArrayView& xv = fixed.view;
    mesh.fixed.resize(static_cast<std::size_t>(xv.shape[0]));
    for (npy_intp i = 0; i < xv.shape[0]; ++i) mesh.fixed[i] = load<std::uint8_t>(xv.at(i)) != 0 ? 1 : 0;
    return true;
}

bool read_spread_faces(const ArrayArg& array, std::uint64_t n, std::vector<Face>& faces) {
    if (n > MAX_MESH_POINTS) return fail("too large");
    const ArrayView& v = array.view;
    if (v.shape[1] != 3 || static_cast<std::uint64_t>(v.shape[0]) > SPREAD_MAX_FACES)
        return fail("faces (m, 3) wanted");
    return passed(copy_faces<false>(v, n, faces));
}

std::optional<std::vector<FacePair>> read_joined(const ArrayArg& array, std::uint64_t m) {
    const ArrayView& v = array.view;
    if (v.shape[1] != 2) return fail("joined (k, 2) wanted"), std::nullopt;
    std::vector<FacePair> rows(static_cast<std::size_t>(v.shape[0]));
    for (npy_intp i = 0; i < v.shape[0]; ++i) {
        std::uint32_t ends[2];
        for (int k = 0; k < 2; ++k) {
            const auto t = load<std::uint64_t>(v.at(i, k));
            if (t >= m) return fail("triangle index out of range"), std::nullopt;
            ends[k] = static_cast<std::uint32_t>(t);
        }
        rows[i] = face_pair(ends[0], ends[1]);
    }
    return rows;
}

bool contiguous_block(const ArrayArg& array) {
    PyArrayObject* a = array.array;
    if (PyArray_SIZE(a) == 0) return true;
    return (PyArray_IS_C_CONTIGUOUS(a) || PyArray_IS_F_CONTIGUOUS(a)) && PyArray_ISALIGNED(a);
}

namespace {

template <class T>
StridedRows<T> column(const ArrayArg& array) {
    return {array.view.data, static_cast<std::size_t>(array.len(0)), static_cast<std::ptrdiff_t>(array.view.strides[0]), 0};
}

}  // namespace

std::optional<ErrorText> read_pick(const PickArrays& arg, bool parallel, PickCopies& in) {
    auto value_error = [](const char* message) { return ErrorText{&PyExc_ValueError, message}; };
    auto not_block = ErrorText{&PyExc_TypeError, "The given array is not contiguous or is misaligned."};
    if (arg.points->len(1) != 3) return value_error("points: (n, 3) wanted");
    const std::uint64_t n = static_cast<std::uint64_t>(arg.points->len(0));
    const std::uint64_t m = static_cast<std::uint64_t>(arg.faces->len(0));
    const std::uint64_t k = static_cast<std::uint64_t>(arg.edges->len(0));
    if (n > MAX_MESH_POINTS || 3 * m >= PICK_TABLE_LIMIT || 2 * k >= PICK_TABLE_LIMIT ||
        static_cast<std::uint64_t>(arg.a->len(0)) >= PICK_TABLE_LIMIT ||
        static_cast<std::uint64_t>(arg.b->len(0)) >= PICK_TABLE_LIMIT ||
        static_cast<std::uint64_t>(arg.middle->len(0)) >= PICK_TABLE_LIMIT)
        return value_error("too large");
    read_rows(strided_rows<double>(*arg.points), parallel, in.points);
    if (arg.faces->len(1) != 3 || arg.edges->len(1) != 2) return value_error("faces (m, 3) and edges (k, 2) wanted");
    switch (read_faces(strided_rows<std::int64_t>(*arg.faces), n, parallel, in.faces)) {
    case RowCheck::ok:
        break;
    case RowCheck::out_of_range:
        return value_error("faces: index out of range");
    default:
        return value_error("a triangle has a corner twice");
    }
    switch (read_edges(strided_rows<std::int64_t>(*arg.edges), n, parallel, in.edges)) {
    case RowCheck::ok:
        break;
    case RowCheck::out_of_range:
        return value_error("edges: index out of range");
    default:
        return value_error("an edge from a vertex to itself");
    }
    if (!arg.a_block) return not_block;
    if (read_ids(column<std::int64_t>(*arg.a), n, parallel, in.a) != RowCheck::ok)
        return value_error("a: index out of range");
    if (!arg.b_block) return not_block;
    if (read_ids(column<std::int64_t>(*arg.b), n, parallel, in.b) != RowCheck::ok)
        return value_error("b: index out of range");
    if (arg.middle->len(1) != 3) return value_error("middle: (n, 3) wanted");
    read_rows(strided_rows<double>(*arg.middle), parallel, in.middle);
    const std::uint64_t c = in.a.size();
    if (in.b.size() != c || in.middle.size() != c) return value_error("a, b and middle: one per candidate");
    if (!arg.running_block) return not_block;
    if (read_ids(column<std::int64_t>(*arg.running), c, parallel, in.running) != RowCheck::ok)
        return value_error("running: index out of range");
    if (arg.surface->len(1) != 3) return value_error("surface: (n, 3) wanted");
    if (arg.normals->len(1) != 3) return value_error("normals: (n, 3) wanted");
    if (static_cast<std::uint64_t>(arg.free->len(0)) != n || static_cast<std::uint64_t>(arg.surface->len(0)) != n ||
        static_cast<std::uint64_t>(arg.normals->len(0)) != m || static_cast<std::uint64_t>(arg.degenerate->len(0)) != m)
        return value_error("free and surface per point, normals and degenerate per triangle wanted");
    read_flags(column<std::uint8_t>(*arg.free), parallel, in.free);
    read_flags(column<std::uint8_t>(*arg.degenerate), parallel, in.degenerate);
    read_rows(strided_rows<double>(*arg.surface), parallel, in.surface);
    read_rows(strided_rows<double>(*arg.normals), parallel, in.normals);
    return std::nullopt;
}

}  // namespace qn
