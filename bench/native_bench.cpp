// Native cores against the established peers, on the same inputs:
//   box chain    ours (box_box_contact) vs ODE dBoxBox (up to 4 contacts)
//                vs Bullet btBoxBoxDetector, on the 4,096 pairs of bench.py
//   box rows     the batch kernel (box_box_rows) over the same pairs laid out
//                as the row arrays zuli_physics.batch reads and writes
//   capsule      ours (capsule_triangle_contact) vs Bullet's capsule against
//                btTriangleShape through btGjkPairDetector, on its triangles
// Usage: native_bench DATA_DIR [google-benchmark flags]; bench.py writes
// DATA_DIR/box_pairs.f64, capsule.f64 and triangles.f64 as raw doubles.
#include <benchmark/benchmark.h>
#include <ode/ode.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "BulletCollision/CollisionDispatch/btBoxBoxDetector.h"
#include "BulletCollision/CollisionShapes/btBoxShape.h"
#include "BulletCollision/CollisionShapes/btCapsuleShape.h"
#include "BulletCollision/CollisionShapes/btTriangleShape.h"
#include "BulletCollision/NarrowPhaseCollision/btGjkEpaPenetrationDepthSolver.h"
#include "BulletCollision/NarrowPhaseCollision/btGjkPairDetector.h"
#include "BulletCollision/NarrowPhaseCollision/btPointCollector.h"
#include "BulletCollision/NarrowPhaseCollision/btVoronoiSimplexSolver.h"
#include "rows/pair_rows.hpp"
#include "narrow/box_box.hpp"
#include "narrow/capsule_triangle.hpp"
#include "load.hpp"

namespace {

// g_a[i] and g_b[i] form pair i; main fills these before any benchmark runs.
std::vector<zuli::OrientedBox> g_a, g_b;  // the pairs
zuli::Capsule g_capsule;
// Triangle i is g_tri[3i], g_tri[3i + 1], g_tri[3i + 2].
std::vector<zuli::Vec3> g_tri;  // 3 per triangle

// Reads one 15-double box row: centre, row-major rotation, then half-extents.
zuli::OrientedBox box_at(const double* p) {
    zuli::OrientedBox b;
    b.c = {p[0], p[1], p[2]};
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) b.R.m[i][j] = p[3 + 3 * i + j];
    b.h = {p[12], p[13], p[14]};
    return b;
}

// Side A and B as (P, 3), (P, 3, 3), (P, 3) arrays, and the result arrays.
struct BoxRowData {
    // Index 0 is side A and 1 is side B; each vector holds the rows of all pairs back to back.
    std::vector<double> c[2], R[2], h[2];
    // The result arrays are sized in main: one count per pair, three normal values per pair, and
    // kMaxContacts points and depths per pair.
    std::vector<std::uint8_t> count;
    std::vector<double> normal, points, depths;
} g_rows;

// The numbers given with each array match its packing as doubles: 72 bytes is nine doubles for one
// rotation, 24 is three doubles for one row or vector, and 8 is one double.
zuli::BoxRows rows_of(int side) {
    auto at = [](const std::vector<double>& v) { return reinterpret_cast<const char*>(v.data()); };
    return {{at(g_rows.c[side]), {24, 8, 0}}, {at(g_rows.R[side]), {72, 24, 8}}, {at(g_rows.h[side]), {24, 8, 0}}};
}

void BM_BoxRows_Ours(benchmark::State& state) {
    const std::ptrdiff_t n = static_cast<std::ptrdiff_t>(g_a.size());
    const zuli::BoxRows a = rows_of(0), b = rows_of(1);
    const auto bytes = [](auto& v) { return reinterpret_cast<char*>(v.data()); };
    // The kernel writes its results straight into g_rows, so the output memory is allocated once,
    // outside the timed loop.
    const zuli::ContactRows out{bytes(g_rows.count), bytes(g_rows.normal), bytes(g_rows.points), bytes(g_rows.depths),
                                zuli::kMaxContacts};
    const zuli::PairRows pairs;
    for (auto _ : state) {
        // Each iteration runs the whole batch, pairs 0 to n, in one call.
        zuli::box_box_rows(a, b, pairs, out, 0, n);
        // ClobberMemory makes the writes through out count as observed, so the kernel cannot be
        // dropped as dead stores.
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * n));
}

void BM_BoxChain_Ours(benchmark::State& state) {
    const size_t n = g_a.size();
    // One manifold is reused for every pair, as the call fills it each time.
    zuli::Manifold m;
    for (auto _ : state) {
        for (size_t i = 0; i < n; ++i) {
            zuli::box_box_contact(g_a[i], g_b[i], m);
            benchmark::DoNotOptimize(m);
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * n));
}

