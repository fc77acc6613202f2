/*
 * Checks the Python array and number arguments of the bindings and returns a View that keeps the
 * accepted data alive. input() and output() first try take_numpy, which reads a NumPy array's C
 * struct but only once NumPy is already loaded. They then try take_buffer, which uses the buffer
 * protocol. Only after both fail do they use nanobind's ndarray import, which also decides the
 * wording of each refusal. A View holds one of three owners: a borrowed NumPy reference, a
 * Py_buffer it releases itself, or a heap-held import. The number helpers convert scalars and
 * raise errors naming the argument, and new_array, leading and make_named build results straight
 * through the C APIs.
 */
#include "arrays.hpp"

// Only this file uses NumPy's C API; its table is imported on first use.
#define NPY_NO_DEPRECATED_API NPY_2_0_API_VERSION
#include <numpy/arrayobject.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <utility>

namespace zuli::bind {

namespace {

// Is NumPy's C API there to use? Only once NumPy has been imported by
// someone: before that no argument can be a NumPy array, and callers that
// pass other buffers never need NumPy.
bool numpy_loaded() {
    // PyArray_API is non-null once an earlier call has imported the table, so the module lookup is
    // skipped from then on.
    if (PyArray_API) return true;
    // Interned once and kept for the life of the process, so each lookup reuses the same key.
    static PyObject* name = PyUnicode_InternFromString("numpy");
    // PyImport_GetModule only looks in sys.modules and never imports NumPy itself. A NULL result
    // becomes an invalid object here.
    nb::object module = nb::steal(PyImport_GetModule(name));
    if (!module.is_valid()) {
        PyErr_Clear();
        return false;
    }
    // The C API is imported only from a module that is already loaded. A failure is cleared and
    // reported as "not loaded" rather than raised, so callers fall back to the general path.
    if (PyArray_ImportNumPyAPI() == 0) return true;
    PyErr_Clear();
    return false;
}

}  // namespace

// Copies the shape and element strides of at most three dimensions, then moves `a` to the heap so
// that the pointers read from it stay valid while the view lives.
View::View(Imported a) {
    valid_ = a.is_valid();
    if (!valid_) return;
    data_ = const_cast<void*>(static_cast<const void*>(a.data()));
    ndim_ = static_cast<int>(a.ndim());
    for (int d = 0; d < ndim_ && d < 3; ++d) {
        shape_[d] = static_cast<std::int64_t>(a.shape(static_cast<size_t>(d)));
        strides_[d] = a.stride(static_cast<size_t>(d));
    }
    itemsize_ = a.itemsize();
    // The move comes last because every accessor above reads from `a`.
    imported_ = std::make_unique<Imported>(std::move(a));
}

// The members start at their defaults, with has_buffer_ false, so the assignment below has no old
// buffer to release.
View::View(View&& other) noexcept { *this = std::move(other); }

View& View::operator=(View&& other) noexcept {
    if (this == &other) return *this;
    // Releases any buffer this view already owned before taking over the other's.
    if (has_buffer_) PyBuffer_Release(&buffer_);
    valid_ = other.valid_;
    has_buffer_ = other.has_buffer_;
    data_ = other.data_;
    ndim_ = other.ndim_;
    std::memcpy(shape_, other.shape_, sizeof shape_);
    std::memcpy(strides_, other.strides_, sizeof strides_);
    itemsize_ = other.itemsize_;
    // buffer_ is copied only when it is owned; otherwise its contents are never read.
    if (has_buffer_) buffer_ = other.buffer_;
    imported_ = std::move(other.imported_);
    array_ = std::move(other.array_);
    // Clearing has_buffer_ makes other's destructor skip the release, so the buffer is released
    // exactly once. array_ and imported_ were already moved out.
    other.valid_ = other.has_buffer_ = false;
    return *this;
}

// Only the buffer needs an explicit release; array_ and imported_ release their owners themselves.
View::~View() {
    if (has_buffer_) PyBuffer_Release(&buffer_);
}

// Takes ownership of a buffer that has already been acquired, so the caller must not release it
// afterwards.
View View::from_buffer(const Py_buffer& buffer) {
    View v;
    v.buffer_ = buffer;
    v.has_buffer_ = true;
    v.valid_ = true;
    v.data_ = buffer.buf;
    v.ndim_ = buffer.ndim;
    v.itemsize_ = static_cast<size_t>(buffer.itemsize);
    // Exporters may leave strides out for contiguous data (ctypes does).
    std::int64_t step = 1;
    // Walks the dimensions from last to first, so step builds the C-contiguous element strides
    // used when the exporter gives none: shape (4, 3) gets strides (3, 1).
    for (int d = buffer.ndim; d-- > 0;) {
        v.shape_[d] = buffer.shape[d];
        // Byte strides become element strides; take_buffer has already checked that they divide
        // evenly.
        v.strides_[d] = buffer.strides ? buffer.strides[d] / buffer.itemsize : step;
        step *= buffer.shape[d];
    }
    return v;
}

// The borrowed reference keeps the array, and so its data, alive for the view's lifetime.
View View::from_numpy(nb::handle array) {
    auto* a = reinterpret_cast<PyArrayObject*>(array.ptr());
    View v;
    v.array_ = nb::borrow(array);
    v.valid_ = true;
    v.data_ = PyArray_DATA(a);
    v.ndim_ = PyArray_NDIM(a);
    v.itemsize_ = static_cast<size_t>(PyArray_ITEMSIZE(a));
    for (int d = 0; d < v.ndim_; ++d) {
        v.shape_[d] = PyArray_DIM(a, d);
        // NumPy strides are in bytes: a float64 stride of 24 becomes 3 elements.
        v.strides_[d] = PyArray_STRIDE(a, d) / static_cast<npy_intp>(v.itemsize_);
    }
    return v;
}

// An invalid view has size 0, and a 0-d view has size 1 (the empty product).
size_t View::size() const {
    if (!valid_) return 0;
    size_t n = 1;
    for (int d = 0; d < ndim_; ++d) n *= static_cast<size_t>(shape_[d]);
    return n;
}

void* new_array_data(nb::handle array) { return PyArray_DATA(reinterpret_cast<PyArrayObject*>(array.ptr())); }

// dims holds at most three extents. types is indexed by the Dtype value, so its order must match
// the enum: Float64, Int64, UInt8, Int32.
nb::object new_array(std::initializer_list<std::int64_t> shape, Dtype dtype) {
    // Imports NumPy's C API if needed; a failure is raised as the pending Python error.
    if (PyArray_ImportNumPyAPI() < 0) throw nb::python_error();
    static constexpr int types[] = {NPY_FLOAT64, NPY_INT64, NPY_UINT8, NPY_INT32};
    npy_intp dims[3];
    int nd = 0;
    for (std::int64_t d : shape) dims[nd++] = static_cast<npy_intp>(d);
    // The memory is left uninitialised, as numpy.empty leaves it.
    PyObject* result = PyArray_SimpleNew(nd, dims, types[static_cast<int>(dtype)]);
    if (!result) throw nb::python_error();
    return nb::steal(result);
}

nb::object leading(nb::handle array, std::int64_t rows) {
    // CheckExact excludes subclasses, so they take the slicing path and their own __getitem__
    // runs.
    if (numpy_loaded() && PyArray_CheckExact(array.ptr())) {
        auto* a = reinterpret_cast<PyArrayObject*>(array.ptr());
        const int nd = PyArray_NDIM(a);
        // A rows value out of range falls through to slicing, which clamps it as Python slicing
        // does.
        if (nd >= 1 && rows >= 0 && rows <= PyArray_DIM(a, 0)) {
            npy_intp dims[NPY_MAXDIMS];
            // Every extent is copied and only the first is changed. The strides and data pointer
            // are shared, so the result aliases the first rows of the original array.
            std::memcpy(dims, PyArray_DIMS(a), static_cast<size_t>(nd) * sizeof(npy_intp));
            dims[0] = static_cast<npy_intp>(rows);
            PyArray_Descr* descr = PyArray_DESCR(a);
            Py_INCREF(descr);  // stolen by the view
            // Only the writeable flag is carried over; NumPy works out the other flags for the new
            // view.
            PyObject* view = PyArray_NewFromDescr(&PyArray_Type, descr, nd, dims, PyArray_STRIDES(a), PyArray_DATA(a),
                                                  PyArray_FLAGS(a) & NPY_ARRAY_WRITEABLE, nullptr);
            if (!view) throw nb::python_error();
            // The view is owned before SetBaseObject is called, so it is freed even if that call
            // fails.
            nb::object owned = nb::steal(view);
            // The base keeps the original array alive as long as the view exists; SetBaseObject
            // steals the reference Py_NewRef made.
            if (PyArray_SetBaseObject(reinterpret_cast<PyArrayObject*>(view), Py_NewRef(array.ptr())) < 0)
                throw nb::python_error();
            return owned;
        }
    }
    // A nullptr start and step mean None, so this is the slice `:rows`.
    nb::object cut = nb::steal(PySlice_New(nullptr, nb::int_(rows).ptr(), nullptr));
    return array[cut];
}

// tp_alloc sizes the tuple for n items, and each field is stored straight into ob_item with a new
// reference.
nb::object make_named(nb::handle type, std::initializer_list<nb::handle> fields) {
    auto* t = reinterpret_cast<PyTypeObject*>(type.ptr());
    const auto n = static_cast<Py_ssize_t>(fields.size());
    PyObject* result = t->tp_alloc(t, n);
    if (!result) throw nb::python_error();
    auto* tuple = reinterpret_cast<PyTupleObject*>(result);
    Py_ssize_t i = 0;
    for (nb::handle f : fields) tuple->ob_item[i++] = Py_NewRef(f.ptr());
#if PY_VERSION_HEX >= 0x030E0000
    tuple->ob_hash = -1;  // "not computed yet": left 0, hash() would answer 0 without asking the fields
#endif
    return nb::steal(result);
}

namespace {

// Does a buffer format (struct syntax, native byte order) give `elem`?
bool format_is(const char* format, size_t itemsize, Elem elem) {
    // A NULL format means unsigned bytes under the buffer protocol.
    if (!format) format = "B";
    if (*format == '@' || *format == '=' || *format == '<') ++format;  // native, standard or little: x86-64 and arm64
    // Exactly one type code must follow the optional prefix: "<d" passes, while "2d", "dd" and ""
    // fail.
    if (format[0] == '\0' || format[1] != '\0') return false;
    const char c = format[0];
    // The signed integer codes are listed without regard to width; itemsize decides the width, so
    // 'l' can match Int32 or Int64.
    const bool is_signed = c == 'b' || c == 'h' || c == 'i' || c == 'l' || c == 'q' || c == 'n';
    switch (elem) {
        case Elem::Float64: return c == 'd' && itemsize == 8;
        case Elem::UInt8: return c == 'B' && itemsize == 1;
        case Elem::Int64: return is_signed && itemsize == 8;
        case Elem::Int32: return is_signed && itemsize == 4;
        case Elem::Index: return is_signed && (itemsize == 4 || itemsize == 8);
    }
    return false;
}

// The number of dimensions must equal the number of expected extents and be at most three, and -1
// matches any extent. With expected (-1, 3), extents (5, 3) pass and (5, 4) fail.
bool has_extents(const std::int64_t* extents, int ndim, const Shape& shape) {
    if (static_cast<size_t>(ndim) != shape.dims.size() || ndim > 3) return false;
    int d = 0;
    for (std::int64_t extent : shape.dims) {
        if (extent != -1 && extents[d] != extent) return false;
        ++d;
    }
    return true;
}

// The fastest path: a NumPy array of exactly the expected element and shape,
// in native byte order, whose strides are whole elements.
bool take_numpy(nb::handle obj, bool writable, Elem elem, const Shape& shape, View& out) {
    // PyArray_Check also accepts subclasses, unlike the exact check in leading().
    if (!numpy_loaded() || !PyArray_Check(obj.ptr())) return false;
    auto* a = reinterpret_cast<PyArrayObject*>(obj.ptr());
    const char kind = PyArray_DESCR(a)->kind;
    const npy_intp size = PyArray_ITEMSIZE(a);
    // The byte order must be native; a read-only array is refused only when `writable` asks for an
    // output.
    bool ok = PyArray_ISNOTSWAPPED(a) && (!writable || PyArray_ISWRITEABLE(a));
    switch (elem) {
        case Elem::Float64: ok = ok && kind == 'f' && size == 8; break;
        case Elem::UInt8: ok = ok && kind == 'u' && size == 1; break;
        case Elem::Int64: ok = ok && kind == 'i' && size == 8; break;
        case Elem::Int32: ok = ok && kind == 'i' && size == 4; break;
        case Elem::Index: ok = ok && kind == 'i' && (size == 4 || size == 8); break;
    }
    const int nd = PyArray_NDIM(a);
    std::int64_t extents[3] = {0, 0, 0};
    // The loop stops at three dimensions, and has_extents then refuses any array with more.
    for (int d = 0; ok && d < nd && d < 3; ++d) {
        extents[d] = PyArray_DIM(a, d);
        // Each byte stride must be a whole number of elements: a float64 field with a 12-byte
        // stride fails and falls to the general path.
        ok = PyArray_STRIDE(a, d) % size == 0;
    }
    // Returns false with no Python error set, so the caller can try the next path.
    if (!ok || !has_extents(extents, nd, shape)) return false;
    out = View::from_numpy(obj);
    return true;
}

// The fast path: a buffer of exactly the expected element and shape, whose
// strides are whole elements. Anything else leaves it to the general path.
bool take_buffer(nb::handle obj, bool writable, Elem elem, const Shape& shape, View& out) {
    if (!PyObject_CheckBuffer(obj.ptr())) return false;
    Py_buffer b;
    // PyBUF_RECORDS asks for strides, format and write access, while the _RO form asks for read
    // access only. An exporter that refuses is cleared and skipped.
    if (PyObject_GetBuffer(obj.ptr(), &b, writable ? PyBUF_RECORDS : PyBUF_RECORDS_RO) != 0) {
        PyErr_Clear();
        return false;
    }
    // ndim is checked before the loop so that no more than three extents are written.
    bool ok = format_is(b.format, static_cast<size_t>(b.itemsize), elem) && b.ndim <= 3;
    std::int64_t extents[3] = {0, 0, 0};
    for (int d = 0; ok && d < b.ndim; ++d) {
        extents[d] = b.shape[d];
        // NULL strides mean C-contiguous data, whose strides are whole elements.
        ok = !b.strides || b.strides[d] % b.itemsize == 0;
    }
    ok = ok && has_extents(extents, b.ndim, shape);
    // A refused buffer is released here, because it is not handed on to a View.
    if (!ok) {
        PyBuffer_Release(&b);
        return false;
    }
    // Ownership of b passes to the View.
    out = View::from_buffer(b);
    return true;
}

const char* elem_name(Elem elem) {
    switch (elem) {
        case Elem::Float64: return "float64";
        case Elem::UInt8: return "uint8";
        case Elem::Int64: return "int64";
        case Elem::Int32: return "int32";
        case Elem::Index: return "int32 or int64";
    }
    return "";
}

// Index suggests np.int64 through the default branch.
const char* elem_numpy(Elem elem) {
    switch (elem) {
        case Elem::Float64: return "np.float64";
        case Elem::UInt8: return "np.uint8";
        case Elem::Int32: return "np.int32";
        default: return "np.int64";
    }
}

template <class Array>
bool has_elem(const Array& a, Elem elem) {
    switch (elem) {
        case Elem::Float64: return a.dtype() == nb::dtype<double>();
        case Elem::UInt8: return a.dtype() == nb::dtype<std::uint8_t>();
        case Elem::Int64: return a.dtype() == nb::dtype<std::int64_t>();
        case Elem::Int32: return a.dtype() == nb::dtype<std::int32_t>();
        case Elem::Index: return a.dtype() == nb::dtype<std::int32_t>() || a.dtype() == nb::dtype<std::int64_t>();
    }
    return false;
}

template <class Array>
bool has_shape(const Array& a, const Shape& shape) {
    if (a.ndim() != shape.dims.size()) return false;
    size_t d = 0;
    for (std::int64_t extent : shape.dims) {
        if (extent != -1 && static_cast<std::int64_t>(a.shape(d)) != extent) return false;
        ++d;
    }
    return true;
}

// A one-dimension shape keeps Python's trailing comma, as in "(5,)".
template <class Array>
std::string actual_shape(const Array& a) {
    std::string s = "(";
    for (size_t d = 0; d < a.ndim(); ++d) {
        if (d) s += ", ";
        s += std::to_string(a.shape(d));
    }
    return s + (a.ndim() == 1 ? ",)" : ")");
}

// "a float64", "an int32": the article for a dtype name (uint8 is "a").
std::string with_article(const std::string& name) {
    const bool vowel = !name.empty() && std::strchr("aeio", name[0]) != nullptr;
    return (vowel ? "an " : "a ") + name;
}

// Only TypeError maps to a type error; any other type raises ValueError.
[[noreturn]] void fail(PyObject* type, const std::string& message) {
    throw nb::builtin_exception(type == PyExc_TypeError ? nb::exception_type::type_error
                                                        : nb::exception_type::value_error,
                                message.c_str());
}

// What nanobind is handed for `obj`. Objects with DLPack (NumPy) go as they
// are. Other buffer exporters go through a memoryview: nanobind reads the
// exporter's strides and format unchecked, and some exporters (ctypes
// arrays) leave them NULL, which a memoryview fills in.
nb::object importable(nb::handle obj) {
    // Memoryviews, objects without a buffer, and DLPack producers are passed on unchanged.
    if (PyMemoryView_Check(obj.ptr()) || !PyObject_CheckBuffer(obj.ptr()) || nb::hasattr(obj, "__dlpack__"))
        return nb::borrow(obj);
    PyObject* view = PyMemoryView_FromObject(obj.ptr());
    if (!view) throw nb::python_error();
    return nb::steal(view);
}

// Checks C order in element strides, ignoring extent-1 dimensions. Shape (4, 3) with strides (3,
// 1) passes, and an empty array always passes.
template <class Array>
bool contiguous(const Array& a) {
    std::int64_t step = 1;
    for (size_t d = a.ndim(); a.size() > 0 && d-- > 0;) {
        if (a.shape(d) != 1 && a.stride(d) != step) return false;
        step *= static_cast<std::int64_t>(a.shape(d));
    }
    return true;
}

// For example "box_box() argument 'ca'".
std::string prefix(const Where& w) { return std::string(w.fn) + "() argument '" + w.name + "'"; }

}  // namespace

// What the caller passed, for messages: "a float32 array", "a complex128
// scalar" (a NumPy scalar or a 0-d array) or "list".
std::string described(nb::handle obj) {
    // Duck-typed on dtype and shape, so arrays from other libraries are described as well.
    if (nb::hasattr(obj, "dtype") && nb::hasattr(obj, "shape")) {
        nb::object dtype = obj.attr("dtype");
        nb::str text = nb::steal<nb::str>(PyObject_Str(dtype.ptr()));
        // A shape without a length is cleared and counted as an array, not a scalar.
        const Py_ssize_t ndim = PyObject_Length(obj.attr("shape").ptr());
        if (ndim < 0) PyErr_Clear();
        const bool scalar = ndim == 0;
        return with_article(text.c_str()) + (scalar ? " scalar" : " array");
    }
    // Anything else is named by its type, such as "list".
    return nb::type_name(obj.type()).c_str();
}

std::string shape_text(std::initializer_list<std::int64_t> dims) {
    std::string s = "(";
    size_t d = 0;
    for (std::int64_t extent : dims) {
        if (d++) s += ", ";
        s += std::to_string(extent);
    }
    return s + (dims.size() == 1 ? ",)" : ")");
}

InArray input(nb::handle obj, const Where& w, Elem elem, const Shape& shape) {
    View fast;
    // A failed fast path leaves no error, so the general path examines the object again and
    // produces the message.
    if (take_numpy(obj, false, elem, shape, fast) || take_buffer(obj, false, elem, shape, fast)) return fast;
    Imported a;
    const std::string expected = with_article(elem_name(elem)) + " array of shape " + shape.text();
    // None is checked before the import so that the message says None.
    if (obj.is_none()) fail(PyExc_TypeError, prefix(w) + " must be " + expected + ", not None");
    // Implicit conversion is off (false), so lists and other dtypes are refused rather than
    // copied.
    if (!nb::try_cast(importable(obj), a, false))
        fail(PyExc_TypeError, prefix(w) + " must be " + expected + ", not " + described(obj) + "; np.asarray(" +
                                  w.name + ", dtype=" + elem_numpy(elem) + ") converts it");
    if (!has_elem(a, elem))
        fail(PyExc_TypeError, prefix(w) + " must be " + expected + ", not " + described(obj) + "; np.asarray(" +
                                  w.name + ", dtype=" + elem_numpy(elem) + ") converts it");
    // A wrong shape raises ValueError, while a wrong type or dtype raises TypeError.
    if (!has_shape(a, shape))
        fail(PyExc_ValueError, prefix(w) + " must have shape " + shape.text() + ", not " + actual_shape(a));
    return View(std::move(a));
}

OutArray output(nb::handle obj, const Where& w, Elem elem, const Shape& shape) {
    View fast;
    // A fast-path result must also be contiguous. If it is not, it is dropped (its destructor
    // releases any buffer) and the import below reports why.
    if ((take_numpy(obj, true, elem, shape, fast) || take_buffer(obj, true, elem, shape, fast)) && contiguous(fast))
        return fast;
    nb::ndarray<nb::device::cpu> a;
    const std::string expected = std::string("a writable, C-contiguous ") + elem_name(elem) + " array of shape " +
                                 shape.text();
    const char* why = " (results are written into it in place, never into a copy)";
    nb::object source = importable(obj);
    // If the writable cast fails but a read-only cast succeeds, the argument is read-only rather
    // than of the wrong type.
    if (!nb::try_cast(source, a, false)) {
        Imported ro;
        if (nb::try_cast(source, ro, false))
            fail(PyExc_ValueError, prefix(w) + " is read-only; it must be " + expected + why);
        fail(PyExc_TypeError, prefix(w) + " must be " + expected + ", not " + described(obj) + why);
    }
    if (!has_elem(a, elem))
        fail(PyExc_TypeError, prefix(w) + " must be " + expected + ", not " + described(obj) + why);
    if (!has_shape(a, shape))
        fail(PyExc_ValueError, prefix(w) + " must have shape " + shape.text() + ", not " + actual_shape(a));
    if (!contiguous(a)) fail(PyExc_ValueError, prefix(w) + " must be C-contiguous" + why);
    // Kept as a read-only import; results are written through the data() pointer.
    return View(Imported(a));
}

Vec3 input_vec3(nb::handle obj, const char* fn, const char* name) {
    if (numpy_loaded() && PyArray_Check(obj.ptr())) {
        auto* a = reinterpret_cast<PyArrayObject*>(obj.ptr());
        // Accepts a native float64 array of length 3 whose stride is a whole number of doubles,
        // which may be spaced out or negative.
        if (PyArray_TYPE(a) == NPY_FLOAT64 && PyArray_ISNOTSWAPPED(a) && PyArray_NDIM(a) == 1 &&
            PyArray_DIM(a, 0) == 3 && PyArray_STRIDE(a, 0) % 8 == 0) {
            const char* at = static_cast<const char*>(PyArray_DATA(a));
            const npy_intp step = PyArray_STRIDE(a, 0);
            double c[3];
            // memcpy reads each double without assuming the data pointer is aligned.
            for (int k = 0; k < 3; ++k) std::memcpy(&c[k], at + k * step, sizeof(double));
            return {c[0], c[1], c[2]};
        }
    }
    // Any other object goes through input() with a literal shape text.
    const InArray a = input(obj, {fn, name}, Elem::Float64, {{3}, "(3,)"});
    const Strided s = strided(a);
    return {s.at(0), s.at(1), s.at(2)};
}

// PyLong_Check also accepts bool, so True counts as one number.
bool is_one_number(nb::handle obj) {
    PyObject* o = obj.ptr();
    if (PyFloat_Check(o) || PyLong_Check(o)) return true;
    if (numpy_loaded()) {
        const auto real = [](const PyArray_Descr* d) {
            return d->kind == 'b' || d->kind == 'i' || d->kind == 'u' || d->kind == 'f';
        };
        // Accepts NumPy scalars of kind bool, signed, unsigned or float; complex scalars are
        // refused.
        if (PyArray_IsScalar(o, Generic)) {
            PyArray_Descr* descr = PyArray_DescrFromScalar(o);  // a new reference
            const bool is_real = descr && real(descr);
            Py_XDECREF(descr);
            return is_real;
        }
        auto* a = reinterpret_cast<PyArrayObject*>(o);
        // A NumPy array counts only when it is 0-d.
        if (PyArray_Check(o)) return PyArray_NDIM(a) == 0 && real(PyArray_DESCR(a));
    }
    // Other real numbers (fractions.Fraction, decimal.Decimal) convert as
    // float() converts them. Complex numbers are refused: their imaginary
    // part would be dropped. Arrays of other libraries (buffers, DLPack or
    // NumPy's array protocols) are arrays even when float() takes them, as
    // it does a tensor of one element.
    const PyNumberMethods* num = Py_TYPE(o)->tp_as_number;
    if (!num || !(num->nb_float || num->nb_index) || PyComplex_Check(o) || PyObject_CheckBuffer(o)) return false;
    for (const char* protocol : {"__dlpack__", "__array__", "__array_interface__", "__array_struct__"}) {
        // An error while looking up the attribute is cleared, but since has is then non-zero the
        // object is still refused.
        const int has = PyObject_HasAttrStringWithError(o, protocol);
        if (has < 0) PyErr_Clear();
        if (has != 0) return false;
    }
    return true;
}

double one_number(nb::handle obj, const Where& where) {
    const double v = PyFloat_AsDouble(obj.ptr());
    // -1.0 is a valid result, so it signals failure only when an error is pending.
    if (v == -1.0 && PyErr_Occurred()) {
        if (PyErr_ExceptionMatches(PyExc_OverflowError)) {
            PyErr_Clear();
            // The OverflowError is replaced with one that names the argument.
            PyErr_SetString(PyExc_OverflowError, (prefix(where) + " is too large for a float64").c_str());
        } else {
            // The object's own conversion failed (a __float__ returning a
            // str, a signalling NaN Decimal): a TypeError or ValueError gets
            // the argument's name, with the original as its cause; any
            // other exception goes on as it is.
            PyObject* cause = PyErr_GetRaisedException();
            // The type is compared exactly, so subclasses of TypeError and ValueError are passed
            // on unchanged.
            PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(cause));
            nb::str text = nb::steal<nb::str>(PyObject_Str(cause));
            if (!text.is_valid() || (type != PyExc_TypeError && type != PyExc_ValueError)) {
                PyErr_Clear();
                PyErr_SetRaisedException(cause);
                throw nb::python_error();
            }
            // A new error of the same type carries the prefixed text, as in "f() argument 'x':
            // could not convert string to float".
            PyErr_Format(type, "%s: %s", prefix(where).c_str(), text.c_str());
            PyObject* named = PyErr_GetRaisedException();
            PyException_SetCause(named, cause);  // takes the reference
            PyErr_SetRaisedException(named);
        }
        throw nb::python_error();
    }
    return v;
}

