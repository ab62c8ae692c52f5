// The Python face of the collapse: collapse_arithmetic (collapse_edges
// joins it ahead of it in register_collapse).
#include "args.hpp"
#include "arrays.hpp"
#include "collapse.hpp"
#include "module.hpp"

namespace qn {

namespace {

// The rows of x, y or z; ValueError "(n, 3) wanted" for another width.
std::optional<std::vector<Vec3>> arithmetic_rows(const ArrayArg& array) {
    // The parameter table admits only two-dimensional arrays, so both len(0) and len(1) exist
    // here. An array of no rows but width 3 passes and gives an empty vector.
    if (array.len(1) != 3) {
        raise(PyExc_ValueError, "(n, 3) wanted");
        return std::nullopt;
    }
    std::vector<Vec3> rows(static_cast<std::size_t>(array.len(0)));
    copy_rows3(array.view, rows.data());
    return rows;
}

struct CollapseArithmeticArgs {
    ArrayArg x, y, z;
    std::string dot;
};
// Each entry ties a keyword to a field and to the converter that fills it. Asking for two
// dimensions and float64 here is what lets arithmetic_rows look at the width alone.
const Parameters<CollapseArithmeticArgs, 4> collapse_arithmetic_params("collapse_arithmetic", 4, {
    param<&CollapseArithmeticArgs::x, to_array_of<2, NPY_FLOAT64>>("x"),
    param<&CollapseArithmeticArgs::y, to_array_of<2, NPY_FLOAT64>>("y"),
    param<&CollapseArithmeticArgs::z, to_array_of<2, NPY_FLOAT64>>("z"),
    param<&CollapseArithmeticArgs::dot, to_string>("dot"),
});

PyObject* collapse_arithmetic_py(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    // The return type is spelled out because the body returns both nullptr and PyObject*, from
    // which a lambda can't deduce one type.
    return guarded([&]() -> PyObject* {
        CollapseArithmeticArgs in;
        if (!collapse_arithmetic_params.parse(args, nargs, kwnames, in)) return nullptr;
        DotMode mode;
        if (!check_dot(in.dot, mode)) return nullptr;
        auto x = arithmetic_rows(in.x);
        if (!x) return nullptr;
        auto y = arithmetic_rows(in.y);
        if (!y) return nullptr;
        auto z = arithmetic_rows(in.z);
        if (!z) return nullptr;
        // The rows are used in step, so all three lengths must agree; comparing y and z with x is
        // enough. Lengths 4, 4 and 5 fail on the second comparison.
        if (x->size() != y->size() || x->size() != z->size())
            return raise(PyExc_ValueError, "as many rows in each wanted");
        CollapseArithmetic r = collapse_arithmetic(*x, *y, *z, mode);
        Ref parts[6] = {result_array(std::move(r.dots)),    result_array(std::move(r.sums)),
                        result_array(std::move(r.norms)),   result_array(std::move(r.units)),
                        result_array(std::move(r.crosses)), result_array(std::move(r.means))};
        // PyTuple_Pack takes a new reference to each item, so a null has to be caught before the
        // call. For the same reason the parts are lent with get() and not given up with release().
        for (const Ref& part : parts)
            if (!part) return nullptr;
        return PyTuple_Pack(6, parts[0].get(), parts[1].get(), parts[2].get(), parts[3].get(), parts[4].get(),
                            parts[5].get());
    });
}

// CPython function objects keep a pointer to their PyMethodDef, not a copy, so this lives at
// namespace scope. The text before "--" becomes the function's signature for inspect and help.
PyMethodDef collapse_arithmetic_def = {
    "collapse_arithmetic", fastcall_entry(collapse_arithmetic_py), METH_FASTCALL | METH_KEYWORDS,
    "collapse_arithmetic(x, y, z, dot)\n--\n\n"
    "The arithmetic the collapse uses, on rows x, y, z (n, 3), for comparing with numpy:\n"
    "(einsum(\"ij,ij->i\", x, y), (x * y).sum(axis=1), norm(x, axis=1), _unit(x),\n"
    "np.cross(x, y), np.stack([x, y, z], axis=1).mean(axis=1))."};

}  // namespace

bool register_collapse(PyObject* module) { return module_add_function(module, &collapse_arithmetic_def); }

}  // namespace qn
