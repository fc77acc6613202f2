/*
 * Turns each FunctionSpec into a Python callable and carries a call from Python values to a run
 * routine and back. function_vectorcall hands the call to call_function, which binds arguments
 * (through bind_keywords only when keywords are given), lets convert_arguments turn each into a
 * double or an acquired, shape-checked buffer view in Args, and passes Args to the spec's run
 * routine. Conversion failures gain a note on the exception, and every failure gains a traceback
 * entry. build_contact_result turns a Manifold into the returned tuple. The module's exec must
 * fill constants and call init_function_type before any new_function.
 */
#include "frame.hpp"

#include <stddef.h>
#include <stdio.h>

#include "buffer_format.hpp"

namespace zuli::frame {

// Zero-initialised, so the module exec creates each cached object only while its slot is still
// null.
Constants constants = {};

namespace {

// Writable, C-contiguous, with format: demanded of every array argument, also
// of those only read, so that all arrays are handled alike.
constexpr int kBufferFlags = PyBUF_C_CONTIGUOUS | PyBUF_FORMAT | PyBUF_WRITABLE;
static_assert(kBufferFlags == 61);

// Instance layout of the function type; new_function fills the fields and function_dealloc
// releases them.
struct NativeFunction {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    const FunctionSpec* spec;
    PyObject* names[kMaxParams];  // interned, so keywords usually match by identity
    // Serves as __name__, as __qualname__ and as the __reduce__ result.
    PyObject* name;
    PyObject* module;
    PyObject* doc;
    PyObject* globals;
    PyObject* code;
    // snprintf cuts a longer name to 79 characters.
    char qualified[80];  // "zuli_physics._collide_native.<name>" for tracebacks
};

// Created once by init_function_type and kept for the process.
PyTypeObject* function_type = nullptr;

// ---------------------------------------------------------------- binding

Py_NO_INLINE bool count_error(const FunctionSpec& spec, Py_ssize_t given) {
    // The text always says "exactly" and uses the plural: box_box(1, 2) gives "box_box() takes
    // exactly 6 positional arguments (2 given)".
    PyErr_Format(PyExc_TypeError, "%.200s() takes %.8s %zd positional argument%.1s (%zd given)",
                 spec.name, "exactly", static_cast<Py_ssize_t>(spec.nparams), "s", given);
    return false;
}

// Both negative, so any find_param result of 0 or more is a parameter index.
constexpr int kNotFound = -1;
constexpr int kCompareFailed = -2;

// The parameter in [lo, hi) that `key` names: identity first (interned names),
// then content for exact strings, then __eq__ for string subclasses.
int find_param(const NativeFunction& f, PyObject* key, int lo, int hi) {
    for (int i = lo; i < hi; ++i) {
        if (f.names[i] == key) return i;
    }
    // For an exact str, equal hashes are a cheap precheck before comparing contents; no user
    // __eq__ runs, so this branch never yields kCompareFailed.
    if (PyUnicode_CheckExact(key)) {
        const Py_hash_t hash = PyObject_Hash(key);
        for (int i = lo; i < hi; ++i) {
            if (PyObject_Hash(f.names[i]) == hash && PyUnicode_Compare(key, f.names[i]) == 0) return i;
        }
        return kNotFound;
    }
    for (int i = lo; i < hi; ++i) {
        // A str subclass may define __eq__, which can raise; that becomes kCompareFailed with its
        // exception left set.
        const int equal = PyObject_RichCompareBool(key, f.names[i], Py_EQ);
        if (equal < 0) return kCompareFailed;
        if (equal) return i;
    }
    return kNotFound;
}

// The keyword path: positional values first, then each keyword in call order.
// `bound` receives borrowed references; the caller's argument array owns them
// for the whole call.
Py_NO_INLINE bool bind_keywords(const NativeFunction& f, PyObject* const* args, Py_ssize_t nargs,
                                PyObject* kwnames, PyObject** bound) {
    const FunctionSpec& spec = *f.spec;
    const int n = spec.nparams;
    // With too many positionals, no keyword is examined.
    if (nargs > n) return count_error(spec, nargs);
    // Unfilled parameters stay null; the last loop looks for the first of them.
    for (int i = 0; i < n; ++i) bound[i] = i < nargs ? args[i] : nullptr;
    const int positional = static_cast<int>(nargs);
    const Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t j = 0; j < nkw; ++j) {
        PyObject* key = PyTuple_GET_ITEM(kwnames, j);
        if (!PyUnicode_Check(key)) {
            PyErr_Format(PyExc_TypeError, "%.200s() keywords must be strings", spec.name);
            return false;
        }
        // Only parameters not filled by position are searched first; a miss is then looked up
        // among [0, positional) to tell a duplicate from an unknown name. Example:
        // sphere_sphere(c, 1.0, ca=c, rb=2.0) finds ca at index 0 and reports multiple values.
        int i = find_param(f, key, positional, n);
        if (i >= 0) {
            bound[i] = args[nargs + j];
            continue;
        }
        if (i == kCompareFailed) return false;
        i = find_param(f, key, 0, positional);
        if (i == kCompareFailed) return false;
        if (i >= 0) {
            PyErr_Format(PyExc_TypeError, "%s() got multiple values for keyword argument '%U'",
                         spec.name, key);
        } else {
            PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", spec.name,
                         key);
        }
        return false;
    }
    // Reports how many leading parameters got a value before the first gap.
    for (int i = positional; i < n; ++i) {
        // Example: sphere_sphere(c, 1.0, rb=2.0) leaves index 2 empty and reports 2 given.
        if (!bound[i]) return count_error(spec, i);
    }
    return true;
}

