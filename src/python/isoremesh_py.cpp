// The mesh readers of the remeshing functions and their registration step.
#include "isoremesh_py.hpp"

#include "module.hpp"

#include <cstring>
#include <new>

namespace qn {

namespace {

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

}  // namespace

// Both readers make one pass without branches over the values (copying
// them and noting whether any fails a check), and only when one did a
// second pass that stops at the first failure, for its message.

bool read_points(const ArrayArg& array, std::vector<Vec3>& rows) {
    const ArrayView& v = array.view;
    if (v.shape[1] != 3) return fail("points (n, 3) wanted");
    const auto n = static_cast<std::uint64_t>(v.shape[0]);
    if (n > MAX_MESH_POINTS) return fail("too large");
    std::vector<Vec3> out(n);
    bool bad = false;
    for (std::uint64_t i = 0; i < n; ++i)
        for (int j = 0; j < 3; ++j) {
            const double x = load<double>(v.at(static_cast<npy_intp>(i), j));
            bad |= !finite_bits(x);
            out[i][j] = x;
        }
    if (bad) return fail("a point is not finite");
    rows = std::move(out);
    return true;
}

bool read_faces(const ArrayArg& array, std::uint64_t n, std::vector<Face>& rows) {
    const ArrayView& v = array.view;
    if (v.shape[1] != 3) return fail("faces (m, 3) wanted");
    const auto m = static_cast<std::uint64_t>(v.shape[0]);
    if (m > MAX_MESH_FACES) return fail("too large");
    // As unsigned, a negative corner is as far out as one of n or more.
    auto corner = [&](std::uint64_t i, int j) { return load<std::uint64_t>(v.at(static_cast<npy_intp>(i), j)); };
    std::vector<Face> out(m);
    bool bad = false;
    for (std::uint64_t i = 0; i < m; ++i) {
        const std::uint64_t c0 = corner(i, 0), c1 = corner(i, 1), c2 = corner(i, 2);
        bad |= (c0 >= n) | (c1 >= n) | (c2 >= n) | (c2 == c0) | (c0 == c1) | (c1 == c2);
        out[i] = {static_cast<std::uint32_t>(c0), static_cast<std::uint32_t>(c1), static_cast<std::uint32_t>(c2)};
    }
    if (bad) {
        // Row by row: the three corners' range first, then their repeats.
        for (std::uint64_t i = 0; i < m; ++i) {
            const std::uint64_t c0 = corner(i, 0), c1 = corner(i, 1), c2 = corner(i, 2);
            if (c0 >= n || c1 >= n || c2 >= n) return fail("index out of range");
            if (c2 == c0 || c0 == c1 || c1 == c2) return fail("a triangle has a corner twice");
        }
    }
    rows = std::move(out);
    return true;
}

bool read_mesh(const ArrayArg& points, const ArrayArg& faces, const ArrayArg& pairs, MeshInput& mesh) {
    MeshInput in;
    if (!read_points(points, in.points)) return false;
    const std::uint64_t n = in.points.size();
    if (!read_faces(faces, n, in.faces)) return false;
    const ArrayView& v = pairs.view;
    if (v.shape[1] != 2) return fail("pairs (k, 2) wanted");
    const auto k = static_cast<std::uint64_t>(v.shape[0]);
    in.pairs.resize(k);
    for (std::uint64_t i = 0; i < k; ++i) {
        std::uint32_t ends[2];
        for (int j = 0; j < 2; ++j) {
            const auto c = load<std::uint64_t>(v.at(static_cast<npy_intp>(i), j));
            if (c >= n) return fail("index out of range");
            ends[j] = static_cast<std::uint32_t>(c);
        }
        in.pairs[i] = ends[0] < ends[1] ? IdPair{ends[0], ends[1]} : IdPair{ends[1], ends[0]};
    }
    mesh = std::move(in);
    return true;
}

// The face files' method records, in the order of registration.
extern PyMethodDef flip_edges_def;
extern PyMethodDef split_edges_def;
extern PyMethodDef relax_points_def;
extern PyMethodDef undo_turned_def;
extern PyMethodDef spread_parts_def;

bool register_isoremesh(PyObject* module) {
    PyMethodDef* const defs[] = {
        &flip_edges_def,
        &split_edges_def,
        &relax_points_def,
        &undo_turned_def,
        &spread_parts_def,
    };
    for (PyMethodDef* def : defs)
        if (!module_add_function(module, def)) return false;
    return true;
}

}  // namespace qn
