/*
 * Finds all contacts of one frame's bodies against static meshes, static planes and each other,
 * and writes them into flat caller arrays. bound_bodies must run first on the same Work: it
 * refuses non-finite or negative input and fills the per-body bounds that the broad phase, the
 * curve order and mesh culling read. find_contacts runs the mesh and plane tasks beside the broad
 * phase, then the body-pair tasks, and lays out every list's rows, returning their count.
 * write_contacts copies those rows into the caller's arrays. Body ids run over spheres, then
 * capsules, then boxes, and contacts name them offset by the world's static count.
 */
#include "scene.hpp"

#include <float.h>
#include <math.h>

#include <algorithm>
#include <cstring>

#include "bvh/morton.hpp"
#include "core/manifold.hpp"
#include "narrow/box_box.hpp"
#include "narrow/capsule_box.hpp"
#include "narrow/capsule_capsule.hpp"
#include "narrow/plane.hpp"
#include "narrow/sphere_box.hpp"
#include "narrow/sphere_capsule.hpp"
#include "narrow/sphere_sphere.hpp"
#include "parallel/workers.hpp"

namespace zuli::scene {

namespace {

// Bounds are widened by this part of their coordinates' magnitude (and the
// least normal double): the sums that make them round by a few ulps, and a
// pair routine decides contact from coordinates rounded as finely, so a
// pair it reports touching never has bounds that miss each other.
constexpr double kBoundsMargin = 1e-9;

// Work a task: enough that claiming it (an atomic add) and its list are
// noise, little enough that the threads finish close together. A mesh
// query costs about a microsecond, a plane pair some tens of nanoseconds, a
// body pair 20 to 300.
constexpr std::int64_t kMeshBodiesPerTask = 64;
constexpr std::int64_t kPlaneBodiesPerTask = 1024;
constexpr std::int64_t kPairsPerTask = 256;
// Tasks per thread below which running them on one thread is as fast.
constexpr std::ptrdiff_t kMinTasksPerThread = 2;
// Bodies a chunk when their mesh rows are written.
constexpr std::int64_t kBodiesPerWrite = 4096;
// The Morton curve's cells: 10 bits an axis, on one scale for all three.
constexpr int kCurveBits = 10;
// Three passes of 10 bits sort the 3 * kCurveBits = 30 bits of code, each pass counting into 1 <<
// 10 = 1024 buckets.
constexpr int kSortBits = 10;  // a radix pass's digit: three passes, counts that stay in cache

// The threads worth using for `tasks` tasks.
int threads_for(int threads, std::ptrdiff_t tasks) {
    // Gives at least two tasks a thread and never more threads than asked. For example, threads =
    // 8 with 5 tasks gives 5 / 2 = 2 threads, and 1 task gives 1.
    return static_cast<int>(std::min<std::ptrdiff_t>(threads, std::max<std::ptrdiff_t>(1, tasks / kMinTasksPerThread)));
}

void widen(double lo, double hi, double magnitude, double* out_lo, double* out_hi) {
    // The pad grows with the coordinates, so the margin stays relative to their size. For example,
    // a sphere at x = 1000 with r = 1 has magnitude 1001 and a pad of about 1.0e-6. DBL_MIN keeps
    // the pad above zero at the origin.
    const double pad = kBoundsMargin * magnitude + DBL_MIN;
    *out_lo = lo - pad;
    *out_hi = hi + pad;
}

bool finite(Vec3 v) { return isfinite(v.x) && isfinite(v.y) && isfinite(v.z); }

// The first element of v that is not finite.
int first_not_finite(Vec3 v) { return !isfinite(v.x) ? 0 : (!isfinite(v.y) ? 1 : 2); }

BadBody not_finite(Kind kind, std::int64_t row, const char* field, Vec3 v) {
    const int k = first_not_finite(v);
    return {static_cast<int>(kind), row, field, k, at(v, k), false};
}

// A body of the frame: its kind and its row among the bodies of that kind.
struct Body {
    Kind kind;
    std::int64_t row;
};

// With 2 spheres and 3 capsules, id 4 is capsule 2 and id 6 is box 1.
Body body_of(const Bodies& b, std::int64_t i) {
    if (i < b.sphere_count) return {Kind::Sphere, i};
    i -= b.sphere_count;
    if (i < b.capsule_count) return {Kind::Capsule, i};
    return {Kind::Box, i - b.capsule_count};
}

// Adds one contact per manifold point, all sharing the normal; a separated manifold (count 0) adds
// nothing. Contacts not from a mesh get -1 in the triangle column.
void append(std::vector<Contact>& list, std::int64_t a, std::int64_t b, const Manifold& m) {
    for (int k = 0; k < m.count; ++k)
        list.push_back({static_cast<std::int32_t>(a), static_cast<std::int32_t>(b), m.normal, m.points[k],
                        m.depths[k], -1});
}

void body_pair(const Bodies& bodies, Body x, Body y, Manifold& m) {
    const SphereRows& s = bodies.spheres;
    const CapsuleRows& c = bodies.capsules;
    const BoxRows& b = bodies.boxes;
    // x's kind is never after y's: the pair's own routine takes them so.
    switch (x.kind) {
        case Kind::Sphere:
            if (y.kind == Kind::Sphere)
                sphere_sphere_contact(s.c.vec3(x.row), s.r.at(x.row), s.c.vec3(y.row), s.r.at(y.row), m);
            else if (y.kind == Kind::Capsule)
                sphere_capsule_contact(s.c.vec3(x.row), s.r.at(x.row), c.p0.vec3(y.row), c.p1.vec3(y.row),
                                       c.r.at(y.row), m);
            else
                sphere_box_contact(s.c.vec3(x.row), s.r.at(x.row), b.box(y.row), m);
            return;
        case Kind::Capsule:
            if (y.kind == Kind::Capsule)
                capsule_capsule_contact(c.p0.vec3(x.row), c.p1.vec3(x.row), c.r.at(x.row), c.p0.vec3(y.row),
                                        c.p1.vec3(y.row), c.r.at(y.row), m);
            else
                capsule_box_contact(c.p0.vec3(x.row), c.p1.vec3(x.row), c.r.at(x.row), b.box(y.row), m);
            return;
        case Kind::Box:
            box_box_contact(b.box(x.row), b.box(y.row), m);
            return;
    }
}

void plane_body(const Bodies& bodies, Vec3 n, double d, Body x, Manifold& m) {
    switch (x.kind) {
        case Kind::Sphere:
            plane_sphere_contact(n, d, bodies.spheres.c.vec3(x.row), bodies.spheres.r.at(x.row), m);
            return;
        case Kind::Capsule:
            plane_capsule_contact(n, d, bodies.capsules.p0.vec3(x.row), bodies.capsules.p1.vec3(x.row),
                                  bodies.capsules.r.at(x.row), m);
            return;
        case Kind::Box:
            plane_box_contact(n, d, bodies.boxes.box(x.row), m);
            return;
    }
}

void mesh_body(const Bodies& bodies, const TriangleMesh& mesh, Body x, std::vector<MeshHit>& hits) {
    switch (x.kind) {
        case Kind::Sphere:
            mesh.sphere(bodies.spheres.c.vec3(x.row), bodies.spheres.r.at(x.row), hits);
            return;
        case Kind::Capsule:
            mesh.capsule(bodies.capsules.p0.vec3(x.row), bodies.capsules.p1.vec3(x.row), bodies.capsules.r.at(x.row),
                         hits);
            return;
        case Kind::Box:
            mesh.box(bodies.boxes.box(x.row), true, hits);
            return;
    }
}

// References to one frame's inputs and Work, shared by all tasks; statics is added to every body
// id a contact names. Concurrent run calls write only their own list, plus, for mesh tasks, the
// mesh_from and mesh_count entries of their own bodies, since each body is in one task per mesh.
struct Frame {
    const World& world;
    const Bodies& bodies;
    const Filter& filter;
    Work& work;
    std::int64_t statics;

