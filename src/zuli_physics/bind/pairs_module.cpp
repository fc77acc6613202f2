// zuli_physics._pairs: the single-pair functions of the pair kinds beyond
// the core module's (planes, capsules), exported at the package's top.
//
// Each returns (count, normal, points, depths) as the core functions do:
// count an int, normal a 3-tuple, points a list of count 3-tuples, depths a
// list of count floats; a separated pair is (0, (0.0, 0.0, 0.0), [], []).
// Vectors are (3,) float64 arrays (any strides, read-only accepted), numbers
// any real number. A negative radius or half-extent, or a plane normal not
// of unit length, raises ValueError naming the argument; coordinates that
// are not finite give no contact.
#include <nanobind/nanobind.h>

#include <cmath>
#include <string>

#include "bind/arrays.hpp"
#include "bind/signed.hpp"
#include "narrow/capsule_box.hpp"
#include "narrow/capsule_capsule.hpp"
#include "narrow/plane.hpp"
#include "narrow/sphere_capsule.hpp"
#include "rows/pair_rows.hpp"

namespace nb = nanobind;
using namespace nb::literals;
using namespace zuli;
using namespace zuli::bind;

namespace {

// Sets the pending Python exception and then throws nb::python_error, so nanobind hands that exact
// exception back to the caller. Being noreturn, it lets callers such as number and radius end with
// their value and no fallthrough path.
[[noreturn]] void raise(PyObject* type, const std::string& message) {
    PyErr_SetString(type, message.c_str());
    throw nb::python_error();
}

// if_one_number gives an empty optional when obj is not accepted as a single number. That raises
// TypeError naming the function, the argument and described(obj). Otherwise the double is returned
// as converted.
double number(nb::handle obj, const char* fn, const char* name) {
    const std::optional<double> v = if_one_number(obj, {fn, name});
    if (!v) raise(PyExc_TypeError, std::string(fn) + "() argument '" + name + "' must be a number, not " + described(obj));
    return *v;
}

// Only a negative value is refused; zero is accepted. A NaN passes, since r < 0 is false for NaN,
// and goes on to the contact routine.
double radius(nb::handle obj, const char* fn, const char* name) {
    const double r = number(obj, fn, name);
    if (r < 0)
        raise(PyExc_ValueError,
              std::string(fn) + "() argument '" + name + "' is " + number_text(r) + "; a radius must be >= 0");
    return r;
}

// The normal's length is sqrt(n·n) and must lie within kUnitTolerance of 1 on either side. For
// example, n = (0, 0, 2) has length 2 and raises ValueError. A NaN length fails both comparisons,
// so it passes here.
Vec3 unit_normal(nb::handle obj, const char* fn) {
    const Vec3 n = input_vec3(obj, fn, "n");
    const double len = std::sqrt(dot(n, n));
    if (len > 1 + kUnitTolerance || len < 1 - kUnitTolerance)
        raise(PyExc_ValueError, std::string(fn) + "() argument 'n' has length " + number_text(len) +
                                    ", and a plane's normal must have length 1 within 1e-9; n / np.linalg.norm(n) "
                                    "makes it so");
    return n;
}

// Reads the box in the order cb, Rb, hb, so when several are wrong the first in that order is the
// one reported. The half-extents are checked per axis; hb = (1, -0.5, 2) raises naming half-extent
// -0.5 on axis 1.
OrientedBox box(nb::handle c, nb::handle R, nb::handle h, const char* fn) {
    OrientedBox b;
    b.c = input_vec3(c, fn, "cb");
    {
        // The (3, 3) array lives only in this block. Its nine values are copied into b.R through
        // s.at(row, column), so arrays of any stride layout read the same.
        const InArray a = input(R, {fn, "Rb"}, Elem::Float64, {{3, 3}, "(3, 3)"});
        const Strided s = strided(a);
        for (int r = 0; r < 3; ++r)
            for (int k = 0; k < 3; ++k) b.R.m[r][k] = s.at(r, k);
    }
    b.h = input_vec3(h, fn, "hb");
    const double hs[3] = {b.h.x, b.h.y, b.h.z};
    for (int j = 0; j < 3; ++j)
        if (hs[j] < 0)
            raise(PyExc_ValueError, std::string(fn) + "() argument 'hb' has half-extent " + number_text(hs[j]) +
                                        " on axis " + std::to_string(j) + "; half-extents must be >= 0");
    return b;
}

// Returns a new reference, or NULL with an error set. Every caller checks for NULL before using
// it.
PyObject* vec_tuple(Vec3 v) { return Py_BuildValue("(ddd)", v.x, v.y, v.z); }

// Builds the result from the manifold's first m.count points and depths. A count of 0 gives two
// empty lists.
nb::object result(const Manifold& m) {
    nb::object points = nb::steal(PyList_New(m.count)), depths = nb::steal(PyList_New(m.count));
    // PyList_New returns NULL on failure. nb::steal of NULL gives an invalid object, which is
    // caught here.
    if (!points.is_valid() || !depths.is_valid()) throw nb::python_error();
    for (int i = 0; i < m.count; ++i) {
        PyObject* p = vec_tuple(m.points[i]);
        PyObject* d = PyFloat_FromDouble(m.depths[i]);
        // Neither object has been handed to a list yet, so both are released here. The partly
        // filled lists are freed by their nb::object owners during unwinding.
        if (!p || !d) {
            Py_XDECREF(p);
            Py_XDECREF(d);
            throw nb::python_error();
        }
        // PyList_SET_ITEM steals the reference, so p and d must not be released after this.
        PyList_SET_ITEM(points.ptr(), i, p);
        PyList_SET_ITEM(depths.ptr(), i, d);
    }
    nb::object normal = nb::steal(vec_tuple(m.normal));
    if (!normal.is_valid()) throw nb::python_error();
    return nb::make_tuple(m.count, normal, points, depths);
}

// Checks d, then rs, then n, then cs; the first bad argument in that order is the one named.
// Manifold m{} value-initializes the manifold before plane_sphere_contact fills it.
nb::object plane_sphere(nb::handle n, nb::handle d, nb::handle cs, nb::handle rs) {
    const char* fn = "plane_sphere";
    const double offset = number(d, fn, "d"), r = radius(rs, fn, "rs");
    const Vec3 normal = unit_normal(n, fn), c = input_vec3(cs, fn, "cs");
    Manifold m{};
    plane_sphere_contact(normal, offset, c, r, m);
    return result(m);
}

// Checks d, then rc, then n, cp0 and cp1. The segment from p0 to p1, widened by r, is the capsule
// passed to plane_capsule_contact.
nb::object plane_capsule(nb::handle n, nb::handle d, nb::handle cp0, nb::handle cp1, nb::handle rc) {
    const char* fn = "plane_capsule";
    const double offset = number(d, fn, "d"), r = radius(rc, fn, "rc");
    const Vec3 normal = unit_normal(n, fn), p0 = input_vec3(cp0, fn, "cp0"), p1 = input_vec3(cp1, fn, "cp1");
    Manifold m{};
    plane_capsule_contact(normal, offset, p0, p1, r, m);
    return result(m);
}

// A plane has no radius to check, so d comes first, then n, then the box's three arrays through
// box().
nb::object plane_box(nb::handle n, nb::handle d, nb::handle cb, nb::handle Rb, nb::handle hb) {
    const char* fn = "plane_box";
    const double offset = number(d, fn, "d");
    const Vec3 normal = unit_normal(n, fn);
    const OrientedBox b = box(cb, Rb, hb, fn);
    Manifold m{};
    plane_box_contact(normal, offset, b, m);
    return result(m);
}

// Both radii are checked before any vector, so a negative rc is reported even when cs is
// malformed.
nb::object sphere_capsule(nb::handle cs, nb::handle rs, nb::handle cp0, nb::handle cp1, nb::handle rc) {
    const char* fn = "sphere_capsule";
    const double r_s = radius(rs, fn, "rs"), r_c = radius(rc, fn, "rc");
    const Vec3 c = input_vec3(cs, fn, "cs"), p0 = input_vec3(cp0, fn, "cp0"), p1 = input_vec3(cp1, fn, "cp1");
    Manifold m{};
    sphere_capsule_contact(c, r_s, p0, p1, r_c, m);
    return result(m);
}

// Capsule a is (a0, a1, r_a) and capsule b is (b0, b1, r_b). Both radii are checked before the
// four endpoints.
nb::object capsule_capsule(nb::handle ap0, nb::handle ap1, nb::handle ra, nb::handle bp0, nb::handle bp1,
                           nb::handle rb) {
    const char* fn = "capsule_capsule";
    const double r_a = radius(ra, fn, "ra"), r_b = radius(rb, fn, "rb");
    const Vec3 a0 = input_vec3(ap0, fn, "ap0"), a1 = input_vec3(ap1, fn, "ap1");
    const Vec3 b0 = input_vec3(bp0, fn, "bp0"), b1 = input_vec3(bp1, fn, "bp1");
    Manifold m{};
    capsule_capsule_contact(a0, a1, r_a, b0, b1, r_b, m);
    return result(m);
}

// The capsule's radius and endpoints are checked before the box. Any error from box() therefore
// comes only after the capsule's arguments are valid.
nb::object capsule_box(nb::handle cp0, nb::handle cp1, nb::handle rc, nb::handle cb, nb::handle Rb, nb::handle hb) {
    const char* fn = "capsule_box";
    const double r = radius(rc, fn, "rc");
    const Vec3 p0 = input_vec3(cp0, fn, "cp0"), p1 = input_vec3(cp1, fn, "cp1");
    const OrientedBox b = box(cb, Rb, hb, fn);
    Manifold m{};
    capsule_box_contact(p0, p1, r, b, m);
    return result(m);
}

// The return annotation shared by all six signatures built by sig below. It matches the tuple that
// result() makes.
constexpr const char* kResult = "tuple[int, tuple[float, float, float], list[tuple[float, float, float]], list[float]]";

}  // namespace