// The ODE inputs are converted once in main, so the timed loop pays only for dBoxBox.
struct OdeBox {
    dVector3 p, side;
    dMatrix3 R;
};
std::vector<OdeBox> g_ode_a, g_ode_b;

OdeBox to_ode(const zuli::OrientedBox& b) {
    // Value-initialising zeroes the padding entries of dVector3 and dMatrix3 that the loops below
    // never write.
    OdeBox o{};
    o.p[0] = b.c.x, o.p[1] = b.c.y, o.p[2] = b.c.z;
    o.side[0] = 2 * b.h.x, o.side[1] = 2 * b.h.y, o.side[2] = 2 * b.h.z;
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) o.R[4 * i + j] = b.R.m[i][j];
    return o;
}

void BM_BoxChain_ODE(benchmark::State& state) {
    const size_t n = g_ode_a.size();
    // Four slots match the contact limit of 4 passed to dBoxBox.
    dContactGeom contacts[4];
    dVector3 normal;
    dReal depth;
    int code;
    for (auto _ : state) {
        for (size_t i = 0; i < n; ++i) {
            const OdeBox &a = g_ode_a[i], &b = g_ode_b[i];
            int k = dBoxBox(a.p, a.R, a.side, b.p, b.R, b.side, normal, &depth, &code, 4, contacts,
                                  sizeof(dContactGeom));
            benchmark::DoNotOptimize(k);
            benchmark::DoNotOptimize(contacts);
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * n));
}

// Counts reported points and ignores their positions and depths; the shape identifiers are not
// needed.
struct CountingResult : btDiscreteCollisionDetectorInterface::Result {
    int count = 0;
    void setShapeIdentifiersA(int, int) override {}
    void setShapeIdentifiersB(int, int) override {}
    void addContactPoint(const btVector3&, const btVector3&, btScalar) override { ++count; }
};

btTransform to_bullet(const zuli::OrientedBox& b) {
    const btMatrix3x3 basis(b.R.m[0][0], b.R.m[0][1], b.R.m[0][2], b.R.m[1][0], b.R.m[1][1], b.R.m[1][2],
                            b.R.m[2][0], b.R.m[2][1], b.R.m[2][2]);
    return btTransform(basis, btVector3(b.c.x, b.c.y, b.c.z));
}

// Shapes and transforms are built before the timed loop so only detection is measured.
void BM_BoxChain_Bullet(benchmark::State& state) {
    const size_t n = g_a.size();
    std::vector<btBoxShape> sa, sb;
    std::vector<btDiscreteCollisionDetectorInterface::ClosestPointInput> inputs(n);
    sa.reserve(n), sb.reserve(n);
    for (size_t i = 0; i < n; ++i) {
        sa.emplace_back(btVector3(g_a[i].h.x, g_a[i].h.y, g_a[i].h.z));
        sb.emplace_back(btVector3(g_b[i].h.x, g_b[i].h.y, g_b[i].h.z));
        inputs[i].m_transformA = to_bullet(g_a[i]);
        inputs[i].m_transformB = to_bullet(g_b[i]);
    }
    for (auto _ : state) {
        for (size_t i = 0; i < n; ++i) {
            // A detector is constructed for each pair inside the loop, so its construction is part
            // of the time.
            btBoxBoxDetector detector(&sa[i], &sb[i]);
            CountingResult result;
            detector.getClosestPoints(inputs[i], result, nullptr);
            benchmark::DoNotOptimize(result.count);
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * n));
}

// hits adds up over every iteration, which is why hit_fraction divides by iterations times
// triangles.
void BM_CapsuleTriangle_Ours(benchmark::State& state) {
    const size_t n = g_tri.size() / 3;
    int hits = 0;
    for (auto _ : state) {
        for (size_t i = 0; i < n; ++i) {
            zuli::TriangleContact c =
                zuli::capsule_triangle_contact(g_capsule, g_tri[3 * i], g_tri[3 * i + 1], g_tri[3 * i + 2]);
            hits += c.hit;
            benchmark::DoNotOptimize(c);
        }
    }
    // For example 10 iterations over 500 triangles with 2,500 hits gives 0.5.
    state.counters["hit_fraction"] = static_cast<double>(hits) / static_cast<double>(state.iterations() * n);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * n));
}