// ------------------------------------------------------- array conversion

Py_NO_INLINE bool format_error(const fmt::FormatCheck& check, const fmt::ElementType& want) {
    // Ok raises nothing and returns true; every other verdict sets a ValueError and returns false.
    // For a Mismatch with expected_end, a format such as "2d" matched one double and then found a
    // second, giving "expected end but got 'double'".
    switch (check.verdict) {
        case fmt::Verdict::Ok: return true;
        case fmt::Verdict::Mismatch:
            if (check.expected_end) {
                PyErr_Format(PyExc_ValueError, "Buffer dtype mismatch, expected %s%s%s but got %s", "",
                             "end", "", check.got);
            } else {
                PyErr_Format(PyExc_ValueError, "Buffer dtype mismatch, expected %s%s%s but got %s", "'",
                             want.name, "'", check.got);
            }
            break;
        case fmt::Verdict::BigEndian:
            PyErr_SetString(PyExc_ValueError, "Big-endian buffer not supported on little-endian compiler");
            break;
        case fmt::Verdict::UnknownChar:
            PyErr_Format(PyExc_ValueError,
                         "Does not understand character buffer dtype format string ('%c')",
                         static_cast<int>(static_cast<unsigned char>(check.bad_char)));
            break;
        case fmt::Verdict::NoStandardLongDouble:
            PyErr_SetString(PyExc_ValueError,
                            "Python does not define a standard format string size for long double ('g')..");
            break;
        case fmt::Verdict::Truncated:
            PyErr_SetString(PyExc_ValueError, "Buffer dtype format string ends unexpectedly");
            break;
        case fmt::Verdict::TooDeep:
            PyErr_SetString(PyExc_ValueError, "Buffer dtype format string nests structs too deeply");
            break;
    }
    return false;
}

Py_NO_INLINE bool value_error(const char* message) {
    PyErr_SetString(PyExc_ValueError, message);
    return false;
}

Py_NO_INLINE bool layout_error_dim(int axis) {
    PyErr_Format(PyExc_ValueError, "Buffer not compatible with direct access in dimension %d.", axis);
    return false;
}

Py_NO_INLINE bool ndim_error(int want, int got) {
    PyErr_Format(PyExc_ValueError, "Buffer has wrong number of dimensions (expected %d, got %d)", want, got);
    return false;
}

