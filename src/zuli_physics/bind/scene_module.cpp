// zuli_physics._scene: the native part of zuli_physics.scene (which documents
// the class and gives it Python signatures): every contact of a frame.
//
// The arguments are checked with the interpreter lock held; the bodies'
// checks, the broad phase, the pairs and the mesh queries run with it
// released, then the rows are written, released again, into the caller's
// arrays or new ones. A refused call writes nothing.
#include <nanobind/nanobind.h>

#include <climits>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "bind/arrays.hpp"
#include "scene/scene.hpp"

namespace nb = nanobind;
using namespace nb::literals;
using namespace zuli;
using namespace zuli::bind;

namespace {

// Used as the function name in every message that contacts raises.
constexpr const char* kFn = "contacts";
// Indexed by BadBody::kind in refusal, so the order spheres, capsules, boxes must match the kinds
// that scene::bound_bodies reports.
constexpr const char* kKindNames[] = {"spheres", "capsules", "boxes"};

[[noreturn]] void raise(PyObject* type, const std::string& message) {
    PyErr_SetString(type, message.c_str());
    throw nb::python_error();
}

// Row count of an array's first dimension, widened to int64 to match the counts in scene::Bodies.
std::int64_t rows_of(const InArray& a) { return static_cast<std::int64_t>(a.shape(0)); }

// A kind's argument: None, or a tuple (or list) of `count` arrays.
std::vector<nb::handle> parts(nb::handle arg, const char* name, size_t count, const char* what) {
    // None means the kind is absent and gives an empty vector, which take_bodies reads as zero
    // bodies of that kind.
    if (arg.is_none()) return {};
    if (!PyTuple_Check(arg.ptr()) && !PyList_Check(arg.ptr()))
        raise(PyExc_TypeError, std::string(kFn) + "() argument '" + name + "' must be None or a tuple " + what +
                                   ", not " + nb::type_name(arg.type()).c_str());
    // The PySequence_Fast macros read a tuple or a list in place, which is why only those two
    // types are let through above.
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(arg.ptr());
    // The item count must match exactly. For example, spheres=(c,) raises "must be a tuple ... not
    // 1 item".
    if (n != static_cast<Py_ssize_t>(count))
        raise(PyExc_TypeError, std::string(kFn) + "() argument '" + name + "' must be a tuple " + what + ", not " +
                                   std::to_string(n) + (n == 1 ? " item" : " items"));
    std::vector<nb::handle> items;
    for (size_t k = 0; k < count; ++k) items.push_back(PySequence_Fast_ITEMS(arg.ptr())[k]);
    return items;
}

// For example, item("boxes", 2) gives "boxes[2]", the name used for that array in messages.
std::string item(const char* kind, int k) { return std::string(kind) + "[" + std::to_string(k) + "]"; }

// An n of -1 lets any row count through; this is used for a kind's first array, which then fixes
// N. The shape text shows the source of N only when it is fixed: "(S, 3)" for n = -1, or "(C, 3)
// with C = 5 from 'capsules[0]'" for n = 5.
InArray rows3(nb::handle obj, const char* kind, int k, std::int64_t n, const char* N) {
    return input(obj, {kFn, item(kind, k)}, Elem::Float64, {{n, 3}, [&] {
                     return std::string("(") + N + ", 3)" +
                            (n < 0 ? "" : " with " + std::string(N) + " = " + std::to_string(n) + " from '" +
                                              item(kind, 0) + "'");
                 }});
}

// The row count is always fixed by the kind's first array. The message offers "one number" because
// radius_number has already tried that form.
InArray rows1(nb::handle obj, const char* kind, int k, std::int64_t n, const char* N) {
    return input(obj, {kFn, item(kind, k)}, Elem::Float64, {{n}, [&] {
                     return std::string("(") + N + ",) with " + N + " = " + std::to_string(n) + " from '" +
                            item(kind, 0) + "', or one number";
                 }});
}

// The arrays of one call's bodies, held while it runs, and a radius given
// as one number for every row of its kind.
struct BodyArgs {
    // Holding every input array here keeps the memory that the strided views in bodies point into
    // alive for the whole call.
    InArray sc, sr, p0, p1, cr, bc, bR, bh;
    // The single-number radius of each kind, stored next to the arrays for the broadcast view in
    // bodies.
    double sphere_radius = 0, capsule_radius = 0;
    scene::Bodies bodies;
};

// A kind's radii: one number (converted before any array is taken: the
// conversion may run the caller's code, which could reallocate an array the
// call holds), else an array taken later.
std::optional<double> radius_number(const std::vector<nb::handle>& kind, size_t k, const char* name) {
    // Gives nullopt for an absent kind or when the radius item is not one number; the array form
    // is then read later by rows1.
    return kind.empty() ? std::nullopt : if_one_number(kind[k], {kFn, item(name, static_cast<int>(k))});
}

// All three kinds are split, and both single-number radii converted, before any array is taken.
// Each kind's row count comes from its first array, and the others must match it. For example,
// spheres = (c of shape (4, 3), 0.5) gives sphere_count 4 with radius 0.5 broadcast to all four
// rows.
void take_bodies(nb::handle spheres, nb::handle capsules, nb::handle boxes, BodyArgs& a) {
    const auto s = parts(spheres, "spheres", 2, "(c, r) of arrays (S, 3), (S,)");
    const auto c = parts(capsules, "capsules", 3, "(p0, p1, r) of arrays (C, 3), (C, 3), (C,)");
    const auto b = parts(boxes, "boxes", 3, "(c, R, h) of arrays (B, 3), (B, 3, 3), (B, 3)");
    const std::optional<double> sr = radius_number(s, 1, "spheres"), cr = radius_number(c, 2, "capsules");
    scene::Bodies& bodies = a.bodies;
    if (!s.empty()) {
        a.sc = rows3(s[0], "spheres", 0, -1, "S");
        bodies.sphere_count = rows_of(a.sc);
        if (sr) {
            a.sphere_radius = *sr;
            bodies.spheres = {strided(a.sc), broadcast(a.sphere_radius)};
        } else {
            a.sr = rows1(s[1], "spheres", 1, bodies.sphere_count, "S");
            bodies.spheres = {strided(a.sc), strided(a.sr)};
        }
    }
    if (!c.empty()) {
        a.p0 = rows3(c[0], "capsules", 0, -1, "C");
        bodies.capsule_count = rows_of(a.p0);
        a.p1 = rows3(c[1], "capsules", 1, bodies.capsule_count, "C");
        if (cr) {
            a.capsule_radius = *cr;
            bodies.capsules = {strided(a.p0), strided(a.p1), broadcast(a.capsule_radius)};
        } else {
            a.cr = rows1(c[2], "capsules", 2, bodies.capsule_count, "C");
            bodies.capsules = {strided(a.p0), strided(a.p1), strided(a.cr)};
        }
    }
    if (!b.empty()) {
        a.bc = rows3(b[0], "boxes", 0, -1, "B");
        const std::int64_t n = rows_of(a.bc);
        bodies.box_count = n;
        // Rotations must be (B, 3, 3) with B taken from the box centers.
        a.bR = input(b[1], {kFn, item("boxes", 1)}, Elem::Float64, {{n, 3, 3}, [&] {
                         return "(B, 3, 3) with B = " + std::to_string(n) + " from 'boxes[0]'";
                     }});
        a.bh = rows3(b[2], "boxes", 2, n, "B");
        bodies.boxes = {strided(a.bc), strided(a.bR), strided(a.bh)};
    }
}

// Turns the first refused body into a message naming the kind, the row, the element and the rule
// it broke. The R field's column counts 0 to 8 over the 3x3 matrix, so column 5 prints as R[1, 2].
// Any field other than R or r prints with its column, e.g. c[2].
std::string refusal(const scene::BadBody& bad) {
    const std::string f = bad.field;
    std::string element;
    if (f == "R")
        element = "R[" + std::to_string(bad.column / 3) + ", " + std::to_string(bad.column % 3) + "]";
    else if (f == "r")
        element = "r";
    else
        element = f + "[" + std::to_string(bad.column) + "]";
    std::string rule;
    // A negative value breaks the sign rule; any other refusal is read as a non-finite value, and
    // the rule text depends on the field.
    if (bad.negative)
        rule = f == "h" ? "half-extents must be >= 0" : "radii must be >= 0";
    else
        rule = f == "r" ? "radii must be finite" : (f == "R" ? "rotations must be finite" : "coordinates must be finite");
    return std::string(kFn) + "() argument '" + kKindNames[bad.kind] + "': row " + std::to_string(bad.row) + " has " +
           element + " = " + number_text(bad.value) + "; " + rule;
}

// Same order as the out tuple and as the six slots filled in contacts.
constexpr const char* kOutNames[] = {"out.a", "out.b", "out.normal", "out.point", "out.depth", "out.triangle"};

// The caller's result arrays, with room for some number of rows.
struct OutArgs {
    // given keeps the caller's own objects so that leading() can return their first rows
    // afterwards. arrays are the writable views the rows are written into.
    nb::object given[6];
    OutArray arrays[6];
    std::int64_t room = 0;
};

// out must be a tuple of exactly six. out.a fixes L, and every other array must have L rows and
// its listed dtype: int32, int32, float64, float64, float64 and int64.
void take_out(nb::handle out, OutArgs& o) {
    if (!PyTuple_Check(out.ptr()) || PyTuple_GET_SIZE(out.ptr()) != 6)
        raise(PyExc_TypeError, std::string(kFn) +
                                   "() argument 'out' must be a Contacts or a tuple of 6 arrays (a, b, normal, point, "
                                   "depth, triangle), not " + nb::type_name(out.type()).c_str());
    for (int k = 0; k < 6; ++k) o.given[k] = nb::borrow(PyTuple_GET_ITEM(out.ptr(), k));
    o.arrays[0] = output(o.given[0], {kFn, kOutNames[0]}, Elem::Int32, {{-1}, "(L,)"});
    const std::int64_t L = rows_of(o.arrays[0]);
    const auto with = [&](const char* shape) { return std::string(shape) + " with L = " + std::to_string(L) + " from 'out.a'"; };
    o.arrays[1] = output(o.given[1], {kFn, kOutNames[1]}, Elem::Int32, {{L}, [&] { return with("(L,)"); }});
    o.arrays[2] = output(o.given[2], {kFn, kOutNames[2]}, Elem::Float64, {{L, 3}, [&] { return with("(L, 3)"); }});
    o.arrays[3] = output(o.given[3], {kFn, kOutNames[3]}, Elem::Float64, {{L, 3}, [&] { return with("(L, 3)"); }});
    o.arrays[4] = output(o.given[4], {kFn, kOutNames[4]}, Elem::Float64, {{L}, [&] { return with("(L,)"); }});
    o.arrays[5] = output(o.given[5], {kFn, kOutNames[5]}, Elem::Int64, {{L}, [&] { return with("(L,)"); }});
    o.room = L;
    // One result array written over another would leave neither right.
    for (int i = 0; i < 6; ++i)
        for (int k = i + 1; k < 6; ++k)
            if (span(o.arrays[i]).intersects(span(o.arrays[k])))
                raise(PyExc_ValueError, std::string(kFn) + "() argument 'out': " + kOutNames[i] + " and " +
                                            kOutNames[k] + " share memory");
}

// A Scene keeps its static shapes in world_ and each frame's scratch state in work_. busy_ allows
// one contacts call at a time to use work_.
class Scene {
public:
    Scene(nb::handle meshes, nb::handle normals, nb::handle offsets) {
        nb::object mesh_type = nb::module_::import_("zuli_physics.mesh").attr("TriangleMesh");
        // Any iterable that PySequence_Tuple accepts is taken. Its own error is cleared and
        // replaced by a TypeError naming 'meshes'.
        nb::object items = nb::steal(PySequence_Tuple(meshes.ptr()));
        if (!items.is_valid()) {
            PyErr_Clear();
            raise(PyExc_TypeError, std::string("Scene() argument 'meshes' must be a sequence of TriangleMesh, not ") +
                                       nb::type_name(meshes.type()).c_str());
        }
        // meshes_ keeps a reference to each mesh, so the objects whose pointers go to add_mesh
        // live as long as the scene.
        meshes_ = nb::borrow<nb::tuple>(items);
        for (size_t k = 0; k < meshes_.size(); ++k) {
            // PyObject_IsInstance returns -1 with an error set, which is passed on as it is.
            const int is = PyObject_IsInstance(meshes_[k].ptr(), mesh_type.ptr());
            if (is < 0) throw nb::python_error();
            if (!is)
                raise(PyExc_TypeError, "Scene() argument 'meshes': item " + std::to_string(k) +
                                           " must be a zuli_physics.mesh.TriangleMesh, not " +
                                           nb::type_name(meshes_[k].type()).c_str());
            world_.add_mesh(nb::inst_ptr<TriangleMesh>(meshes_[k]));
        }
        // The planes come checked from scene.py (None: none); copied, they
        // cannot change.
        if (normals.is_none()) return;
        // The normals fix Q, and the offsets must then be (Q,). Each value is copied into world_,
        // so later changes to the caller's arrays have no effect.
        const InArray n = input(normals, {"Scene", "planes[0]"}, Elem::Float64, {{-1, 3}, "(Q, 3)"});
        const std::int64_t q = rows_of(n);
        const InArray d = input(offsets, {"Scene", "planes[1]"}, Elem::Float64, {{q}, "(Q,)"});
        const Strided ns = strided(n), ds = strided(d);
        for (std::int64_t k = 0; k < q; ++k) {
            world_.plane_normals.push_back(ns.vec3(k));
            world_.plane_offsets.push_back(ds.at(k));
        }
    }

