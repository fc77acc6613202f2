// zuli_physics.mesh: a static triangle mesh with a bounding-volume hierarchy,
// for capsule contacts against large meshes.
//
// Arguments are checked and copied out of their arrays with the interpreter
// lock held; building and querying run with it released. A mesh never
// changes after it is built, so any number of threads may query it at once.
#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>
#include <nanobind/stl/string.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "bind/arrays.hpp"
#include "bind/signed.hpp"
#include "bvh/triangle_mesh.hpp"
#include "parallel/workers.hpp"

namespace nb = nanobind;
using namespace nb::literals;
using namespace zuli;
using namespace zuli::bind;

namespace {

// Capsules per thread below which a split costs more than it saves (a query
// takes about a microsecond, waking a worker some tens).
constexpr std::ptrdiff_t kMinCapsulesPerThread = 64;
// The last chunks' size (about 10 microseconds of queries): two threads
// over the bench's 1,000 capsules at G = 64 then finish a median 6 to 7
// microseconds apart (35 with 16 equal chunks a thread).
constexpr std::ptrdiff_t kLeastCapsulesPerChunk = 8;
// Hits reserved per capsule of a chunk, up to a total: a capsule resting on
// a surface touches a few triangles.
constexpr std::int64_t kReservedHitsPerCapsule = 8;
// Caps one chunk's reservation at 2^20 hits whatever its length: a chunk of 200 capsules reserves
// 8 × 200 = 1,600, while one of 200,000 would want 1,600,000 and gets 1,048,576.
constexpr std::int64_t kMaxReservedHits = std::int64_t{1} << 20;
// Layout versions of the pickled state: with active-edge flags, and before.
constexpr int kStateVersion = 4;
// from_state tells the two layouts apart by field count: 7 fields means version 4, 5 means version
// 3. __getstate__ only ever writes version 4.
constexpr int kStateVersionWithoutFlags = 3;

// Set once at module init from a released reference and never decremented. ContactArrays::named
// and one_query_result read it when they build each result.
PyObject* mesh_contacts;  // the named tuple type, kept for the process's life

// PyErr_SetString records the Python exception, and nb::python_error carries it back through
// nanobind to the caller. [[noreturn]] lets checks call this where a value would otherwise have to
// be returned.
[[noreturn]] void raise(PyObject* type, const std::string& message) {
    PyErr_SetString(type, message.c_str());
    throw nb::python_error();
}

// One radius (see is_one_number()); a negative one is refused, NaN passes
// (it makes no contact).
double radius_of(nb::handle obj, const char* fn, const char* name) {
    // An empty optional means the argument is not a single number, which gives TypeError. The test
    // below is `< 0`, so -0.0 passes as well as NaN.
    const std::optional<double> r = if_one_number(obj, {fn, name});
    if (!r) raise(PyExc_TypeError, std::string(fn) + "() argument '" + name + "' must be a number, not " + described(obj));
    if (*r < 0)
        raise(PyExc_ValueError,
              std::string(fn) + "() argument '" + name + "' is " + number_text(*r) + "; a radius must be >= 0");
    return *r;
}

// The first negative radius of an array of them.
void refuse_negative_radii(const InArray& r, const char* fn, const char* name) {
    // Rows are checked in order and the first negative one raises, so the message names the lowest
    // bad row. NaN rows pass because the comparison is false for them.
    const Strided s = strided(r);
    for (std::int64_t j = 0; j < static_cast<std::int64_t>(r.shape(0)); ++j)
        if (s.at(j) < 0)
            raise(PyExc_ValueError, std::string(fn) + "() argument '" + name + "': row " + std::to_string(j) +
                                        " has radius " + number_text(s.at(j)) + "; radii must be >= 0");
}

// Only the bool singletons are taken: PyBool_Check is false for the ints 0 and 1, so they raise
// TypeError. Since True is a singleton, a pointer comparison decides the value.
bool flag_of(nb::handle obj, const char* fn, const char* name) {
    if (!PyBool_Check(obj.ptr()))
        raise(PyExc_TypeError, std::string(fn) + "() argument '" + name + "' must be True or False, not " +
                                   nb::type_name(obj.type()).c_str());
    return obj.ptr() == Py_True;
}

// Each %.17g field takes at most 24 characters, such as -1.2345678901234567e-308, so three of them
// plus the brackets and commas (78) fit in 96. NaN and inf print as nan and inf.
std::string vertex_text(Vec3 v) {
    char text[96];
    snprintf(text, sizeof text, "(%.17g, %.17g, %.17g)", v.x, v.y, v.z);
    return text;
}

// The steps run in order: a size cap with the lock held, then check_source with the lock released,
// then any refusal raised with it held, then the build with it released. While the lock is
// released other Python threads may write the caller's arrays. The constructor reports that
// through `changed`, so a source that passed the check can still be refused afterwards.
TriangleMesh build(const TriangleSource& src, const char* fn, const char* vname, const char* fname, bool active) {
    // Refused before the triangles are read: a broadcast array can hold
    // that many at no cost, and checking them takes seconds.
    if (src.n > kMaxMeshTriangles)
        raise(PyExc_ValueError, std::string(fn) + "(): a mesh holds at most " + std::to_string(kMaxMeshTriangles) +
                                    " triangles");
    // A negative bad_face and a negative bad_vertex mean no bad face index and no bad vertex were
    // found. The face check comes first, so an out-of-range index is reported before any
    // non-finite vertex.
    SourceCheck check;
    {
        nb::gil_scoped_release unlocked;
        check = check_source(src);
    }
    if (check.bad_face >= 0)
        raise(PyExc_IndexError, std::string(fn) + "() argument '" + fname + "': face " +
                                    std::to_string(check.bad_face) + " has vertex index " +
                                    std::to_string(check.bad_index) + ", outside the " +
                                    std::to_string(src.vertex_count) + " vertices");
    if (check.bad_vertex >= 0) {
        // With faces, bad_vertex indexes the vertex array. Without them (from_triangles) it counts
        // corners across the (N, 3, 3) rows, so a bad_vertex of 7 names triangle 2, vertex 1.
        const std::string where = src.faces ? "vertex " + std::to_string(check.bad_vertex)
                                            : "triangle " + std::to_string(check.bad_vertex / 3) + ", vertex " +
                                                  std::to_string(check.bad_vertex % 3);
        // The vertex is read again while the lock is held to print its exact value.
        raise(PyExc_ValueError, std::string(fn) + "() argument '" + vname + "': " + where + " is not finite " +
                                    vertex_text(src.vertex(check.bad_vertex)));
    }
    // Set by the constructor when it sees input different from what check_source accepted.
    bool changed = false;
    TriangleMesh mesh;
    {
        nb::gil_scoped_release unlocked;
        // The mesh is move-assigned into the variable declared outside this scope, so it outlives
        // the release guard and is returned with the lock held again.
        mesh = TriangleMesh(src, &changed, active);
    }
    if (changed)
        raise(PyExc_RuntimeError, std::string(fn) + "(): the input changed while the mesh was built (a face index "
                                                   "left the vertices or a vertex stopped being finite)");
    return mesh;
}

// nanobind hands __init__ uninitialised storage, which placement new fills at the end.
// active_edges is checked before vertices, and vertices before faces, so a call with several bad
// arguments names the first of these.
void init_from_faces(TriangleMesh* self, nb::handle vertices, nb::handle faces, nb::handle active_edges) {
    const char* fn = "TriangleMesh";
    const bool active = flag_of(active_edges, fn, "active_edges");
    const InArray v = input(vertices, {fn, "vertices"}, Elem::Float64, {{-1, 3}, "(V, 3)"});
    const InArray f = input(faces, {fn, "faces"}, Elem::Index, {{-1, 3}, "(F, 3)"});
    const Strided vs = strided(v);
    // nanobind ndarray strides count elements, so each is multiplied by the item size (4 or 8 for
    // int32 or int64) to give the byte steps f0 and f1. face_width tells the reader which index
    // width to load.
    const auto width = static_cast<std::ptrdiff_t>(f.itemsize());
    // The vertex rows take the place of triangle rows, with a zero middle step. Unlike
    // from_triangles' (triangle, vertex, axis) steps, the corners here come through the face
    // indices.
    TriangleSource src{vs.base, vs.s[0], 0, vs.s[1]};
    src.faces = static_cast<const char*>(f.data());
    src.f0 = static_cast<std::ptrdiff_t>(f.stride(0)) * width;
    src.f1 = static_cast<std::ptrdiff_t>(f.stride(1)) * width;
    src.face_width = static_cast<int>(width);
    src.vertex_count = static_cast<std::int64_t>(v.shape(0));
    src.n = static_cast<std::int64_t>(f.shape(0));
    // The mesh built from `build` is moved into self's storage. Any refusal raises before this
    // line, so self is never half constructed.
    new (self) TriangleMesh(build(src, fn, "vertices", "faces", active));
}

// Each row of verts is one triangle, and its row number is its face index. The same name serves as
// both the vertex and the face argument in messages, since no face array exists. src.faces stays
// unset, which is how build picks the "triangle, vertex" wording.
TriangleMesh from_triangles(nb::handle verts, nb::handle active_edges) {
    const char* fn = "TriangleMesh.from_triangles";
    const bool active = flag_of(active_edges, fn, "active_edges");
    const InArray t = input(verts, {fn, "verts"}, Elem::Float64, {{-1, 3, 3}, "(N, 3, 3)"});
    const Strided s = strided(t);
    TriangleSource src{s.base, s.s[0], s.s[1], s.s[2]};
    src.n = static_cast<std::int64_t>(t.shape(0));
    return build(src, fn, "verts", "verts", active);
}

// Writes `hits` at rows [at, at + hits.size()) of four result arrays, given
// by their first bytes: a caller's `out` may be unaligned (NumPy allows it),
// so every element is copied in.
void write_hits(const std::vector<MeshHit>& hits, std::int64_t at, void* triangle, void* points, void* normals,
                void* depths) {
    // Rows are taken as packed back to back, `size` bytes apart, so each array must be
    // C-contiguous. Row i of points starts 24 × i bytes in.
    const auto row = [](void* base, std::int64_t i, std::size_t size) { return static_cast<char*>(base) + i * size; };
    for (const MeshHit& hit : hits) {
        // memcpy stores without the alignment that a typed store through an int64 or Vec3 pointer
        // would need.
        std::memcpy(row(triangle, at, sizeof hit.triangle), &hit.triangle, sizeof hit.triangle);
        std::memcpy(row(points, at, sizeof(Vec3)), &hit.point, sizeof(Vec3));
        std::memcpy(row(normals, at, sizeof(Vec3)), &hit.normal, sizeof(Vec3));
        std::memcpy(row(depths, at, sizeof hit.depth), &hit.depth, sizeof hit.depth);
        ++at;
    }
}

// The four result arrays for `count` hits, filled run by run.
class ContactArrays {
public:
    // Members initialise in declaration order, and tri_ to dep_ come before t_ to d_. Each data
    // pointer is therefore taken from an array that already exists. The four objects hold their
    // arrays, which keeps those pointers valid for this object's life.
    explicit ContactArrays(std::int64_t count)
        : tri_(new_array({count}, Dtype::Int64)),
          pts_(new_array({count, 3}, Dtype::Float64)),
          nrm_(new_array({count, 3}, Dtype::Float64)),
          dep_(new_array({count}, Dtype::Float64)),
          t_(new_array_data(tri_)),
          p_(new_array_data(pts_)),
          n_(new_array_data(nrm_)),
          d_(new_array_data(dep_)) {}

