#include "mesh_readers.hpp"

#include "pools.hpp"

#include <algorithm>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <string>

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
// Reads of fewer rows in all stay on the calling thread with the GIL held:
// handing them to a pool would cost more than they do.
constexpr std::size_t RELEASED_READ_ROWS = 65536;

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

// Where row i, column j of a view lies: through the view's strides, or, for
// packed rows of Cols items of T (C order), at fixed offsets the compiler
// sees, so the passes over them vectorise.
struct StridedAt {
    const ArrayView* v;
    const char* operator()(std::size_t i, int j) const noexcept {
        return v->at(static_cast<npy_intp>(i), j);
    }
};
template <class T, int Cols>
struct PackedAt {
    const char* data;
    const char* operator()(std::size_t i, int j) const noexcept {
        return data + i * (Cols * sizeof(T)) + static_cast<std::size_t>(j) * sizeof(T);
    }
};

// Calls body(at) with the packed form when the view's rows are packed.
template <class T, int Cols, class Body>
auto with_layout(const ArrayView& v, Body&& body) {
    if (v.strides[0] == static_cast<npy_intp>(Cols * sizeof(T)) && v.strides[1] == static_cast<npy_intp>(sizeof(T)))
        return body(PackedAt<T, Cols>{v.data});
    return body(StridedAt{&v});
}

// A failure as the pieces report it: the bad row times FAILURE_CODES plus
// the code of its message, so that the least key is the lowest bad row
// (whatever piece or thread found it); NO_FAILURE for none.
constexpr std::uint64_t FAILURE_CODES = 4;
constexpr std::uint64_t NO_FAILURE = ~std::uint64_t{0};
constexpr std::uint64_t failure_at(std::size_t row, std::uint64_t code) noexcept {
    return row * FAILURE_CODES + code;
}

// Least piece of the value passes, in rows.
constexpr std::size_t READ_PIECE = COPY_PIECE;

// The least failure key piece(lo, hi) gives (that of its lowest bad row, or
// NO_FAILURE) over pieces of [0, count), in parallel when `parallel`.
template <class Piece>
std::uint64_t lowest_failure(std::size_t count, bool parallel, Piece&& piece) {
    return least_failure(count, READ_PIECE, parallel, NO_FAILURE, [](std::size_t s) { return failure_at(s, 0); },
                         piece);
}

// The value passes below make one pass without branches over a piece's
// values (copying them and noting whether any fails a check), and only when
// one did a second pass that stops at the first failure. Every check is made
// on the value as copied, so a copy that passes is the one checked.

// Rows [lo, hi) of a finite point's three values.
template <class At>
std::uint64_t points_piece(At at, std::size_t lo, std::size_t hi, Vec3* out) noexcept {
    bool bad = false;
    for (std::size_t i = lo; i < hi; ++i)
        for (int j = 0; j < 3; ++j) {
            const double x = load<double>(at(i, j));
            bad |= !finite_bits(x);
            out[i][j] = x;
        }
    if (bad)
        for (std::size_t i = lo; i < hi; ++i)
            if (!finite_bits(out[i][0]) || !finite_bits(out[i][1]) || !finite_bits(out[i][2])) return failure_at(i, 0);
    return NO_FAILURE;
}

const char* const POINT_MESSAGES[] = {"a point is not finite"};

// Rows [lo, hi) of faces, every corner below n and, with Distinct, the
// three of a row distinct; the codes index FACE_MESSAGES.
const char* const FACE_MESSAGES[] = {"index out of range", "a triangle has a corner twice"};