void BM_CapsuleTriangle_BulletGjk(benchmark::State& state) {
    const size_t n = g_tri.size() / 3;
    const zuli::Vec3 c0 = g_capsule.c0, c1 = g_capsule.c1;
    const zuli::Vec3 axis = zuli::sub(c1, c0);
    // Bullet's capsule height is the length of the segment between the cap centres, so it is the
    // distance from c0 to c1.
    const double height = sqrt(zuli::dot(axis, axis));
    // Bullet's capsule runs along its local y axis, centred at the origin.
    btCapsuleShape capsule(g_capsule.radius, height);
    btVector3 y(axis.x / height, axis.y / height, axis.z / height);
    // The quaternion (y0 x y, 1 + y0 . y), once normalized, is the shortest turn taking +y onto
    // the axis; for y = (1, 0, 0) it is (0, 0, -1, 1), a quarter turn about -z that sends (0, 1,
    // 0) to (1, 0, 0).
    btQuaternion turn(btVector3(0, 1, 0).cross(y), 1 + btVector3(0, 1, 0).dot(y));
    turn.normalize();
    const btTransform at(turn, btVector3(g_capsule.centre.x, g_capsule.centre.y, g_capsule.centre.z));
    int hits = 0;
    for (auto _ : state) {
        for (size_t i = 0; i < n; ++i) {
            const zuli::Vec3 *v = &g_tri[3 * i];
            btTriangleShape tri(btVector3(v[0].x, v[0].y, v[0].z), btVector3(v[1].x, v[1].y, v[1].z),
                                btVector3(v[2].x, v[2].y, v[2].z));
            // Fresh solvers for every triangle so each query starts from an empty simplex.
            btVoronoiSimplexSolver simplex;
            btGjkEpaPenetrationDepthSolver epa;
            btGjkPairDetector gjk(&capsule, &tri, &simplex, &epa);
            btGjkPairDetector::ClosestPointInput input;
            input.m_transformA = at;
            // The triangle vertices are already in world coordinates, so its transform is the
            // identity.
            input.m_transformB.setIdentity();
            btPointCollector out;
            gjk.getClosestPoints(input, out, nullptr);
            // Only a result with negative distance, that is penetration, counts as a hit.
            hits += out.m_hasResult && out.m_distance < 0;
            benchmark::DoNotOptimize(out);
        }
    }
    state.counters["hit_fraction"] = static_cast<double>(hits) / static_cast<double>(state.iterations() * n);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * n));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: native_bench DATA_DIR [benchmark flags]\n");
        return 2;
    }
    const std::string dir = argv[1];
    const std::vector<double> pairs = load(dir + "/box_pairs.f64");
    // Each pair takes 30 doubles, 15 for each box; an incomplete tail is ignored.
    for (size_t i = 0; i + 30 <= pairs.size(); i += 30) {
        g_a.push_back(box_at(&pairs[i]));
        g_b.push_back(box_at(&pairs[i + 15]));
        g_ode_a.push_back(to_ode(g_a.back()));
        g_ode_b.push_back(to_ode(g_b.back()));
        // The same doubles are also appended to the row arrays, so the batch kernel sees exactly
        // the pairs the chain benchmarks use.
        for (int side = 0; side < 2; ++side) {
            const double* p = &pairs[i + 15 * side];
            g_rows.c[side].insert(g_rows.c[side].end(), p, p + 3);
            g_rows.R[side].insert(g_rows.R[side].end(), p + 3, p + 12);
            g_rows.h[side].insert(g_rows.h[side].end(), p + 12, p + 15);
        }
    }
    g_rows.count.resize(g_a.size());
    g_rows.normal.resize(3 * g_a.size());
    g_rows.points.resize(3 * zuli::kMaxContacts * g_a.size());
    g_rows.depths.resize(zuli::kMaxContacts * g_a.size());
    const std::vector<double> cap = load(dir + "/capsule.f64");
    // The capsule row holds c0, c1 and the radius.
    g_capsule = zuli::make_capsule({cap[0], cap[1], cap[2]}, {cap[3], cap[4], cap[5]}, cap[6]);
    const std::vector<double> tris = load(dir + "/triangles.f64");
    for (size_t i = 0; i + 3 <= tris.size(); i += 3) g_tri.push_back({tris[i], tris[i + 1], tris[i + 2]});
    // ODE is initialised before any benchmark runs and closed only after all of them.
    dInitODE();

    benchmark::RegisterBenchmark("box chain/ours", BM_BoxChain_Ours);
    benchmark::RegisterBenchmark("box rows/ours", BM_BoxRows_Ours);
    benchmark::RegisterBenchmark("box chain/ODE dBoxBox", BM_BoxChain_ODE);
    benchmark::RegisterBenchmark("box chain/Bullet btBoxBoxDetector", BM_BoxChain_Bullet);
    benchmark::RegisterBenchmark("capsule-triangle/ours", BM_CapsuleTriangle_Ours);
    benchmark::RegisterBenchmark("capsule-triangle/Bullet GJK", BM_CapsuleTriangle_BulletGjk);
    // Overwriting DATA_DIR with the program name and shifting argv by one hands google benchmark
    // only its own flags, e.g. "native_bench dir --x" becomes "native_bench --x".
    argv[1] = argv[0];
    --argc;
    ++argv;
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    dCloseODE();
    return 0;
}