    // `at` is the first row to write, so runs placed at different offsets fill disjoint rows of
    // the same arrays.
    void put(std::int64_t at, const std::vector<MeshHit>& hits) { write_hits(hits, at, t_, p_, n_, d_); }

    // The four arrays go into a new MeshContacts, in the field order declared at module init.
    nb::object named() const { return make_named(mesh_contacts, {tri_, pts_, nrm_, dep_}); }

private:
    nb::object tri_, pts_, nrm_, dep_;
    void *t_, *p_, *n_, *d_;
};

// One query's hits fill arrays of exactly their length, starting at row 0.
nb::object contacts(const std::vector<MeshHit>& hits) {
    ContactArrays arrays(static_cast<std::int64_t>(hits.size()));
    arrays.put(0, hits);
    return arrays.named();
}

// The hits of one query as a new MeshContacts, or written into the
// caller's `out` (checked first: a refusal writes nothing).
nb::object one_query_result(const char* fn, const std::vector<MeshHit>& hits, nb::handle out) {
    // With no `out`, the hits go into freshly allocated arrays of exactly their count.
    if (out.is_none()) return contacts(hits);

    // PyTuple_Check accepts tuple subclasses, so a MeshContacts from an earlier call passes as
    // well as a plain 4-tuple.
    if (!PyTuple_Check(out.ptr()) || PyTuple_GET_SIZE(out.ptr()) != 4)
        raise(PyExc_TypeError, std::string(fn) + "() argument 'out' must be a MeshContacts or a tuple of 4 arrays "
                                                 "(triangle, points, normals, depths), not " +
                                   nb::type_name(out.type()).c_str());
    nb::tuple o = nb::borrow<nb::tuple>(out);
    // The capacity C comes from out.triangle's length, and the other three arrays must match it.
    const OutArray t = output(o[0], {fn, "out.triangle"}, Elem::Int64, {{-1}, "(C,)"});
    const std::int64_t cap = static_cast<std::int64_t>(t.shape(0));
    // The expected-shape text for the messages about points and normals, naming where C came from.
    const auto rows = [&] {
        return "(" + std::to_string(cap) + ", 3) with C = " + std::to_string(cap) + " from 'out.triangle'";
    };
    const OutArray p = output(o[1], {fn, "out.points"}, Elem::Float64, {{cap, 3}, rows});
    const OutArray n = output(o[2], {fn, "out.normals"}, Elem::Float64, {{cap, 3}, rows});
    const OutArray d = output(o[3], {fn, "out.depths"}, Elem::Float64,
                              {{cap}, [&] { return "(C,) with C = " + std::to_string(cap) + " from 'out.triangle'"; }});
    // All six pairs of the four arrays are compared. Overlapping memory would let one field's rows
    // overwrite another's as write_hits fills them.
    const Span spans[] = {span(t), span(p), span(n), span(d)};
    for (int i = 0; i < 4; ++i)
        for (int k = i + 1; k < 4; ++k)
            if (spans[i].intersects(spans[k]))
                raise(PyExc_ValueError, std::string(fn) + "() argument 'out': its arrays share memory");
    // Capacity is checked only after every array has passed, and before anything is written. For
    // example, 5 hits against C = 3 raise "5 contacts need an 'out' of capacity 5, and it has 3"
    // and leave all four arrays untouched.
    const auto h = static_cast<std::int64_t>(hits.size());
    if (h > cap)
        raise(PyExc_ValueError, std::string(fn) + "(): " + std::to_string(h) +
                                    (h == 1 ? " contact needs" : " contacts need") + " an 'out' of capacity " +
                                    std::to_string(h) + ", and it has " + std::to_string(cap) +
                                    "; nothing was written");
    write_hits(hits, 0, t.data(), p.data(), n.data(), d.data());
    // The result is a new MeshContacts over the first h rows of the caller's arrays, so C − h
    // stale rows past them stay out of view.
    return make_named(mesh_contacts, {leading(o[0], h), leading(o[1], h), leading(o[2], h), leading(o[3], h)});
}

// The radius is checked before the end points, so a bad radius is reported even when an end point
// is also bad. The lock is released only around the query; the result arrays are built with it
// held.
nb::object capsule(const TriangleMesh& mesh, nb::handle cp0, nb::handle cp1, nb::handle radius, nb::handle out) {
    const char* fn = "TriangleMesh.capsule";
    const double r = radius_of(radius, fn, "radius");
    const Vec3 c0 = input_vec3(cp0, fn, "cp0"), c1 = input_vec3(cp1, fn, "cp1");
    // Small enough for the usual query to stay off the heap's slow paths.
    std::vector<MeshHit> hits;
    hits.reserve(16);
    {
        nb::gil_scoped_release unlocked;
        mesh.capsule(c0, c1, r, hits);
    }
    return one_query_result(fn, hits, out);
}

// Same steps as capsule: radius first, then centre, then the query with the lock released and the
// result built after.
nb::object sphere(const TriangleMesh& mesh, nb::handle cs, nb::handle rs, nb::handle out) {
    const char* fn = "TriangleMesh.sphere";
    const double r = radius_of(rs, fn, "rs");
    const Vec3 c = input_vec3(cs, fn, "cs");
    std::vector<MeshHit> hits;
    hits.reserve(16);
    {
        nb::gil_scoped_release unlocked;
        mesh.sphere(c, r, hits);
    }
    return one_query_result(fn, hits, out);
}

// A box argument's rows read and checked: half-extents must not be negative.
void refuse_negative_extents(const Strided& h, std::int64_t rows, const char* fn, bool one) {
    for (std::int64_t j = 0; j < rows; ++j)
        for (int a = 0; a < 3; ++a)
            if (h.at(j, a) < 0)
                raise(PyExc_ValueError, std::string(fn) + "() argument 'hb'" +
                                            (one ? std::string(" has") : ": row " + std::to_string(j) + " has") +
                                            " half-extent " + number_text(h.at(j, a)) + " on axis " +
                                            std::to_string(a) + "; half-extents must be >= 0");
}

nb::object box(const TriangleMesh& mesh, nb::handle cb, nb::handle Rb, nb::handle hb, nb::handle reduce,
               nb::handle out) {
    const char* fn = "TriangleMesh.box";
    const bool reduced = flag_of(reduce, fn, "reduce");
    OrientedBox b;
    b.c = input_vec3(cb, fn, "cb");
    {
        const InArray R = input(Rb, {fn, "Rb"}, Elem::Float64, {{3, 3}, "(3, 3)"});
        const Strided s = strided(R);
        // Copies the rotation element by element through its strides, row r, column c, so any
        // layout of the (3, 3) argument is accepted.
        for (int r = 0; r < 3; ++r)
            for (int c = 0; c < 3; ++c) b.R.m[r][c] = s.at(r, c);
    }
    b.h = input_vec3(hb, fn, "hb");
    const double hs[3] = {b.h.x, b.h.y, b.h.z};
    // Wraps the three half-extents as a one-row view with 8 bytes between axes and a zero row
    // step. This lets the many-box check serve a single box.
    refuse_negative_extents({reinterpret_cast<const char*>(hs), {0, sizeof(double), 0}}, 1, fn, true);
    std::vector<MeshHit> hits;
    hits.reserve(32);
    {
        nb::gil_scoped_release unlocked;
        mesh.box(b, reduced, hits);
    }
    return one_query_result(fn, hits, out);
}

// M queries, run(rows begin, end, hits, ends) for a chunk of them, over up
// to `wanted` threads: (offsets (M + 1,), MeshContacts), the hits of query j
// at offsets[j]:offsets[j + 1].
template <class Run>
nb::tuple many_queries(const TriangleMesh&, std::int64_t m, int wanted, const Run& run) {
    // Query indices split into split.chunks consecutive ranges: chunk c covers [begin(c), begin(c
    // + 1)). They run over split.threads threads, with the per-thread minimum and last-chunk size
    // given above.
    const Plan split = plan(m, wanted, kMinCapsulesPerThread, kLeastCapsulesPerChunk);
    std::vector<std::vector<MeshHit>> found(static_cast<std::size_t>(split.chunks));
    // Written in place: the queries' hit counts while the chunks run, then
    // the running offsets.
    nb::object off = new_array({m + 1}, Dtype::Int64);
    // Filled by the chunks and fixed up afterwards; offsets[0] stays 0, the start of query 0.
    auto* offsets = static_cast<std::int64_t*>(new_array_data(off));
    offsets[0] = 0;
    {
        nb::gil_scoped_release unlocked;
        auto chunk = [&](int c) {
            const std::int64_t begin = split.begin(c), end = split.begin(c + 1);
            // A vector of the thread's own until the chunk is done: the
            // vectors in `found` sit side by side, and growing them in place
            // would have the threads writing one cache line all the time.
            // Reserved for a few hits per query, so that it seldom grows
            // (pages it does not reach are never touched).
            std::vector<MeshHit> hits;
            hits.reserve(static_cast<std::size_t>(std::min<std::int64_t>(kReservedHitsPerCapsule * (end - begin),
                                                                         kMaxReservedHits)));
            // Query j's value lands at offsets[j + 1]. Chunks cover disjoint query ranges, so no
            // two threads write the same slot.
            run(begin, end, hits, offsets + begin + 1);
            // Each chunk writes only its own slot of `found`, and it does so only once its query
            // is done.
            found[static_cast<std::size_t>(c)] = std::move(hits);
        };
        // When this returns, every chunk has finished. The loops below then read `found` and
        // `offsets` with the lock held again.
        parallel_for(split.chunks, split.threads, chunk);
    }
    std::int64_t total = 0;
    for (int c = 0; c < split.chunks; ++c) {
        const std::int64_t begin = split.begin(c), end = split.begin(c + 1);
        // Adds `total`, the hits of all earlier chunks, to each of chunk c's values. If chunk 0
        // found 3 hits, a value 2 in chunk 1 becomes 5, its position in the joined result.
        for (std::int64_t j = begin; j < end; ++j) offsets[j + 1] += total;
        total += static_cast<std::int64_t>(found[static_cast<std::size_t>(c)].size());
    }
    // One set of arrays sized for every hit, filled chunk by chunk.
    ContactArrays arrays(total);
    for (int c = 0; c < split.chunks; ++c) {
        const std::int64_t begin = split.begin(c);
        // After the fix-up, offsets[begin] is the row where chunk c's first query starts (0 for
        // chunk 0), so the chunks land in query order.
        arrays.put(offsets[begin], found[static_cast<std::size_t>(c)]);
    }
    return nb::make_tuple(off, arrays.named());
}

// Radii: one number (converted before any array, see if_one_number()) or
// (M,), none negative.
struct Radii {
    InArray array;
    double one = 0.0;
    // An unset array means a single number was given, and every row reads that value.
    Strided rows() const { return array.is_valid() ? strided(array) : broadcast(one); }
};

// `one` comes from the caller's earlier if_one_number call. When it holds a value, no array is
// read. Otherwise the argument must be (M,), with M fixed by `first`, and each row is checked.
Radii radii(const char* fn, nb::handle radius, const char* name, std::int64_t m, const std::optional<double>& one,
            const char* first) {
    Radii r;
    if (one) {
        r.one = *one;
        if (r.one < 0)
            raise(PyExc_ValueError,
                  std::string(fn) + "() argument '" + name + "' is " + number_text(r.one) + "; a radius must be >= 0");
        return r;
    }
    r.array = input(radius, {fn, name}, Elem::Float64, {{m}, [&] {
                        return "(M,) with M = " + std::to_string(m) + " from '" + first + "', or one number";
                    }});
    refuse_negative_radii(r.array, fn, name);
    return r;
}

nb::tuple capsules(const TriangleMesh& mesh, nb::handle cp0, nb::handle cp1, nb::handle radius, nb::handle threads) {
    const char* fn = "TriangleMesh.capsules";
    const int wanted = thread_count(fn, threads);
    const std::optional<double> one = if_one_number(radius, {fn, "radius"});  // before any array
    const InArray a = input(cp0, {fn, "cp0"}, Elem::Float64, {{-1, 3}, "(M, 3)"});
    const std::int64_t m = static_cast<std::int64_t>(a.shape(0));
    // The message suffix saying where M came from, for arguments whose length must match cp0.
    const auto fixed = [&] { return " with M = " + std::to_string(m) + " from 'cp0'"; };
    const InArray b = input(cp1, {fn, "cp1"}, Elem::Float64, {{m, 3}, [&] { return "(M, 3)" + fixed(); }});
    const Radii r = radii(fn, radius, "radius", m, one, "cp0");
    // The rows view the caller's arrays in place, and the queries read them with the lock
    // released. a, b and r stay alive until many_queries returns.
    const CapsuleRows rows = {strided(a), strided(b), r.rows()};
    return many_queries(mesh, m, wanted, [&](std::int64_t begin, std::int64_t end, std::vector<MeshHit>& hits,
                                             std::int64_t* ends) { mesh.capsules(rows, begin, end, hits, ends); });
}

nb::tuple spheres(const TriangleMesh& mesh, nb::handle cs, nb::handle rs, nb::handle threads) {
    const char* fn = "TriangleMesh.spheres";
    const int wanted = thread_count(fn, threads);
    const std::optional<double> one = if_one_number(rs, {fn, "rs"});  // before any array
    const InArray c = input(cs, {fn, "cs"}, Elem::Float64, {{-1, 3}, "(M, 3)"});
    const std::int64_t m = static_cast<std::int64_t>(c.shape(0));
    const Radii r = radii(fn, rs, "rs", m, one, "cs");
    const SphereRows rows = {strided(c), r.rows()};
    return many_queries(mesh, m, wanted, [&](std::int64_t begin, std::int64_t end, std::vector<MeshHit>& hits,
                                             std::int64_t* ends) { mesh.spheres(rows, begin, end, hits, ends); });
}

nb::tuple boxes(const TriangleMesh& mesh, nb::handle cb, nb::handle Rb, nb::handle hb, nb::handle reduce,
                nb::handle threads) {
    const char* fn = "TriangleMesh.boxes";
    const int wanted = thread_count(fn, threads);
    const bool reduced = flag_of(reduce, fn, "reduce");
    const InArray c = input(cb, {fn, "cb"}, Elem::Float64, {{-1, 3}, "(M, 3)"});
    const std::int64_t m = static_cast<std::int64_t>(c.shape(0));
    const auto fixed = [&] { return " with M = " + std::to_string(m) + " from 'cb'"; };
    const InArray R = input(Rb, {fn, "Rb"}, Elem::Float64, {{m, 3, 3}, [&] { return "(M, 3, 3)" + fixed(); }});
    const InArray h = input(hb, {fn, "hb"}, Elem::Float64, {{m, 3}, [&] { return "(M, 3)" + fixed(); }});
    // Half-extents are checked row by row with the lock held, before any query runs, so a refusal
    // happens before any work starts.
    refuse_negative_extents(strided(h), m, fn, false);
    const BoxRows rows = {strided(c), strided(R), strided(h)};
    return many_queries(mesh, m, wanted, [&](std::int64_t begin, std::int64_t end, std::vector<MeshHit>& hits,
                                             std::int64_t* ends) { mesh.boxes(rows, reduced, begin, end, hits, ends); });
}

// Face indices of the triangles whose boxes meet [lo, hi]. They are copied into a fresh int64
// array of their count.
nb::object overlap(const TriangleMesh& mesh, nb::handle lo, nb::handle hi) {
    const char* fn = "TriangleMesh.overlap";
    const Vec3 l = input_vec3(lo, fn, "lo"), h = input_vec3(hi, fn, "hi");
    std::vector<std::int64_t> found;
    {
        nb::gil_scoped_release unlocked;
        mesh.overlap(l, h, found);
    }
    nb::object out = new_array({static_cast<std::int64_t>(found.size())}, Dtype::Int64);
    // The copy is skipped when nothing was found, so an empty vector's data pointer is never used.
    if (!found.empty()) std::memcpy(new_array_data(out), found.data(), found.size() * sizeof(std::int64_t));
    return out;
}

// Runs with the lock held. Each Vec3 is copied straight into a (3,) float64 array, so its bytes
// are taken as three doubles in x, y, z order.
nb::tuple bounds(const TriangleMesh& mesh) {
    Vec3 lo, hi;
    mesh.bounds(lo, hi);
    nb::object a = new_array({3}, Dtype::Float64), b = new_array({3}, Dtype::Float64);
    std::memcpy(new_array_data(a), &lo, sizeof lo);
    std::memcpy(new_array_data(b), &hi, sizeof hi);
    return nb::make_tuple(a, b);
}

// Pickling: the state is (version, triangles, face indices, nodes as bytes,
// checksum).
template <class T>
nb::bytes as_bytes(const Stored<T>& v) {
    // Raw bytes in the machine's own layout and byte order, with no per-element conversion.
    return nb::bytes(reinterpret_cast<const char*>(v.data()), v.size() * sizeof(T));
}

template <class T>
Stored<T> from_bytes(nb::handle b) {
    // Only exact bytes-type objects (or subclasses) whose length is a whole number of elements
    // pass. For example, 100 bytes for doubles leaves 100 % 8 = 4 and is refused.
    if (!PyBytes_Check(b.ptr()) || PyBytes_GET_SIZE(b.ptr()) % sizeof(T) != 0)
        raise(PyExc_ValueError, "TriangleMesh state is corrupted: a field has the wrong type or size");
    Stored<T> v(static_cast<std::size_t>(PyBytes_GET_SIZE(b.ptr())) / sizeof(T));
    // Empty fields skip the copy, which leaves an empty store.
    if (!v.empty()) std::memcpy(v.data(), PyBytes_AS_STRING(b.ptr()), v.size() * sizeof(T));
    return v;
}

TriangleMesh from_state(nb::handle state) {
    // (4, triangles, face indices, nodes, flags, active_edges, checksum), or
    // the 5 fields of version 3, before active edges: no flags.
    const Py_ssize_t size = PyTuple_Check(state.ptr()) ? PyTuple_GET_SIZE(state.ptr()) : -1;
    if (size != 7 && size != 5)
        raise(PyExc_ValueError, "TriangleMesh state is corrupted: expected a tuple of 7 fields");
    nb::tuple t = nb::borrow<nb::tuple>(state);
    // The version is derived from the field count, then field 0 must be an exact int equal to it.
    // True is refused by PyLong_CheckExact, and a 7-field tuple starting with 3 is refused.
    const long version = size == 7 ? kStateVersion : kStateVersionWithoutFlags;
    if (!PyLong_CheckExact(t[0].ptr()) || PyLong_AsLong(t[0].ptr()) != version)
        raise(PyExc_ValueError, "TriangleMesh state is corrupted or from another version");
    Stored<double> tris = from_bytes<double>(t[1]);
    Stored<std::uint32_t> ids = from_bytes<std::uint32_t>(t[2]);
    Stored<MeshNode> nodes = from_bytes<MeshNode>(t[3]);
    Stored<std::uint8_t> flags;
    bool active = false;
    if (size == 7) {
        flags = from_bytes<std::uint8_t>(t[4]);
        if (!PyBool_Check(t[5].ptr())) raise(PyExc_ValueError, "TriangleMesh state is corrupted: active_edges");
        active = t[5].ptr() == Py_True;
    }
    // The checksum is the last field in both layouts: t[6] for version 4, t[4] for version 3.
    nb::handle sum = t[size - 1];
    if (!PyLong_Check(sum.ptr())) raise(PyExc_ValueError, "TriangleMesh state is corrupted: no checksum");
    // The mask form wraps any int to 64 bits instead of raising on overflow or a negative value.
    // The PyErr_Occurred check catches a failed conversion.
    const std::uint64_t checksum = PyLong_AsUnsignedLongLongMask(sum.ptr());
    if (PyErr_Occurred()) throw nb::python_error();
    TriangleMesh mesh;
    bool ok;
    {
        nb::gil_scoped_release unlocked;
        // The stores are moved in, and the consistency check runs with the lock released. A false
        // result raises below, with the lock held.
        ok = TriangleMesh::from_state(std::move(tris), std::move(ids), std::move(nodes), std::move(flags), active,
                                      checksum, mesh);
    }
    if (!ok) raise(PyExc_ValueError, "TriangleMesh state is corrupted: its triangles, faces and nodes disagree");
    return mesh;
}

}  // namespace