NB_MODULE(_pairs, m) {
    m.doc() = "Native part of zuli_physics: the single-pair functions of planes and capsules.";
    const std::string vec = "numpy.typing.ArrayLike";
    // Assembles the text given to nb::sig, e.g. "def plane_sphere(n: ..., rs: float) -> " followed
    // by kResult. This makes the shown signature the typed one rather than nanobind's handle-based
    // one.
    const auto sig = [&](const char* name, const char* params) {
        return std::string("def ") + name + "(" + params + ") -> " + kResult;
    };
    // Arguments take None too, so that the checks name the one that is wrong.
    m.def("plane_sphere", &plane_sphere, "n"_a.none(), "d"_a.none(), "cs"_a.none(), "rs"_a.none(),
          nb::sig(sig("plane_sphere", "n: numpy.typing.ArrayLike, d: float, cs: numpy.typing.ArrayLike, rs: float").c_str()),
          "Plane n . x <= d against a sphere: ``(count, normal plane->sphere, points, depths)``, at most 1 contact.");
    // The keyword names must follow the parameter order of the bound C++ function, since nanobind
    // matches them by position.
    m.def("plane_capsule", &plane_capsule, "n"_a.none(), "d"_a.none(), "cp0"_a.none(), "cp1"_a.none(), "rc"_a.none(),
          nb::sig(sig("plane_capsule", "n: numpy.typing.ArrayLike, d: float, cp0: numpy.typing.ArrayLike, "
                                       "cp1: numpy.typing.ArrayLike, rc: float").c_str()),
          "Plane n . x <= d against a capsule: ``(count, normal plane->capsule, points, depths)``, at most 2 "
          "contacts.");
    m.def("plane_box", &plane_box, "n"_a.none(), "d"_a.none(), "cb"_a.none(), "Rb"_a.none(), "hb"_a.none(),
          nb::sig(sig("plane_box", "n: numpy.typing.ArrayLike, d: float, cb: numpy.typing.ArrayLike, "
                                   "Rb: numpy.typing.ArrayLike, hb: numpy.typing.ArrayLike").c_str()),
          "Plane n . x <= d against an oriented box: ``(count, normal plane->box, points, depths)``, at most 4 "
          "contacts.");
    m.def("sphere_capsule", &sphere_capsule, "cs"_a.none(), "rs"_a.none(), "cp0"_a.none(), "cp1"_a.none(),
          "rc"_a.none(),
          nb::sig(sig("sphere_capsule", "cs: numpy.typing.ArrayLike, rs: float, cp0: numpy.typing.ArrayLike, "
                                        "cp1: numpy.typing.ArrayLike, rc: float").c_str()),
          "Sphere against capsule: ``(count, normal sphere->capsule, points, depths)``, at most 1 contact.");
    m.def("capsule_capsule", &capsule_capsule, "ap0"_a.none(), "ap1"_a.none(), "ra"_a.none(), "bp0"_a.none(),
          "bp1"_a.none(), "rb"_a.none(),
          nb::sig(sig("capsule_capsule", "ap0: numpy.typing.ArrayLike, ap1: numpy.typing.ArrayLike, ra: float, "
                                         "bp0: numpy.typing.ArrayLike, bp1: numpy.typing.ArrayLike, rb: float")
                      .c_str()),
          "Capsule against capsule: ``(count, normal a->b, points, depths)``, at most 2 contacts.");
    m.def("capsule_box", &capsule_box, "cp0"_a.none(), "cp1"_a.none(), "rc"_a.none(), "cb"_a.none(), "Rb"_a.none(),
          "hb"_a.none(),
          nb::sig(sig("capsule_box", "cp0: numpy.typing.ArrayLike, cp1: numpy.typing.ArrayLike, rc: float, "
                                     "cb: numpy.typing.ArrayLike, Rb: numpy.typing.ArrayLike, "
                                     "hb: numpy.typing.ArrayLike").c_str()),
          "Capsule against oriented box: ``(count, normal capsule->box, points, depths)``, at most 2 contacts.");
    // The names in this list must match the six m.def names above. publish_signed is run on each
    // only after all are defined.
    for (const char* name :
         {"plane_sphere", "plane_capsule", "plane_box", "sphere_capsule", "capsule_capsule", "capsule_box"})
        publish_signed(m, name, Binding::Function);
}