Py_NO_INLINE bool itemsize_error(Py_ssize_t got, const fmt::ElementType& want) {
    const size_t have = static_cast<size_t>(got);
    // Example: a 4-byte buffer against 'double' gives "(4 bytes) does not match size of 'double'
    // (8 bytes)"; the plural s is dropped only for sizes below 2.
    PyErr_Format(PyExc_ValueError, "Item size of buffer (%zu byte%s) does not match size of '%s' (%zu byte%s)",
                 have, have < 2 ? "" : "s", want.name, want.size, want.size < 2 ? "" : "s");
    return false;
}

// The general element-type rule, for formats other than the plain one.
Py_NO_INLINE bool check_format_slow(const char* format, const fmt::ElementType& want) {
    const fmt::FormatCheck check = fmt::check_format(format, want);
    // Ok short-circuits; otherwise format_error raises and returns false.
    return check.verdict == fmt::Verdict::Ok || format_error(check, want);
}

// Row-major order with a contiguous last axis (axes of extent 0 or 1 exempt),
// checked axis by axis from the first, for a buffer that holds data.
template <int NDIM>
bool check_layout(const Py_buffer& b, const Py_ssize_t (&shape)[NDIM]) {
    // For an axis longer than 1, the last stride must equal the item size and an earlier one be at
    // least that large in magnitude; a suboffset of 0 or more on any axis is refused.
    for (int a = 0; a < NDIM; ++a) {
        if (b.strides && shape[a] > 1) {
            const Py_ssize_t stride = b.strides[a];
            const bool ok = a == NDIM - 1 ? stride == b.itemsize : (stride < 0 ? -stride : stride) >= b.itemsize;
            if (!ok) return value_error("Buffer and memoryview are not contiguous in the same dimension.");
        }
        if (!b.strides && b.suboffsets) return value_error("Buffer exposes suboffsets but no strides");
        if (b.suboffsets && b.suboffsets[a] >= 0) return layout_error_dim(a);
    }
    // Then the full C-contiguity test from the last axis inwards: shape (4, 3) with 8-byte items
    // needs strides (24, 8); axes of extent 0 or 1 may have any stride.
    if (b.strides) {
        Py_ssize_t running = 1;
        for (int a = NDIM - 1; a >= 0; --a) {
            if (shape[a] > 1 && b.strides[a] != running * b.itemsize) return value_error("Buffer not C contiguous.");
            running *= shape[a];
        }
    }
    return true;
}

// The shape and layout of a buffer whose element type is already checked,
// by the general rule; records them in the view.
template <int NDIM>
Py_NO_INLINE bool check_shape_slow(ArrayView& v) {
    const Py_buffer& b = v.buffer;
    Py_ssize_t shape[NDIM];
    // Without a shape, each axis takes the element count len / itemsize.
    for (int a = 0; a < NDIM; ++a) shape[a] = b.shape ? b.shape[a] : b.len / b.itemsize;
    // An empty buffer (len 0) is accepted without the layout checks.
    if (b.len > 0 && !check_layout<NDIM>(b, shape)) return false;
    v.data = static_cast<char*>(b.buf);
    Py_ssize_t running = b.itemsize;
    for (int a = NDIM - 1; a >= 0; --a) {
        v.shape[a] = shape[a];
        // Missing strides become the C-contiguous ones, built from the last axis inwards.
        v.strides[a] = b.strides ? b.strides[a] : running;
        running *= shape[a];
    }
    return true;
}