    // Body i's bounds overlap [lo, hi] (closed).
    bool meets(std::int64_t i, Vec3 lo, Vec3 hi) const {
        const double* l = &work.lo[3 * i];
        const double* h = &work.hi[3 * i];
        return l[0] <= hi.x && h[0] >= lo.x && l[1] <= hi.y && h[1] >= lo.y && l[2] <= hi.z && h[2] >= lo.z;
    }

    void run(const Work::Task& task, std::vector<Contact>& list) const {
        Manifold m;
        switch (task.type) {
            case Work::Task::Mesh: {
                // One hits buffer per thread, kept across tasks and frames so its capacity is
                // reused; it is cleared before each body.
                static thread_local std::vector<MeshHit> hits;
                const TriangleMesh& mesh = *world.meshes[task.which];
                const Vec3 lo = world.mesh_lo[task.which], hi = world.mesh_hi[task.which];
                const std::int64_t n = bodies.count();
                for (std::int64_t p = task.begin; p < task.end; ++p) {
                    // Mesh tasks walk bodies in curve order, so a task's bodies lie near each
                    // other. The entry index at = which * n + i is by body id, not by position.
                    const std::int64_t i = work.order[p];
                    const std::size_t at = static_cast<std::size_t>(task.which * n + i);
                    // Set for every body, culled or not, so every entry write_contacts reads is
                    // defined. mesh_from is the body's first hit within this task's list.
                    work.mesh_from[at] = static_cast<std::uint32_t>(list.size());
                    work.mesh_count[at] = 0;
                    // Culls against the mesh bounds stored by add_mesh, then asks the filter with
                    // the mesh's id (its index) and the body's global id.
                    if (!meets(i, lo, hi) || !filter.allows(task.which, statics + i)) continue;
                    hits.clear();
                    mesh_body(bodies, mesh, body_of(bodies, i), hits);
                    for (const MeshHit& h : hits)
                        list.push_back({task.which, static_cast<std::int32_t>(statics + i), h.normal, h.point,
                                        h.depth, h.triangle});
                    work.mesh_count[at] = static_cast<std::uint32_t>(hits.size());
                }
                return;
            }
            case Work::Task::Plane: {
                // Planes are numbered after the meshes: with 2 meshes, plane 0 has id 2.
                const std::int64_t id = static_cast<std::int64_t>(world.meshes.size()) + task.which;
                const Vec3 n = world.plane_normals[task.which];
                const double d = world.plane_offsets[task.which];
                for (std::int64_t i = task.begin; i < task.end; ++i) {
                    if (!filter.allows(id, statics + i)) continue;
                    plane_body(bodies, n, d, body_of(bodies, i), m);
                    append(list, id, statics + i, m);
                }
                return;
            }
            case Work::Task::Pairs:
                for (std::int64_t p = task.begin; p < task.end; ++p) {
                    // w.pairs holds two body ids a pair. find_pairs hands the filter's groups and
                    // masks to the broad phase, so no allows call is made here.
                    const std::int64_t i = work.pairs[2 * p], j = work.pairs[2 * p + 1];
                    body_pair(bodies, body_of(bodies, i), body_of(bodies, j), m);
                    append(list, statics + i, statics + j, m);
                }
                return;
        }
    }
};

// Splits [0, n) into tasks of at most `size`.
void add_tasks(std::vector<Work::Task>& tasks, Work::Task::Type type, std::int32_t which, std::int64_t n,
               std::int64_t size) {
    // For example, n = 130 and size 64 give [0, 64), [64, 128) and [128, 130); n = 0 adds none.
    for (std::int64_t begin = 0; begin < n; begin += size)
        tasks.push_back({type, which, begin, std::min(n, begin + size)});
}

void find_pairs(const Bodies& bodies, const Filter& filter, std::int64_t statics, int threads, Work& w) {
    const std::int64_t n = bodies.count();
    // A view over w.lo and w.hi with 24 bytes between bodies and 8 between axes, i.e. three
    // doubles a row.
    broad::Boxes boxes{Strided{reinterpret_cast<const char*>(w.lo.data()), {24, 8, 0}},
                       Strided{reinterpret_cast<const char*>(w.hi.data()), {24, 8, 0}}, n};
    if (filter.groups) {
        // Offset by statics rows, so the broad phase's body i reads the filter entry of global id
        // statics + i, the same entry allows() reads for it.
        boxes.groups = filter.groups + statics * filter.group_stride;
        boxes.masks = filter.masks + statics * filter.mask_stride;
        boxes.group_stride = filter.group_stride;
        boxes.mask_stride = filter.mask_stride;
        boxes.group_width = filter.group_width;
        boxes.mask_width = filter.mask_width;
    }
    broad::sweep_all(boxes, threads, w.sweep, w.found);
    std::size_t total = 0;
    for (const auto& list : w.found) total += list.size();
    // The per-thread lists are totalled first so that w.pairs is sized once before order_pairs
    // fills it.
    w.pairs.resize(2 * total);
    broad::order_pairs(w.found, n, 0, w.count, w.pairs.data(), false);
}

// w.order: the bodies along a Morton curve through their bounds' centres
// (ties in id order), and w.position its inverse.
void curve_order(std::int64_t n, Work& w) {
    double lo[3] = {INFINITY, INFINITY, INFINITY}, hi[3] = {-INFINITY, -INFINITY, -INFINITY};
    for (std::int64_t i = 0; i < 3 * n; i += 3)
        for (int k = 0; k < 3; ++k) {
            const double c = (w.lo[i + k] + w.hi[i + k]) * 0.5;
            lo[k] = std::min(lo[k], c);
            hi[k] = std::max(hi[k], c);
        }
    double span = 0;
    for (int k = 0; k < 3; ++k) span = std::max(span, hi[k] - lo[k]);
    const double cells = (1 << kCurveBits) - 1;
    // A zero or infinite span gives scale 0, so every code is 0 and the stable sort leaves the
    // bodies in id order. For example, a span of 10 gives scale 102.3, and a centre 5 above the
    // low corner falls in cell 511.
    const double scale = span > 0 && isfinite(span) ? cells / span : 0;
    w.keys.resize(static_cast<std::size_t>(n));
    for (std::int64_t i = 0; i < n; ++i) {
        std::uint64_t code = 0;
        for (int k = 0; k < 3; ++k) {
            const double c = (w.lo[3 * i + k] + w.hi[3 * i + k]) * 0.5;
            const double q = (c - lo[k]) * scale;
            // An out-of-range or NaN q becomes cell 0. After spread, each axis's value is shifted
            // by its axis index so the three interleave.
            code |= spread(static_cast<std::uint64_t>(q >= 0 && q <= cells ? q : 0)) << k;
        }
        // The code goes in the upper 32 bits and the body id in the lower, so n must fit in 32
        // bits; the id travels with its key through the sort.
        w.keys[i] = code << 32 | static_cast<std::uint64_t>(i);
    }
    // Stable radix sort by the code (the upper 32 bits).
    w.sorted.resize(w.keys.size());
    w.buckets.resize(std::size_t{1} << kSortBits);
    for (int shift = 32; shift < 32 + 3 * kCurveBits; shift += kSortBits) {
        std::fill(w.buckets.begin(), w.buckets.end(), 0u);
        const std::uint64_t mask = (std::uint64_t{1} << kSortBits) - 1;
        // Counts each digit, turns the counts into starting offsets (exclusive prefix sums), then
        // scatters keys in input order; keeping equal digits in order makes each pass stable.
        for (std::uint64_t key : w.keys) ++w.buckets[(key >> shift) & mask];
        std::uint32_t sum = 0;
        for (std::uint32_t& b : w.buckets) {
            const std::uint32_t here = b;
            b = sum;
            sum += here;
        }
        for (std::uint64_t key : w.keys) w.sorted[w.buckets[(key >> shift) & mask]++] = key;
        // The swap leaves each pass's output in w.keys, where the next pass and the loop below
        // read it.
        w.keys.swap(w.sorted);
    }
    w.order.resize(static_cast<std::size_t>(n));
    w.position.resize(static_cast<std::size_t>(n));
    for (std::int64_t p = 0; p < n; ++p) {
        const auto i = static_cast<std::uint32_t>(w.keys[p]);
        w.order[p] = i;
        w.position[i] = static_cast<std::uint32_t>(p);
    }
}

template <class T>
void put(char* base, std::int64_t row, const T& value) {
    // Uses memcpy because the output arrays may be unaligned; row r's element sits r * sizeof(T)
    // bytes in.
    std::memcpy(base + row * static_cast<std::int64_t>(sizeof value), &value, sizeof value);
}

void put_row(const ContactArrays& out, std::int64_t row, const Contact& c) {
    put(out.a, row, c.a);
    put(out.b, row, c.b);
    put(out.normal, row, c.normal);
    put(out.point, row, c.point);
    put(out.depth, row, c.depth);
    put(out.triangle, row, c.triangle);
}

}  // namespace

// Bounds are computed once here and kept beside the pointer; Frame::run culls against these stored
// values.
void World::add_mesh(const TriangleMesh* mesh) {
    Vec3 lo, hi;
    mesh->bounds(lo, hi);
    meshes.push_back(mesh);
    mesh_lo.push_back(lo);
    mesh_hi.push_back(hi);
}

// Both directions must pass: each body's group must share a bit with the other's mask. For
// example, g(i) = 1 with m(j) = 3 passes one way, but g(j) = 2 with m(i) = 1 refuses the pair.
bool Filter::allows(std::int64_t i, std::int64_t j) const {
    if (!groups) return true;
    const auto g = [&](std::int64_t k) { return static_cast<std::uint64_t>(read_index(groups + k * group_stride, group_width)); };
    const auto m = [&](std::int64_t k) { return static_cast<std::uint64_t>(read_index(masks + k * mask_stride, mask_width)); };
    return (g(i) & m(j)) != 0 && (g(j) & m(i)) != 0;
}

// Fills w.lo and w.hi with three doubles a body, in id order, advancing both pointers with each
// row. At the first bad value it returns that body's kind, row, field and element, and the flag at
// the end is true only for a negative value; later bounds are left unwritten.
BadBody bound_bodies(const Bodies& b, Work& w) {
    const std::int64_t n = b.count();
    w.lo.resize(3 * n);
    w.hi.resize(3 * n);
    double* lo = w.lo.data();
    double* hi = w.hi.data();
    for (std::int64_t i = 0; i < b.sphere_count; ++i, lo += 3, hi += 3) {
        const Vec3 c = b.spheres.c.vec3(i);
        const double r = b.spheres.r.at(i);
        if (!finite(c)) return not_finite(Kind::Sphere, i, "c", c);
        if (!isfinite(r) || r < 0) return {static_cast<int>(Kind::Sphere), i, "r", 0, r, r < 0};
        for (int k = 0; k < 3; ++k) widen(at(c, k) - r, at(c, k) + r, fabs(at(c, k)) + r, lo + k, hi + k);
    }
    for (std::int64_t i = 0; i < b.capsule_count; ++i, lo += 3, hi += 3) {
        const Vec3 p0 = b.capsules.p0.vec3(i), p1 = b.capsules.p1.vec3(i);
        const double r = b.capsules.r.at(i);
        if (!finite(p0)) return not_finite(Kind::Capsule, i, "p0", p0);
        if (!finite(p1)) return not_finite(Kind::Capsule, i, "p1", p1);
        if (!isfinite(r) || r < 0) return {static_cast<int>(Kind::Capsule), i, "r", 0, r, r < 0};
        for (int k = 0; k < 3; ++k) {
            const double x0 = at(p0, k), x1 = at(p1, k);
            widen(std::min(x0, x1) - r, std::max(x0, x1) + r, std::max(fabs(x0), fabs(x1)) + r, lo + k, hi + k);
        }
    }
    for (std::int64_t i = 0; i < b.box_count; ++i, lo += 3, hi += 3) {
        const OrientedBox box = b.boxes.box(i);
        if (!finite(box.c)) return not_finite(Kind::Box, i, "c", box.c);
        for (int r = 0; r < 3; ++r) {
            const Vec3 row{box.R.m[r][0], box.R.m[r][1], box.R.m[r][2]};
            if (!finite(row)) {
                const int k = first_not_finite(row);
                // R's element is reported as the flat index 3 * row + column.
                return {static_cast<int>(Kind::Box), i, "R", 3 * r + k, at(row, k), false};
            }
        }
        if (!finite(box.h)) return not_finite(Kind::Box, i, "h", box.h);
        for (int k = 0; k < 3; ++k)
            if (at(box.h, k) < 0) return {static_cast<int>(Kind::Box), i, "h", k, at(box.h, k), true};
        for (int k = 0; k < 3; ++k) {
            // Gives the box's half-width along world axis k from row k of R and h. For example, h
            // = (1, 2, 3) with an identity R gives 1 on axis 0, and the same h turned 45 degrees
            // about z gives about 2.12.
            const double reach = (fabs(box.R.m[k][0]) * box.h.x + fabs(box.R.m[k][1]) * box.h.y) +
                                 fabs(box.R.m[k][2]) * box.h.z;
            const double c = at(box.c, k);
            widen(c - reach, c + reach, fabs(c) + reach, lo + k, hi + k);
        }
    }
    return {};
}

std::int64_t find_contacts(const World& world, const Bodies& bodies, const Filter& filter, int threads, Work& w) {
    const std::int64_t statics = world.static_count();
    const std::int64_t n = bodies.count();
    const auto meshes = static_cast<std::int64_t>(world.meshes.size());
    if (meshes > 0) {
        // Only the mesh tasks and write_contacts' mesh rows use the curve order, so it is skipped
        // when there are no meshes.
        curve_order(n, w);
        w.mesh_from.resize(static_cast<std::size_t>(meshes * n));
        w.mesh_count.resize(static_cast<std::size_t>(meshes * n));
    }
    const Frame frame{world, bodies, filter, w, statics};
    auto one = [&](int t) {
        w.lists[t].clear();
        frame.run(w.tasks[t], w.lists[t]);
    };

    // The meshes and planes need no pairs: their tasks run beside the broad
    // phase (task 0, itself on one thread then: the pool is busy), which
    // the body pairs' tasks wait for.
    w.tasks.clear();
    for (std::int64_t k = 0; k < meshes; ++k)
        add_tasks(w.tasks, Work::Task::Mesh, static_cast<std::int32_t>(k), n, kMeshBodiesPerTask);
    // Mesh tasks come first, so write_contacts can find mesh k's task for a body from k and the
    // body's curve position alone.
    w.mesh_tasks = static_cast<std::int64_t>(w.tasks.size());
    for (std::size_t k = 0; k < world.plane_normals.size(); ++k)
        add_tasks(w.tasks, Work::Task::Plane, static_cast<std::int32_t>(k), n, kPlaneBodiesPerTask);
    const int statics_tasks = static_cast<int>(w.tasks.size());
    // w.lists only grows, and only between parallel runs, never while tasks hold elements of it.
    if (w.lists.size() < w.tasks.size()) w.lists.resize(w.tasks.size());
    auto broad_or_static = [&](int t) {
        // Item 0 runs the broad phase, and items 1 and up run the static tasks shifted down by
        // one.
        if (t == 0)
            find_pairs(bodies, filter, statics, statics_tasks > 0 ? 1 : threads, w);
        else
            one(t - 1);
    };
    parallel_for(statics_tasks + 1, threads_for(threads, statics_tasks + 1), broad_or_static);

    // Pair tasks can only be made once the broad phase has filled w.pairs; they go after the
    // static tasks.
    add_tasks(w.tasks, Work::Task::Pairs, 0, static_cast<std::int64_t>(w.pairs.size() / 2), kPairsPerTask);
    const int tasks = static_cast<int>(w.tasks.size());
    if (w.lists.size() < w.tasks.size()) w.lists.resize(w.tasks.size());
    auto pair_task = [&](int t) { one(statics_tasks + t); };
    parallel_for(tasks - statics_tasks, threads_for(threads, tasks - statics_tasks), pair_task);

    // Mesh rows first, by mesh and then body id; then the other tasks'.
    std::int64_t total = 0;
    w.mesh_start.resize(static_cast<std::size_t>(meshes * n));
    // Prefix sums over the mesh entries in (mesh, body id) order. For example, 2 meshes, 3 bodies
    // and counts 1, 0, 2, 0, 1, 0 give starts 0, 1, 1, 3, 3, 4, with 4 rows so far.
    for (std::int64_t at = 0; at < meshes * n; ++at) {
        w.mesh_start[at] = total;
        total += w.mesh_count[at];
    }
    w.starts.resize(w.tasks.size());
    // Plane and pair tasks follow in task order. Mesh tasks get no w.starts entry, because their
    // rows are placed body by body.
    for (int t = static_cast<int>(w.mesh_tasks); t < tasks; ++t) {
        w.starts[t] = total;
        total += static_cast<std::int64_t>(w.lists[t].size());
    }
    // write_contacts fills rows [0, total).
    return total;
}

// Needs the Work that find_contacts just filled and arrays of at least its returned row count.
// Each job writes its own range of rows, so the jobs can run in parallel.
void write_contacts(const Work& w, const ContactArrays& out, int threads) {
    // Jobs: runs of kBodiesPerWrite bodies' mesh rows, then the other tasks.
    const std::int64_t entries = static_cast<std::int64_t>(w.mesh_start.size());
    // n is 0 only when there are no mesh entries, so the division below never sees it.
    const std::int64_t n = w.mesh_tasks > 0 ? static_cast<std::int64_t>(w.order.size()) : 0;
    const std::int64_t mesh_jobs = (entries + kBodiesPerWrite - 1) / kBodiesPerWrite;
    const auto others = static_cast<std::int64_t>(w.tasks.size()) - w.mesh_tasks;
    const int jobs = static_cast<int>(mesh_jobs + others);
    auto one = [&](int job) {
        if (job < mesh_jobs) {
            const std::int64_t end = std::min(entries, (job + 1) * kBodiesPerWrite);
            for (std::int64_t at = job * kBodiesPerWrite; at < end; ++at) {
                const std::int64_t k = at / n, i = at % n;
                // Recomputes the mesh task holding body i: each mesh has ceil(n / 64) tasks, and
                // the body's task within them is its curve position / 64. With n = 130, a body at
                // position 70 of mesh 1 lies in task 3 + 1 = 4.
                const std::int64_t task = k * ((n + kMeshBodiesPerTask - 1) / kMeshBodiesPerTask) +
                                          w.position[i] / kMeshBodiesPerTask;
                const Contact* from = w.lists[task].data() + w.mesh_from[at];
                for (std::uint32_t r = 0; r < w.mesh_count[at]; ++r) put_row(out, w.mesh_start[at] + r, from[r]);
            }
            return;
        }
        const std::int64_t t = w.mesh_tasks + (job - mesh_jobs);
        std::int64_t row = w.starts[t];
        for (const Contact& c : w.lists[t]) put_row(out, row++, c);
    };
    parallel_for(jobs, threads_for(threads, jobs), one);
}

}  // namespace zuli::scene