// The attributes of an instance of a Python subclass (its __dict__), or
// nothing when it has none.
nb::object own_attributes(nb::handle self) {
    // A null pointer means the type has no __dict__ slot, and a null *dict means none was ever
    // created. An empty dict is treated like no dict, so such instances take the shared-mesh paths
    // of copying and pickling.
    PyObject** dict = _PyObject_GetDictPtr(self.ptr());
    if (!dict || !*dict || PyDict_GET_SIZE(*dict) == 0) return {};
    return nb::borrow(*dict);
}

// A mesh never changes once built, so its copy is the mesh itself, as for a
// tuple (a real copy of a large mesh took half a second and its size again
// in memory). An instance of a subclass with attributes of its own gets a
// new mesh instead, with the attributes copied (deep: as copy.deepcopy
// copies them, with the memo), so that no copy shares them.
nb::object copy_of(nb::handle self, nb::handle memo, bool deep) {
    // With no own attributes, the copy is the same object.
    nb::object attrs = own_attributes(self);
    if (!attrs.is_valid()) return nb::borrow(self);
    // copyreg.__newobj__(cls) calls cls.__new__(cls), giving an unbuilt instance of the same
    // subclass. __setstate__ with this mesh's state then builds it through the checked from_state
    // path.
    nb::object copy = nb::module_::import_("copyreg").attr("__newobj__")(self.type());
    copy.attr("__setstate__")(self.attr("__getstate__")());
    if (deep && PyDict_Check(memo.ptr())) {
        // The copy is registered under id(self), the key deepcopy's memo uses, before the
        // attributes are copied. An attribute that refers back to the mesh then finds the copy
        // instead of recursing.
        nb::object key = nb::steal(PyLong_FromVoidPtr(self.ptr()));
        if (!key.is_valid() || PyDict_SetItem(memo.ptr(), key.ptr(), copy.ptr()) < 0) throw nb::python_error();
    }
    nb::module_ copying = nb::module_::import_("copy");
    // The attributes are copied with the same depth as the request, reusing the memo for deep
    // copies, and merged into the new instance's dict.
    copy.attr("__dict__").attr("update")(deep ? copying.attr("deepcopy")(attrs, memo) : copying.attr("copy")(attrs));
    return copy;
}