// An NDIM-axis buffer of `element`, whose plain format is the single
// character PLAIN; records it in the view.
template <int NDIM, char PLAIN>
bool check_buffer(ArrayView& v, const fmt::ElementType& element) {
    const Py_buffer& b = v.buffer;
    if (b.ndim != NDIM) return ndim_error(NDIM, b.ndim);
    // A null format means unsigned bytes under the buffer protocol, so it is checked as "B".
    const char* format = b.format ? b.format : "B";
    // Only the bare single character takes the quick path; any other spelling, such as "<d" or
    // "=d", goes through the full format rule.
    if (!(format[0] == PLAIN && format[1] == '\0') && !check_format_slow(format, element)) return false;
    // Checked after the format, so a buffer of the wrong type reports its type first.
    if (b.itemsize != static_cast<Py_ssize_t>(element.size)) return itemsize_error(b.itemsize, element);
    // What exporters give for the flags requested: shape and strides, no
    // suboffsets, each stride (of an axis longer than 1) the byte size of
    // the axes after it, never zero. The general rule accepts such a buffer
    // unchanged, so it is taken as is; anything else goes through that rule.
    if (b.shape && b.strides && !b.suboffsets) {
        bool row_major = true;
        Py_ssize_t running = b.itemsize;
        for (int a = NDIM - 1; a >= 0; --a) {
            // running != 0 keeps a zero stride from passing after an axis of extent 0: shape (2,
            // 0) leaves running 0 at axis 0, so that buffer goes to check_shape_slow.
            row_major &= b.shape[a] <= 1 || (b.strides[a] == running && running != 0);
            running *= b.shape[a];
        }
        if (row_major) {
            v.data = static_cast<char*>(b.buf);
            for (int a = 0; a < NDIM; ++a) {
                v.shape[a] = b.shape[a];
                v.strides[a] = b.strides[a];
            }
            return true;
        }
    }
    return check_shape_slow<NDIM>(v);
}

bool acquire_view(PyObject* obj, Kind kind, ArrayView& v) {
    // held stays false until a buffer is actually acquired; Double parameters never reach here,
    // since convert_arguments handles them with to_double.
    v.held = false;
    // None gives an empty view with null data and zeroed shape and strides on all three axes;
    // check_rows then decides whether None is acceptable.
    if (obj == Py_None) {
        v.data = nullptr;
        for (int a = 0; a < 3; ++a) v.shape[a] = v.strides[a] = 0;
        return true;
    }
    // Exporter errors, such as a read-only object refusing PyBUF_WRITABLE, are passed on as
    // raised.
    if (PyObject_GetBuffer(obj, &v.buffer, kBufferFlags) < 0) return false;
    // Marked before the checks, so a view that fails them still counts as acquired.
    v.held = true;
    switch (kind) {
        case Kind::DoubleView1D: return check_buffer<1, 'd'>(v, fmt::kDouble);
        case Kind::DoubleView2D: return check_buffer<2, 'd'>(v, fmt::kDouble);
        case Kind::DoubleView3D: return check_buffer<3, 'd'>(v, fmt::kDouble);
        case Kind::UByteView1D: return check_buffer<1, 'B'>(v, fmt::kUByte);
        case Kind::Double: break;
    }
    return false;
}

bool to_double(PyObject* obj, double& out) {
    // Exact floats skip the conversion call; anything else goes through __float__ (or __index__),
    // so an int 3 becomes 3.0.
    if (PyFloat_CheckExact(obj)) {
        out = PyFloat_AS_DOUBLE(obj);
        return true;
    }
    out = PyFloat_AsDouble(obj);
    // -1.0 is also a valid value, so only a pending exception marks failure.
    return !(out == -1.0 && PyErr_Occurred());
}

// ------------------------------------------------------ size requirements

Py_NO_INLINE bool too_small(const FunctionSpec& spec, const Param& p, const ArrayView& v,
                            Py_ssize_t rows) {
    switch (p.kind) {
        case Kind::DoubleView2D:
            PyErr_Format(PyExc_ValueError,
                         "%s() argument '%s' must have at least %zd rows and 3 columns "
                         "(got shape (%zd, %zd))",
                         spec.name, p.name, rows, v.shape[0], v.shape[1]);
            break;
        // rows is not used here; the message names the fixed (N, 3, 3) minimum.
        case Kind::DoubleView3D:
            PyErr_Format(PyExc_ValueError,
                         "%s() argument '%s' must have shape (N, 3, 3) or wider "
                         "(got shape (%zd, %zd, %zd))",
                         spec.name, p.name, v.shape[0], v.shape[1], v.shape[2]);
            break;
        default:
            PyErr_Format(PyExc_ValueError, "%s() argument '%s' must have at least %zd elements (got %zd)",
                         spec.name, p.name, rows, v.shape[0]);
            break;
    }
    return false;
}