template <bool Distinct, class At>
std::uint64_t faces_piece(At at, std::uint64_t n, std::size_t lo, std::size_t hi, Face* out) noexcept {
    // As unsigned, a negative corner is as far out as one of n or more.
    auto repeats = [](std::uint64_t c0, std::uint64_t c1, std::uint64_t c2) {
        return Distinct && ((c2 == c0) | (c0 == c1) | (c1 == c2));
    };
    auto take = [&](std::size_t i, std::uint64_t& c0, std::uint64_t& c1, std::uint64_t& c2) {
        c0 = load<std::uint64_t>(at(i, 0));
        c1 = load<std::uint64_t>(at(i, 1));
        c2 = load<std::uint64_t>(at(i, 2));
        out[i] = {static_cast<std::uint32_t>(c0), static_cast<std::uint32_t>(c1), static_cast<std::uint32_t>(c2)};
    };
    bool bad = false;
    for (std::size_t i = lo; i < hi; ++i) {
        std::uint64_t c0, c1, c2;
        take(i, c0, c1, c2);
        bad |= (c0 >= n) | (c1 >= n) | (c2 >= n) | repeats(c0, c1, c2);
    }
    // Row by row, each copied anew with its check: the three corners' range
    // first, then their repeats.
    if (bad)
        for (std::size_t i = lo; i < hi; ++i) {
            std::uint64_t c0, c1, c2;
            take(i, c0, c1, c2);
            if (c0 >= n || c1 >= n || c2 >= n) return failure_at(i, 0);
            if (repeats(c0, c1, c2)) return failure_at(i, 1);
        }
    return NO_FAILURE;
}

// Rows [lo, hi) of pairs, both ends below n, each stored by put(i, low, high).
const char* const PAIR_MESSAGES[] = {"index out of range"};

template <class At, class Put>
std::uint64_t pairs_piece(At at, std::uint64_t n, std::size_t lo, std::size_t hi, Put put) noexcept {
    auto take = [&](std::size_t i, std::uint64_t& e0, std::uint64_t& e1) {
        e0 = load<std::uint64_t>(at(i, 0));
        e1 = load<std::uint64_t>(at(i, 1));
        const auto a = static_cast<std::uint32_t>(e0), b = static_cast<std::uint32_t>(e1);
        put(i, std::min(a, b), std::max(a, b));
    };
    bool bad = false;
    for (std::size_t i = lo; i < hi; ++i) {
        std::uint64_t e0, e1;
        take(i, e0, e1);
        bad |= (e0 >= n) | (e1 >= n);
    }
    if (bad)
        for (std::size_t i = lo; i < hi; ++i) {
            std::uint64_t e0, e1;
            take(i, e0, e1);
            if (e0 >= n || e1 >= n) return failure_at(i, 0);
        }
    return NO_FAILURE;
}

// The message of a failure key, nullptr for none.
template <std::size_t N>
const char* message_of(std::uint64_t key, const char* const (&messages)[N]) noexcept {
    return key == NO_FAILURE ? nullptr : messages[key % FAILURE_CODES];
}

// The checked copies of a view's rows into `out` (sized to them); each
// gives the first failure's message, or nullptr.
const char* copy_points(const ArrayView& v, bool parallel, Vec3* out) {
    return with_layout<double, 3>(v, [&](auto at) {
        return message_of(lowest_failure(static_cast<std::size_t>(v.shape[0]), parallel,
                                         [&](std::size_t lo, std::size_t hi) { return points_piece(at, lo, hi, out); }),
                          POINT_MESSAGES);
    });
}

template <bool Distinct>
const char* copy_faces(const ArrayView& v, std::uint64_t n, bool parallel, Face* out) {
    return with_layout<std::int64_t, 3>(v, [&](auto at) {
        return message_of(lowest_failure(static_cast<std::size_t>(v.shape[0]), parallel,
                                         [&](std::size_t lo, std::size_t hi) {
                                             return faces_piece<Distinct>(at, n, lo, hi, out);
                                         }),
                          FACE_MESSAGES);
    });
}