NB_MODULE(mesh, m) {
    m.doc() =
        "Capsule contacts against large static triangle meshes through a bounding-volume hierarchy.\n"
        "\n"
        "See TriangleMesh.";
    // `module` sets MeshContacts.__module__, so pickle finds the type as
    // zuli_physics.mesh.MeshContacts.
    nb::object contacts_type = nb::module_::import_("collections")
                                   .attr("namedtuple")("MeshContacts",
                                                       nb::make_tuple("triangle", "points", "normals", "depths"),
                                                       "module"_a = "zuli_physics.mesh");
    contacts_type.attr("__doc__") =
        "Capsule contacts with H triangles: triangle (H,) int64 (the caller's face index, ascending),\n"
        "points (H, 3) float64 (on the triangle), normals (H, 3) float64 (from the triangle towards\n"
        "the capsule), depths (H,) float64.";
    m.attr("MeshContacts") = contacts_type;
    // The released reference is the one mesh_contacts keeps; the module attribute holds a second.
    mesh_contacts = contacts_type.release().ptr();

    nb::class_<TriangleMesh> cls(
        m, "TriangleMesh", nb::is_weak_referenceable(),
        "A static triangle mesh indexed for capsule contacts and box overlaps.\n"
        "\n"
        "TriangleMesh(vertices, faces): vertices (V, 3) float64, faces (F, 3) int32 or int64 rows of\n"
        "vertex indices. TriangleMesh.from_triangles(verts): (N, 3, 3) float64, the layout\n"
        "capsule_triangles takes. Inputs are read in place (any strides, read-only is fine) and\n"
        "copied into the mesh's own storage: later changes to them do not affect it. A face index\n"
        "outside the vertices (IndexError) or a vertex that is not finite (ValueError) is refused,\n"
        "naming the first. Degenerate triangles are kept; they never hit.\n"
        "\n"
        "Which triangles a capsule query examines: those whose bounding box is not surely out of\n"
        "reach of the bounding box of the capsule's axis. Surely out of reach means that the gap\n"
        "between the two boxes (their largest separation along x, y or z), less a rounding margin of\n"
        "1e-12 times the largest coordinate magnitude of the triangle's box and the axis's end\n"
        "points, is positive and its square, times (1 - 1e-12), exceeds (|radius| + 1e-9) squared.\n"
        "Every examined triangle gets exactly the contact step of capsule_triangles, so each\n"
        "reported contact is bit for bit what capsule_triangles writes for that triangle. (That\n"
        "step can report a triangle far from the capsule when an end point lies far behind the\n"
        "triangle's plane and projects into it; such a triangle is out of reach and not examined.)\n"
        "\n"
        "Queries release the interpreter lock; a mesh never changes once built, so several threads\n"
        "may query one mesh at once; copy.copy and copy.deepcopy return the mesh itself. A mesh\n"
        "pickles with its hierarchy, which is checked, not rebuilt, when unpickled.");
    // Arguments take None too, so that the checks name the one that is
    // wrong (nanobind would list the signature instead).
    cls.def("__init__", &init_from_faces, "vertices"_a.none(), "faces"_a.none(), nb::kw_only(),
            "active_edges"_a.none() = false,
            nb::sig("def __init__(self, vertices: numpy.typing.ArrayLike, faces: numpy.typing.ArrayLike, *, "
                    "active_edges: bool = False) -> None"))
        .def_static("from_triangles", &from_triangles, "verts"_a.none(), nb::kw_only(), "active_edges"_a.none() = false,
                    nb::sig("def from_triangles(verts: numpy.typing.ArrayLike, *, active_edges: bool = False) "
                            "-> TriangleMesh"),
                    "A mesh of the N triangles of verts, (N, 3, 3) float64: triangle, vertex, axis.\n"
                    "Face indices are the triangles' rows; edges are shared through equal positions.")
        .def_prop_ro("active_edges", &TriangleMesh::active_edges,
                     "Whether the mesh classified its edges when built (contacts on inactive edges\n"
                     "and vertices take their triangle's face normal).")
        .def_prop_ro("triangle_count", &TriangleMesh::triangle_count, "The number of triangles (faces).")
        .def_prop_ro("bounds", &bounds,
                     nb::sig("def bounds(self) -> tuple[numpy.ndarray, numpy.ndarray]"),
                     "(lo, hi): the bounds of every vertex, two (3,) float64 arrays; (inf, inf, inf)\n"
                     "and (-inf, -inf, -inf) for an empty mesh.")
        .def_prop_ro("nbytes", &TriangleMesh::nbytes,
                     "Bytes the mesh holds: 72 per triangle, 4 per face index and the hierarchy's nodes.")
        .def("overlap", &overlap, "lo"_a.none(), "hi"_a.none(),
             nb::sig("def overlap(self, lo: numpy.typing.ArrayLike, hi: numpy.typing.ArrayLike) -> numpy.ndarray"),
             "Face indices (int64, ascending) of the triangles whose bounding boxes overlap the box\n"
             "[lo, hi] (closed: touching counts). lo and hi are (3,) float64 arrays.")
        .def("capsule", &capsule, "cp0"_a.none(), "cp1"_a.none(), "radius"_a.none(), nb::kw_only(),
             "out"_a = nb::none(),
             nb::sig("def capsule(self, cp0: numpy.typing.ArrayLike, cp1: numpy.typing.ArrayLike, radius: float, "
                     "*, out: MeshContacts | tuple | None = None) -> MeshContacts"),
             "The contacts of the capsule cp0-cp1 ((3,) float64 each) of the given radius with the\n"
             "triangles it touches, as a MeshContacts in ascending face order: only the hits.\n"
             "\n"
             "out: caller-owned buffers of a capacity C, reused across frames: a MeshContacts or a\n"
             "4-tuple of writable, C-contiguous arrays (C,) int64, (C, 3), (C, 3), (C,) float64. The\n"
             "first H rows are written and views of them returned. More hits than C are never\n"
             "truncated: the call raises ValueError saying how many are needed, and writes nothing.")
        .def("sphere", &sphere, "cs"_a.none(), "rs"_a.none(), nb::kw_only(), "out"_a = nb::none(),
             nb::sig("def sphere(self, cs: numpy.typing.ArrayLike, rs: float, *, out: MeshContacts | tuple | None = "
                     "None) -> MeshContacts"),
             "The contacts of the sphere cs ((3,) float64) of radius rs with the triangles it\n"
             "overlaps, one a triangle, in ascending face order: the triangle's point closest to the\n"
             "centre, the normal from it to the centre (the face normal on the face, where the centre\n"
             "lies on the triangle, and with active edges where the point is on an inactive edge or\n"
             "vertex: the depth then along it), depth rs less that distance. Touching is a miss. A\n"
             "centre or radius that is not finite gives no contacts; a negative radius is refused.\n"
             "out as for capsule().")
        .def("box", &box, "cb"_a.none(), "Rb"_a.none(), "hb"_a.none(), nb::kw_only(), "reduce"_a.none() = true,
             "out"_a = nb::none(),
             nb::sig("def box(self, cb: numpy.typing.ArrayLike, Rb: numpy.typing.ArrayLike, hb: numpy.typing.ArrayLike, "
                     "*, reduce: bool = True, out: MeshContacts | tuple | None = None) -> MeshContacts"),
             "The contacts of the oriented box (centre cb (3,), rotation Rb (3, 3) whose column j is\n"
             "axis j, half-extents hb (3,)) with the triangles it overlaps, in ascending face order,\n"
             "normals from the triangle towards the box. reduce=False: every triangle's own contacts\n"
             "(at most 4, its least translation off that triangle). reduce=True: contacts whose normals\n"
             "agree within 10 degrees form a patch, and each patch keeps at most 4 that span its\n"
             "footprint, each with its own triangle, normal and depth. Touching is a miss; anything\n"
             "not finite gives no contacts; a negative half-extent is refused. out as for capsule().")
        .def("boxes", &boxes, "cb"_a.none(), "Rb"_a.none(), "hb"_a.none(), nb::kw_only(), "reduce"_a.none() = true,
             "threads"_a.none() = 1,
             nb::sig("def boxes(self, cb: numpy.typing.ArrayLike, Rb: numpy.typing.ArrayLike, "
                     "hb: numpy.typing.ArrayLike, *, reduce: bool = True, threads: int = 1) "
                     "-> tuple[numpy.ndarray, MeshContacts]"),
             "M boxes at once: cb (M, 3), Rb (M, 3, 3), hb (M, 3). Returns (offsets, contacts) as\n"
             "capsules() does: the same as M calls of box(), for every thread count.")
        .def("spheres", &spheres, "cs"_a.none(), "rs"_a.none(), nb::kw_only(), "threads"_a.none() = 1,
             nb::sig("def spheres(self, cs: numpy.typing.ArrayLike, rs: numpy.typing.ArrayLike | float, *, "
                     "threads: int = 1) -> tuple[numpy.ndarray, MeshContacts]"),
             "M spheres at once: cs (M, 3) float64, rs (M,) float64 or one number. Returns (offsets,\n"
             "contacts) as capsules() does: the same as M calls of sphere(), for every thread count.")
        .def("capsules", &capsules, "cp0"_a.none(), "cp1"_a.none(), "radius"_a.none(), nb::kw_only(),
             "threads"_a.none() = 1,
             nb::sig("def capsules(self, cp0: numpy.typing.ArrayLike, cp1: numpy.typing.ArrayLike, "
                     "radius: numpy.typing.ArrayLike | float, *, threads: int = 1) "
                     "-> tuple[numpy.ndarray, MeshContacts]"),
             "M capsules at once: cp0, cp1 (M, 3) float64, radius (M,) float64 or one number. Returns\n"
             "(offsets, contacts): offsets (M + 1,) int64, and the hits of capsule j at\n"
             "offsets[j]:offsets[j + 1] of contacts, in ascending face order; the same as M calls of\n"
             "capsule(). threads: 1 runs on the calling thread, N > 1 splits the capsules over up to N\n"
             "threads, -1 means os.cpu_count(); results are identical for every count.")
        .def("__getstate__",
             [](const TriangleMesh& mesh) {
                 // Always the 7-field version-4 layout. The checksum is a Python int, so
                 // from_state's PyLong test accepts it.
                 return nb::make_tuple(kStateVersion, as_bytes(mesh.triangles()), as_bytes(mesh.ids()),
                                       as_bytes(mesh.nodes()), as_bytes(mesh.flags()), mesh.active_edges(),
                                       nb::int_(mesh.checksum()));
             })
        .def(
            "__setstate__",
            [](TriangleMesh& self, nb::handle state) {
                // (state, attributes) only for an instance that has a
                // __dict__; the attributes go first, so that nothing can
                // fail once the mesh is built.
                nb::handle obj = nb::find(&self);
                // nanobind gives __setstate__ unbuilt storage, which the placement new below
                // fills. A state of exactly 2 fields with a dict second is taken as (state,
                // attributes). Mesh states have 7 or 5 fields, so neither is mistaken for it.
                PyObject* s = state.ptr();
                const bool with_attrs = _PyObject_GetDictPtr(obj.ptr()) && PyTuple_Check(s) &&
                                        PyTuple_GET_SIZE(s) == 2 && PyDict_Check(PyTuple_GET_ITEM(s, 1));
                // The attributes are restored before the mesh is built. A failure after that point
                // can then only come from from_state, which raises before anything is constructed.
                if (with_attrs) obj.attr("__dict__").attr("update")(nb::handle(PyTuple_GET_ITEM(s, 1)));
                new (&self) TriangleMesh(from_state(with_attrs ? nb::handle(PyTuple_GET_ITEM(s, 0)) : state));
            },
            "state"_a.none())
        // What protocol 2 and later do by themselves (a new object, then
        // __setstate__), said outright so that protocols 0 and 1 can too.
        // An instance of a subclass with attributes of its own pickles them
        // too, as (state, attributes).
        .def("__reduce__",
             [](nb::handle self) {
                 // __getstate__ is looked up on the instance, so a subclass's override supplies
                 // the state.
                 nb::object state = self.attr("__getstate__")();
                 nb::object attrs = own_attributes(self);
                 return nb::make_tuple(nb::module_::import_("copyreg").attr("__newobj__"), nb::make_tuple(self.type()),
                                       attrs.is_valid() ? nb::make_tuple(state, attrs) : state);
             })
        .def("__copy__", [](nb::handle self) { return copy_of(self, nb::none(), false); })
        .def("__deepcopy__", [](nb::handle self, nb::handle memo) { return copy_of(self, memo, true); },
             "memo"_a.none())
        // sys.getsizeof counts the storage the mesh owns, as it does for a
        // NumPy array's data.
        .def("__sizeof__",
             [](nb::handle self) {
                 // The object's own size plus the storage nbytes reports.
                 return static_cast<std::size_t>(Py_TYPE(self.ptr())->tp_basicsize) +
                        nb::cast<const TriangleMesh&>(self).nbytes();
             })
        .def("__repr__", [](const TriangleMesh& mesh) {
            const std::int64_t n = mesh.triangle_count();
            // "1 triangle" but "0 triangles" and "2 triangles".
            return "<zuli_physics.mesh.TriangleMesh of " + std::to_string(n) + (n == 1 ? " triangle>" : " triangles>");
        });

    for (const char* name : {"__init__", "overlap", "capsule", "capsules", "sphere", "spheres", "box", "boxes"})
        publish_signed(cls, name, Binding::Method);
    publish_signed(cls, "from_triangles", Binding::Static);
}