std::optional<double> if_one_number(nb::handle obj, const Where& where) {
    if (!is_one_number(obj)) return std::nullopt;
    return one_number(obj, where);
}

// Element strides are scaled by sizeof(double), so this holds only for float64 arrays. Dimensions
// beyond three are ignored, and unused strides stay 0.
Strided strided(const InArray& a) {
    Strided s{static_cast<const char*>(a.data()), {0, 0, 0}};
    for (size_t d = 0; d < a.ndim() && d < 3; ++d)
        s.s[d] = static_cast<std::ptrdiff_t>(a.stride(d)) * static_cast<std::ptrdiff_t>(sizeof(double));
    return s;
}

int thread_count(const char* fn, nb::handle threads) {
    // Every call comes here: the message's text is made only for a refusal.
    const auto arg = [fn] { return std::string(fn) + "() argument 'threads'"; };
    // A bool is an int to Python, but threads=True reads as "use threads"
    // and would run on one: refused, as NumPy refuses a bool axis.
    if (PyBool_Check(threads.ptr())) fail(PyExc_TypeError, arg() + " must be an int, not bool");
    // PyNumber_Index accepts int and objects with __index__, such as NumPy integers, and refuses
    // float and str.
    nb::object index = nb::steal(PyNumber_Index(threads.ptr()));
    if (!index) {
        PyErr_Clear();
        fail(PyExc_TypeError, arg() + " must be an int, not " + nb::type_name(threads.type()).c_str());
    }
    int overflow = 0;
    const long long n = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
    // Exactly -1 asks for os.cpu_count(); when that returns None, one thread is used.
    if (n == -1 && !overflow) {
        nb::object cpus = nb::module_::import_("os").attr("cpu_count")();
        return cpus.is_none() ? 1 : nb::cast<int>(cpus);
    }
    // Values of 0 or -2 and below are refused, as is any integer too negative for a long long.
    if (overflow < 0 || (!overflow && n < 1))
        fail(PyExc_ValueError, arg() + " must be a positive count or -1 (one per CPU), not " +
                                   nb::str(index).c_str());
    // Positive values too large for an int are clamped: 2**40 gives INT_MAX.
    return overflow || n > INT_MAX ? INT_MAX : static_cast<int>(n);
}

// 'r' gives repr's shortest round-trip form, and ADD_DOT_0 makes 1.0 read "1.0". The string is
// freed with PyMem_Free as the API requires.
std::string number_text(double v) {
    char* text = PyOS_double_to_string(v, 'r', 0, Py_DTSF_ADD_DOT_0, nullptr);
    if (!text) throw nb::python_error();
    std::string out(text);
    PyMem_Free(text);
    return out;
}

}  // namespace zuli::bind
