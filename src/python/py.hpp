// Owned references, captured exceptions and the boundary that turns C++
// failures into Python exceptions. Everything here needs the GIL unless a
// comment says otherwise.
//
// At exit the interpreter ends a thread that asks for the GIL (a daemon
// thread, or a pool thread in a callback) with pthread_exit: a forced unwind,
// which every handler of the module lets pass. Where the module asks for the
// GIL or calls Python code it marks the thread (`python_gone`) before the
// unwind leaves that frame, so the destructors on the way leave the Python
// objects alone instead of touching an interpreter that is going away.
#pragma once

#ifndef PY_SSIZE_T_CLEAN
#define PY_SSIZE_T_CLEAN
#endif
#include <Python.h>

#include <cxxabi.h>

#include <cstddef>
#include <exception>
#include <new>
#include <string>
#include <utility>

namespace qn {

// True on a thread that the interpreter is ending (see above).
inline thread_local bool python_gone = false;

// Runs `f` (a call that may take the GIL or run Python code) and marks the
// thread if the interpreter ends it meanwhile.
template <class F>
decltype(auto) python_step(F&& f) {
    try {
        return f();
    } catch (const abi::__forced_unwind&) {
        python_gone = true;
        throw;
    }
}

// An owned (strong) reference; the destructor drops it.
class Ref {
public:
    Ref() = default;
    explicit Ref(PyObject* owned) noexcept : p_(owned) {}
    static Ref borrowed(PyObject* p) noexcept {
        Py_XINCREF(p);
        return Ref(p);
    }
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    Ref(Ref&& o) noexcept : p_(o.p_) { o.p_ = nullptr; }
    Ref& operator=(Ref&& o) noexcept {
        if (this != &o) {
            PyObject* old = p_;
            p_ = o.p_;
            o.p_ = nullptr;
            Py_XDECREF(old);
        }
        return *this;
    }
    ~Ref() {
        if (p_ != nullptr && !python_gone) Py_DECREF(p_);
    }

    PyObject* get() const noexcept { return p_; }
    PyObject* release() noexcept {
        PyObject* p = p_;
        p_ = nullptr;
        return p;
    }
    explicit operator bool() const noexcept { return p_ != nullptr; }

private:
    PyObject* p_ = nullptr;
};

// A Python exception taken out of the interpreter and held as a value, so a
// worker can hand it back to the function that raises it again.
// It may be dropped on any thread: a non-empty one takes the GIL to let go of
// its references.
struct CapturedError {
    Ref type, value, traceback;

    CapturedError() = default;
    CapturedError(CapturedError&&) noexcept = default;
    CapturedError& operator=(CapturedError&& o) noexcept;
    ~CapturedError() { clear(); }
    void clear() noexcept;

    // Takes (and clears) the current exception; SystemError when none is set.
    static CapturedError fetch();
    // Sets it as the current exception again; the object is left empty.
    void restore();
    bool empty() const { return !type; }
};

// Sets `type` with a message; always returns nullptr so callers can
// `return raise(...)`.
PyObject* raise(PyObject* type, const char* message);
PyObject* raise(PyObject* type, const std::string& message);

// The exception of one value of a kernel's error code: the faces keep a
// table per code, indexed by the code's value, and map every outcome with
// `raise_code`.
struct ErrorText {
    PyObject* const* type;  // &PyExc_ValueError, ...
    const char* message;
};

template <class Code, std::size_t N>
PyObject* raise_code(const ErrorText (&table)[N], Code code) {
    const ErrorText& entry = table[static_cast<std::size_t>(code)];
    return raise(*entry.type, entry.message);
}

// TypeError "'<type of obj>' object is not an instance of '<wanted>'".
PyObject* raise_not_instance(PyObject* obj, const char* wanted);

// The text of a str object (consumed), "?" when there is none; never fails.
std::string text_of(Ref str);

// The short name of an object's type ("list", "ndarray").
std::string type_name(PyObject* obj);

// Adds "while processing '<name>'" to the current exception's notes. A note
// that cannot be added is dropped; the exception itself stays set.
void add_argument_note(const char* name);

// The one boundary between C++ and CPython: runs `body` and turns any C++
// exception into the Python form (bad_alloc -> MemoryError). A forced
// unwind goes on into the interpreter's frames, which let it pass.
template <class Body>
PyObject* guarded(Body&& body) {
    try {
        return body();
    } catch (const abi::__forced_unwind&) {
        throw;
    } catch (const std::bad_alloc&) {
        return PyErr_NoMemory();
    } catch (const std::exception& e) {
        return raise(PyExc_SystemError, e.what());
    } catch (...) {
        return raise(PyExc_SystemError, "unexpected native failure");
    }
}

// Same for the int-returning slots (module exec, tp_init style).
template <class Body>
int guarded_status(Body&& body) {
    try {
        return body();
    } catch (const abi::__forced_unwind&) {
        throw;
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
        return -1;
    } catch (const std::exception& e) {
        raise(PyExc_SystemError, e.what());
        return -1;
    } catch (...) {
        raise(PyExc_SystemError, "unexpected native failure");
        return -1;
    }
}

}  // namespace qn