template <class Put>
const char* copy_pairs(const ArrayView& v, std::uint64_t n, bool parallel, Put put) {
    return with_layout<std::int64_t, 2>(v, [&](auto at) {
        return message_of(lowest_failure(static_cast<std::size_t>(v.shape[0]), parallel,
                                         [&](std::size_t lo, std::size_t hi) { return pairs_piece(at, n, lo, hi, put); }),
                          PAIR_MESSAGES);
    });
}

bool passed(const char* error) { return error == nullptr || fail(error); }

// The rows of some views, for choosing where to read them (any count past
// a few billion counting alike).
std::size_t rows_in(std::initializer_list<std::reference_wrapper<const ArrayView>> views) noexcept {
    std::uint64_t rows = 0;
    for (const ArrayView& v : views) rows += std::min<std::uint64_t>(static_cast<std::uint64_t>(v.shape[0]), 1ULL << 40);
    return static_cast<std::size_t>(rows);
}

// Runs read(parallel) -> the first failure's message or nullptr: for
// `rows` rows in all below RELEASED_READ_ROWS here with the GIL held, else
// with it released, on the collapse pool for `threads` (all cores for 0;
// on this thread alone for 1, or when that pool cannot be built, which its
// caller reports after the checks). The arrays read stay alive as the
// call's own arguments. False with the exception set for a failed check
// (ValueError) or failed work (MemoryError for memory).
template <class Read>
bool read_released(std::uint64_t threads, std::size_t rows, Read&& read) {
    if (rows < RELEASED_READ_ROWS) return passed(read(false));
    PoolHandle pool;
    std::string pool_error;
    if (threads > 1 && wants_pool(threads)) pool = collapse_pool(threads, pool_error);
    const bool parallel = threads == 0 || pool != nullptr;
    const char* error = nullptr;
    if (!run_released_in(pool, [&] { error = read(parallel); })) return false;
    return passed(error);
}

// Pairs kept as (min, max) rows, or as max << 32 | min.
auto pair_rows(IdPair* out) {
    return [out](std::size_t i, std::uint32_t low, std::uint32_t high) { out[i] = {low, high}; };
}
auto pair_words(std::uint64_t* out) {
    return [out](std::size_t i, std::uint32_t low, std::uint32_t high) {
        out[i] = (std::uint64_t{high} << 32) | low;
    };
}

// Copies `count` rows into `rows` through copy(out) -> a failure's message
// or nullptr; `rows` is replaced only when the copy passed.
template <class Row, class Copy>
bool read_into(std::vector<Row>& rows, npy_intp count, Copy&& copy) {
    std::vector<Row> out;
    resize_advised(out, static_cast<std::size_t>(count));
    if (!passed(copy(out.data()))) return false;
    rows = std::move(out);
    return true;
}

// The shape and size checks of the points and the faces, as a message or
// nullptr.
const char* points_shape(const ArrayView& v) noexcept {
    if (v.shape[1] != 3) return "points (n, 3) wanted";
    return static_cast<std::uint64_t>(v.shape[0]) > MAX_MESH_POINTS ? "too large" : nullptr;
}
const char* faces_shape(const ArrayView& v) noexcept {
    if (v.shape[1] != 3) return "faces (m, 3) wanted";
    return static_cast<std::uint64_t>(v.shape[0]) > MAX_MESH_FACES ? "too large" : nullptr;
}

}  // namespace

bool read_points(const ArrayArg& array, std::vector<Vec3>& rows) {
    const ArrayView& v = array.view;
    if (const char* e = points_shape(v)) return fail(e);
    return read_into(rows, v.shape[0], [&](Vec3* out) { return copy_points(v, false, out); });
}

bool read_faces(const ArrayArg& array, std::uint64_t n, std::vector<Face>& rows) {
    const ArrayView& v = array.view;
    if (const char* e = faces_shape(v)) return fail(e);
    return read_into(rows, v.shape[0], [&](Face* out) { return copy_faces<true>(v, n, false, out); });
}