// No call reads or writes past an argument's buffer: every array is checked
// against what the computation touches, right after its conversion.
bool check_rows(const FunctionSpec& spec, const Param& p, const ArrayView& v, Py_ssize_t triangles) {
    Py_ssize_t rows = 0;
    switch (p.rows) {
        case Rows::Any: return true;
        case Rows::Three: rows = 3; break;
        // triangles is the count taken from verts, which convert_arguments has already converted
        // by the time the outputs come.
        case Rows::PerTriangle: rows = triangles; break;
        case Rows::Triangles:
            // None stands for zero triangles.
            if (v.held && (v.shape[1] < 3 || v.shape[2] < 3)) return too_small(spec, p, v, 0);
            return true;
    }
    // No rows are required when there are no triangles, so per-triangle outputs may then be None;
    // a None for a Rows::Three view has shape 0 and fails below with "at least 3 elements (got
    // 0)".
    if (rows == 0) return true;
    if (v.shape[0] < rows) return too_small(spec, p, v, rows);
    // 2-D views also need three columns; extra rows and columns are allowed.
    if (p.kind == Kind::DoubleView2D && v.shape[1] < 3) return too_small(spec, p, v, rows);
    return true;
}

// ------------------------------------------------------ function objects

// A note on the exception a conversion raised (shown under the traceback)
// saying what the argument needs and how to make it; the exception's type
// and message stay as they are. Only failed calls pay for it.
void add_conversion_note(const FunctionSpec& spec, int index) {
    // An index outside the parameters adds no note.
    if (index < 0 || index >= spec.nparams) return;
    const Param& p = spec.params[index];
    const bool per_triangle = p.rows == Rows::PerTriangle;
    const char* need = "";
    const char* fix = "";
    switch (p.kind) {
        case Kind::Double:
            need = "a real number (a float, an int or an object with __float__)";
            break;
        case Kind::DoubleView1D:
            need = per_triangle ? "a writable, C-contiguous float64 array of N elements, one per triangle"
                                : "a writable, C-contiguous float64 array of 3 elements";
            // The fix templates take the parameter name through %s, filled in by the first
            // snprintf below; templates without %s ignore it.
            fix = per_triangle ? "np.zeros(len(verts)) makes one" : "np.ascontiguousarray(%s, dtype=np.float64) makes one";
            break;
        case Kind::DoubleView2D:
            need = per_triangle ? "a writable, C-contiguous float64 array of shape (N, 3), one row per triangle"
                                : "a writable, C-contiguous float64 array of shape (3, 3)";
            fix = per_triangle ? "np.zeros((len(verts), 3)) makes one"
                               : "np.ascontiguousarray(%s, dtype=np.float64) makes one";
            break;
        case Kind::DoubleView3D:
            need = "a writable, C-contiguous float64 array of shape (N, 3, 3)";
            fix = "np.ascontiguousarray(%s, dtype=np.float64) makes one";
            break;
        case Kind::UByteView1D:
            need = "a writable, C-contiguous uint8 or bool array of N elements, one per triangle";
            fix = "np.zeros(len(verts), dtype=np.uint8) makes one";
            break;
    }
    char how[128];
    // Example: Ra gives "np.ascontiguousarray(Ra, dtype=np.float64) makes one"; for Double the fix
    // is empty and the note ends after the need.
    snprintf(how, sizeof how, fix, p.name);
    char note[384];
    snprintf(note, sizeof note, "%s() argument '%s': needs %s%s%s", spec.name, p.name, need, *how ? "; " : "", how);
    // The exception is taken out while add_note runs and put back afterwards, so calling the
    // method cannot replace it.
    PyObject* exc = PyErr_GetRaisedException();
    PyObject* added = PyObject_CallMethod(exc, "add_note", "s", note);
    if (added) {
        Py_DECREF(added);
    } else {
        PyErr_Clear();  // the note is a courtesy: the original error stands
    }
    PyErr_SetRaisedException(exc);
}