    // Returns the tuple built in the constructor, not a new one.
    nb::tuple meshes() const { return meshes_; }
    std::int64_t static_count() const { return world_.static_count(); }

    // Every argument is checked with the interpreter lock held, in this order: threads, bodies,
    // the id count, groups and masks, then out. Only after that does the native work start.
    nb::tuple contacts(nb::handle spheres, nb::handle capsules, nb::handle boxes, nb::handle groups,
                       nb::handle masks, nb::handle threads, nb::handle out) {
        const int t = thread_count(kFn, threads);
        BodyArgs args;
        take_bodies(spheres, capsules, boxes, args);
        const scene::Bodies& bodies = args.bodies;
        // Ids run over the static shapes and then the bodies, and they are stored in out.a and
        // out.b as int32. A total above INT32_MAX is therefore refused.
        const std::int64_t ids = world_.static_count() + bodies.count();
        if (ids > INT32_MAX)
            raise(PyExc_ValueError, std::string(kFn) + "(): at most " + std::to_string(INT32_MAX) +
                                        " static shapes and bodies in all (ids are int32), not " + std::to_string(ids));
        if (groups.is_none() != masks.is_none())
            raise(PyExc_ValueError, std::string(kFn) + "(): 'groups' and 'masks' go together: give both or neither");
        InArray g, m;
        scene::Filter filter;
        if (!groups.is_none()) {
            // For example, 7 ids give the expected shape "(7,): one for each static shape and
            // body".
            const auto fixed = [&] {
                return "(" + std::to_string(ids) + ",): one for each static shape and body";
            };
            g = input(groups, {kFn, "groups"}, Elem::Index, {{ids}, fixed});
            m = input(masks, {kFn, "masks"}, Elem::Index, {{ids}, fixed});
            // The filter reads raw bytes. Each array's stride(0) times its item width gives the
            // step in bytes between entries; a contiguous int64 array with stride(0) of 1 steps 8
            // bytes.
            filter.groups = static_cast<const char*>(g.data());
            filter.masks = static_cast<const char*>(m.data());
            filter.group_width = static_cast<int>(g.itemsize());
            filter.mask_width = static_cast<int>(m.itemsize());
            filter.group_stride = static_cast<std::ptrdiff_t>(g.stride(0)) * filter.group_width;
            filter.mask_stride = static_cast<std::ptrdiff_t>(m.stride(0)) * filter.mask_width;
        }
        OutArgs o;
        if (!out.is_none()) take_out(out, o);

        // One frame at a time uses the scene's working memory; the lock is
        // taken with the interpreter lock released, so a second caller waits
        // without holding up the interpreter.
        std::unique_lock<std::mutex> busy(busy_, std::defer_lock);
        // A negative bad.kind means no body was refused.
        scene::BadBody bad;
        std::int64_t total = 0;
        {
            // The interpreter lock is released before busy is locked. Contacts are searched only
            // after bound_bodies accepts every body, and both steps share work_.
            nb::gil_scoped_release unlocked;
            busy.lock();
            bad = scene::bound_bodies(bodies, work_);
            if (bad.kind < 0) total = scene::find_contacts(world_, bodies, filter, t, work_);
        }
        // Raised only after the interpreter lock is back, since setting a Python error needs it.
        // busy is released by its destructor as the exception unwinds.
        if (bad.kind >= 0) raise(PyExc_ValueError, refusal(bad));

        nb::object result[6];
        // With no out given, fresh arrays of exactly total rows are made; total = 0 gives empty
        // arrays.
        if (out.is_none()) {
            result[0] = new_array({total}, Dtype::Int32);
            result[1] = new_array({total}, Dtype::Int32);
            result[2] = new_array({total, 3}, Dtype::Float64);
            result[3] = new_array({total, 3}, Dtype::Float64);
            result[4] = new_array({total}, Dtype::Float64);
            result[5] = new_array({total}, Dtype::Int64);
        } else if (o.room < total) {
            raise(PyExc_ValueError, std::string(kFn) + "() argument 'out': this frame has " + std::to_string(total) +
                                        " contacts, and 'out' has room for " + std::to_string(o.room) +
                                        " rows; give arrays of at least " + std::to_string(total) + " rows");
        }
        scene::ContactArrays arrays;
        // The six row pointers are filled in kOutNames order, pointing at either the new arrays or
        // the caller's.
        char** slots[6] = {&arrays.a, &arrays.b, &arrays.normal, &arrays.point, &arrays.depth, &arrays.triangle};
        for (int k = 0; k < 6; ++k)
            *slots[k] = static_cast<char*>(out.is_none() ? new_array_data(result[k]) : o.arrays[k].data());
        {
            nb::gil_scoped_release unlocked;
            // busy is still held here, because write_contacts reads the frame from work_.
            scene::write_contacts(work_, arrays, t);
        }
        // The views are made after the scene is free again: slicing an
        // array that is not exactly NumPy's runs its own code, which may
        // call this scene.
        busy.unlock();
        if (!out.is_none())
            for (int k = 0; k < 6; ++k) result[k] = leading(o.given[k], total);
        return nb::make_tuple(result[0], result[1], result[2], result[3], result[4], result[5]);
    }

private:
    // The mesh objects behind the pointers stored in world_.
    nb::tuple meshes_;
    scene::World world_;
    scene::Work work_;
    // Guards work_ across a whole contacts call, from the body checks to the last written row.
    std::mutex busy_;
};

}  // namespace

NB_MODULE(_scene, m) {
    m.doc() = "Native part of zuli_physics.scene, which documents the class.";
    nb::class_<Scene>(m, "Scene")
        .def(nb::init<nb::handle, nb::handle, nb::handle>(), "meshes"_a.none(), "normals"_a.none(),
             "offsets"_a.none())
        .def_prop_ro("meshes", &Scene::meshes)
        .def_prop_ro("static_count", &Scene::static_count)
        // Every argument is let through, None included, so that the checks
        // here name the one that is wrong.
        .def("contacts", &Scene::contacts, "spheres"_a.none(), "capsules"_a.none(), "boxes"_a.none(),
             "groups"_a.none(), "masks"_a.none(), "threads"_a.none(), "out"_a.none());
}