bool read_mesh(const ArrayArg& points, const ArrayArg& faces, const ArrayArg& pairs, std::uint64_t threads,
               MeshInput& mesh) {
    const ArrayView &pv = points.view, &fv = faces.view, &qv = pairs.view;
    if (const char* e = points_shape(pv)) return fail(e);
    const auto n = static_cast<std::uint64_t>(pv.shape[0]);
    // Each array's shape is met where its read begins, as are its rows'
    // memory, after the rows before it passed.
    const char* faces_error = faces_shape(fv);
    const std::size_t rows = rows_in({pv, fv, qv});
    MeshInput in;
    const bool ran = read_released(threads, rows, [&](bool parallel) -> const char* {
        resize_advised(in.points, n);
        if (const char* e = copy_points(pv, parallel, in.points.data())) return e;
        if (faces_error) return faces_error;
        resize_advised(in.faces, static_cast<std::size_t>(fv.shape[0]));
        if (const char* e = copy_faces<true>(fv, n, parallel, in.faces.data())) return e;
        if (qv.shape[1] != 2) return "pairs (k, 2) wanted";
        resize_advised(in.pairs, static_cast<std::size_t>(qv.shape[0]));
        return copy_pairs(qv, n, parallel, pair_rows(in.pairs.data()));
    });
    if (!ran) return false;
    mesh = std::move(in);
    return true;
}

bool read_collapse_mesh(const ArrayArg& points, const ArrayArg& faces, const ArrayArg& pairs,
                        const ArrayArg& fixed, std::uint64_t threads, CollapseInput& mesh) {
    const ArrayView &pv = points.view, &fv = faces.view, &qv = pairs.view, &xv = fixed.view;
    if (pv.shape[1] != 3 || fv.shape[1] != 3 || qv.shape[1] != 2)
        return fail("points (n, 3), faces (m, 3), pairs (k, 2) wanted");
    const auto n = static_cast<std::uint64_t>(pv.shape[0]);
    if (n > MAX_MESH_POINTS || static_cast<std::uint64_t>(fv.shape[0]) >= COLLAPSE_FACE_LIMIT)
        return fail("too large");
    if (static_cast<std::uint64_t>(xv.shape[0]) > n) return fail("more fixed marks than points");
    const std::size_t rows = rows_in({pv, fv, qv, xv});
    return read_released(threads, rows, [&](bool parallel) -> const char* {
        resize_advised(mesh.points, n);
        if (const char* e = copy_points(pv, parallel, mesh.points.data())) return e;
        resize_advised(mesh.faces, static_cast<std::size_t>(fv.shape[0]));
        if (const char* e = copy_faces<true>(fv, n, parallel, mesh.faces.data())) return e;
        resize_advised(mesh.pairs, static_cast<std::size_t>(qv.shape[0]));
        if (const char* e = copy_pairs(qv, n, parallel, pair_words(mesh.pairs.data()))) return e;
        mesh.fixed.resize(static_cast<std::size_t>(xv.shape[0]));
        std::uint8_t* marks = mesh.fixed.data();
        auto copy_marks = [&](std::size_t lo, std::size_t hi) {
            for (std::size_t i = lo; i < hi; ++i)
                marks[i] = load<std::uint8_t>(xv.at(static_cast<npy_intp>(i))) != 0 ? 1 : 0;
        };
        parallel_for_if(parallel, mesh.fixed.size(), READ_PIECE, copy_marks);
        return nullptr;
    });
}

bool read_spread_faces(const ArrayArg& array, std::uint64_t n, std::vector<Face>& faces) {
    if (n > MAX_MESH_POINTS) return fail("too large");
    const ArrayView& v = array.view;
    if (v.shape[1] != 3 || static_cast<std::uint64_t>(v.shape[0]) > SPREAD_MAX_FACES)
        return fail("faces (m, 3) wanted");
    return read_into(faces, v.shape[0], [&](Face* out) { return copy_faces<false>(v, n, false, out); });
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