PyObject* call_function(const NativeFunction& f, PyObject* const* args, Py_ssize_t nargs,
                        PyObject* kwnames) {
    const FunctionSpec& spec = *f.spec;
    PyObject* storage[kMaxParams];
    PyObject* const* bound = args;
    // An empty keyword tuple counts as no keywords, keeping the quick path that uses args directly
    // without copying.
    if (kwnames && PyTuple_GET_SIZE(kwnames) > 0) {
        if (!bind_keywords(f, args, nargs, kwnames, storage)) return nullptr;
        bound = storage;
    } else if (nargs != spec.nparams) {
        count_error(spec, nargs);
        return nullptr;
    }
    Args converted;
    if (!convert_arguments(spec, bound, converted)) {
        // The note is added while the conversion's exception is still pending.
        add_conversion_note(spec, converted.failed_param());
        return nullptr;
    }
    // The run routine returns a new reference, or null with an exception set.
    return spec.run(converted);
}

PyObject* function_vectorcall(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    const auto& f = *reinterpret_cast<NativeFunction*>(self);
    // The views are released when call_function returns, before the traceback
    // entry is added.
    PyObject* result = call_function(f, args, PyVectorcall_NARGS(nargsf), kwnames);
    // PyVectorcall_NARGS above strips the arguments-offset flag from nargsf; on failure an entry
    // naming this function is added to the traceback.
    if (!result) add_traceback(f.qualified);
    return result;
}

void function_dealloc(PyObject* self) {
    auto* f = reinterpret_cast<NativeFunction*>(self);
    // Every field is XDECREFed because new_function nulls them all first and may fail partway,
    // leaving some null.
    for (PyObject* name : f->names) Py_XDECREF(name);
    Py_XDECREF(f->name);
    Py_XDECREF(f->module);
    Py_XDECREF(f->doc);
    Py_XDECREF(f->globals);
    Py_XDECREF(f->code);
    PyTypeObject* type = Py_TYPE(self);
    type->tp_free(self);
    // An instance of a heap type holds a reference to its type, dropped after the memory is freed.
    Py_DECREF(type);
}

PyObject* function_repr(PyObject* self) {
    const auto& f = *reinterpret_cast<NativeFunction*>(self);
    return PyUnicode_FromFormat("<native function %s>", f.qualified);
}

PyObject* get_doc(PyObject* self, void*) {
    // doc is non-null once new_function succeeds, and instances come from nowhere else.
    return Py_NewRef(reinterpret_cast<NativeFunction*>(self)->doc);
}

PyObject* get_none(PyObject*, void*) { Py_RETURN_NONE; }

// __vectorcalloffset__ tells PyType_FromSpec where the vectorcall pointer lives, which
// Py_TPFLAGS_HAVE_VECTORCALL needs; __qualname__ shares the name field.
PyMemberDef function_members[] = {
    {"__vectorcalloffset__", Py_T_PYSSIZET, offsetof(NativeFunction, vectorcall), Py_READONLY, nullptr},
    {"__name__", Py_T_OBJECT_EX, offsetof(NativeFunction, name), Py_READONLY, nullptr},
    {"__qualname__", Py_T_OBJECT_EX, offsetof(NativeFunction, name), Py_READONLY, nullptr},
    {"__module__", Py_T_OBJECT_EX, offsetof(NativeFunction, module), Py_READONLY, nullptr},
    {"__globals__", Py_T_OBJECT_EX, offsetof(NativeFunction, globals), Py_READONLY, nullptr},
    // A code object whose arguments are the parameters: how signature
    // introspection learns them (all positional-or-keyword, no defaults).
    {"__code__", Py_T_OBJECT_EX, offsetof(NativeFunction, code), Py_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

// __defaults__ and __kwdefaults__ read as None, so introspection sees every parameter as required.
PyGetSetDef function_getset[] = {
    {"__doc__", get_doc, nullptr, nullptr, nullptr},
    {"__defaults__", get_none, nullptr, nullptr, nullptr},
    {"__kwdefaults__", get_none, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Read through a class or an instance, a function stays itself, as a builtin
// function does; having __get__ is also what makes inspect and pydoc count
// it a routine (listed under FUNCTIONS, with its signature).
PyObject* function_descr_get(PyObject* self, PyObject*, PyObject*) { return Py_NewRef(self); }

// Pickled by reference: the module attribute of that name.
PyObject* function_reduce(PyObject* self, PyObject*) {
    // pickle treats a string from __reduce__ as a global name and looks it up in the module named
    // by __module__.
    return Py_NewRef(reinterpret_cast<NativeFunction*>(self)->name);
}

PyMethodDef function_methods[] = {
    {"__reduce__", function_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// tp_call is PyVectorcall_Call, so calls through the generic protocol also end in
// function_vectorcall.
PyType_Slot function_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(function_dealloc)},
    {Py_tp_descr_get, reinterpret_cast<void*>(function_descr_get)},
    {Py_tp_methods, function_methods},
    {Py_tp_repr, reinterpret_cast<void*>(function_repr)},
    {Py_tp_call, reinterpret_cast<void*>(PyVectorcall_Call)},
    {Py_tp_members, function_members},
    {Py_tp_getset, function_getset},
    {0, nullptr},
};

// Instances cannot be created from Python, only by new_function, and the type itself cannot be
// modified.
PyType_Spec function_spec = {
    "zuli_physics._collide_native.native_function",
    sizeof(NativeFunction),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_DISALLOW_INSTANTIATION |
        Py_TPFLAGS_IMMUTABLETYPE,
    function_slots,
};

// A code object with no body whose positional arguments are the parameters.
PyObject* parameter_code(const FunctionSpec& spec, const NativeFunction& f, PyObject* filename) {
    Ref varnames(PyTuple_New(spec.nparams));
    if (!varnames) return nullptr;
    for (int i = 0; i < spec.nparams; ++i) PyTuple_SET_ITEM(varnames.get(), i, Py_NewRef(f.names[i]));
    Ref empty_tuple(PyTuple_New(0));
    Ref empty_bytes(PyBytes_FromStringAndSize(nullptr, 0));
    if (!empty_tuple || !empty_bytes) return nullptr;
    PyObject* e = empty_tuple.get();
    PyObject* b = empty_bytes.get();
    // argcount and nlocals are nparams, with no positional-only or keyword-only arguments;
    // bytecode, line table and exception table are empty bytes and the code is never run.
    return reinterpret_cast<PyObject*>(PyUnstable_Code_NewWithPosOnlyArgs(
        spec.nparams, 0, 0, spec.nparams, 0, CO_OPTIMIZED | CO_NEWLOCALS, b, e, e, varnames.get(), e, e,
        filename, f.name, f.name, 1, b, b));
}

}  // namespace

bool convert_arguments(const FunctionSpec& spec, PyObject* const* bound, Args& args) {
    for (int i = 0; i < spec.nparams; ++i) {
        const Param& p = spec.params[i];
        ArrayView& v = args.views_[i];
        // Cleared first, so a Double parameter's slot never counts as an acquired view.
        v.held = false;
        // Set before converting parameter i, so after a failure it counts the parameters up to and
        // including the failed one.
        args.converted_ = i + 1;
        if (p.kind == Kind::Double) {
            if (!to_double(bound[i], args.numbers_[i])) return false;
            continue;
        }
        if (!acquire_view(bound[i], p.kind, v)) return false;
        if (!check_rows(spec, p, v, args.triangles_)) return false;
        // The count comes from verts after its checks, and later per-triangle parameters are
        // measured against it; a None verts gives 0.
        if (p.kind == Kind::DoubleView3D) args.triangles_ = v.shape[0];
    }
    return true;
}

bool init_function_type() {
    // Idempotent: a later exec reuses the type created the first time.
    if (!function_type) function_type = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&function_spec));
    return function_type != nullptr;
}

PyObject* new_function(const FunctionSpec& spec) {
    Ref obj(reinterpret_cast<PyObject*>(PyObject_New(NativeFunction, function_type)));
    if (!obj) return nullptr;
    auto& f = *reinterpret_cast<NativeFunction*>(obj.get());
    f.vectorcall = function_vectorcall;
    f.spec = &spec;
    // Every field is nulled before the first step that can fail, so dropping obj on any failure
    // path runs function_dealloc on a consistent object.
    for (PyObject*& name : f.names) name = nullptr;
    f.name = f.module = f.doc = f.globals = f.code = nullptr;
    snprintf(f.qualified, sizeof f.qualified, "%s.%s", kModuleName, spec.name);
    for (int i = 0; i < spec.nparams; ++i) {
        f.names[i] = PyUnicode_InternFromString(spec.params[i].name);
        if (!f.names[i]) return nullptr;
    }
    f.name = PyUnicode_InternFromString(spec.name);
    f.module = PyUnicode_InternFromString(kModuleName);
    f.doc = PyUnicode_FromString(spec.doc);
    // constants.module_dict must already be set; module_exec does that before functions are built.
    f.globals = Py_NewRef(constants.module_dict);
    if (!f.name || !f.module || !f.doc) return nullptr;
    Ref filename(PyUnicode_FromString(kSourcePath));
    if (!filename) return nullptr;
    // Built last, as parameter_code reads f.names and f.name.
    f.code = parameter_code(spec, f, filename.get());
    if (!f.code) return nullptr;
    return obj.release();
}

PyObject* build_vec3(Vec3 v) {
    Ref t(PyTuple_New(3));
    if (!t) return nullptr;
    const double c[3] = {v.x, v.y, v.z};
    for (int i = 0; i < 3; ++i) {
        PyObject* x = PyFloat_FromDouble(c[i]);
        // On failure Ref releases the partly filled tuple; tuple deallocation skips the
        // still-empty slots.
        if (!x) return nullptr;
        PyTuple_SET_ITEM(t.get(), i, x);
    }
    return t.release();
}

// One contact gives (1, (nx, ny, nz), [(x, y, z)], [d]).
PyObject* build_contact_result(const Manifold& m, SeparatedNormal separated) {
    Ref points(PyList_New(m.count));
    if (!points) return nullptr;
    for (int i = 0; i < m.count; ++i) {
        PyObject* p = build_vec3(m.points[i]);
        if (!p) return nullptr;
        PyList_SET_ITEM(points.get(), i, p);
    }
    Ref depths(PyList_New(m.count));
    if (!depths) return nullptr;
    for (int i = 0; i < m.count; ++i) {
        PyObject* d = PyFloat_FromDouble(m.depths[i]);
        if (!d) return nullptr;
        PyList_SET_ITEM(depths.get(), i, d);
    }
    // m.count must lie in 0 to kMaxContacts, the range cached by the module exec.
    Ref count(Py_NewRef(constants.small_ints[m.count]));
    // Shared: a zero-count result reuses the cached (0.0, 0.0, 0.0) tuple; Fresh always builds the
    // tuple from m.normal.
    Ref normal(m.count == 0 && separated == SeparatedNormal::Shared ? Py_NewRef(constants.zero_normal)
                                                                    : build_vec3(m.normal));
    if (!normal) return nullptr;
    // Each Ref still owns its object, so a failure here releases them all; the SET_ITEM calls
    // steal the released references.
    PyObject* result = PyTuple_New(4);
    if (!result) return nullptr;
    PyTuple_SET_ITEM(result, 0, count.release());
    PyTuple_SET_ITEM(result, 1, normal.release());
    PyTuple_SET_ITEM(result, 2, points.release());
    PyTuple_SET_ITEM(result, 3, depths.release());
    return result;
}

void add_traceback(const char* qualified_name) {
    // Building the entry must not disturb the exception being raised; if it
    // fails, the exception simply goes without the entry.
    PyObject* exc = PyErr_GetRaisedException();
    // An empty code object and a frame whose globals are the module dict represent this module in
    // the traceback.
    PyCodeObject* code = PyCode_NewEmpty(kSourcePath, qualified_name, 1);
    PyFrameObject* py_frame = nullptr;
    if (code) py_frame = PyFrame_New(PyThreadState_Get(), code, constants.module_dict, nullptr);
    // Restored before PyTraceBack_Here, which attaches the frame to the exception currently set;
    // any error from building the frame is replaced by the original.
    PyErr_SetRaisedException(exc);
    if (py_frame) PyTraceBack_Here(py_frame);
    Py_XDECREF(py_frame);
    Py_XDECREF(code);
}

}  // namespace zuli::frame
