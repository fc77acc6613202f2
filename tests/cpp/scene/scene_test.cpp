/*
 * Tests contact finding between a world holding a triangle mesh and a row of spheres. Row lays out
 * sphere centres and radii as strided columns that Bodies points into, and ground builds a
 * two-triangle plane at z = 0. all runs the required sequence on one Work: find_contacts returns
 * the contact count, write_contacts fills columns sized to that count, and the rows are gathered
 * into Contact values. bound_bodies must have succeeded on that Work first. The tests check
 * ordering by body id, agreement with the single-pair sphere routine, identical output across
 * thread counts, and how bound_bodies reports the first bad body.
 */
#include "scene/scene.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "narrow/sphere_sphere.hpp"

namespace zuli::scene {
namespace {

// Spheres in a row along x, each overlapping the next, over a mesh of two
// triangles at z = 0 that the first half of them reach.
struct Row {
    // Sphere i sits at x = n - 1 - i, one unit from each neighbour, so with radius 0.6 neighbours
    // overlap by 0.2. The first n / 2 sit at z = 0.5 and dip 0.1 below the plane, while the rest
    // sit at z = 2.0 and stay clear of it.
    explicit Row(int n) : c(3 * n), r(n, 0.6) {
        for (int i = 0; i < n; ++i) c[3 * i] = n - 1 - i, c[3 * i + 2] = i < n / 2 ? 0.5 : 2.0;
        // Bodies holds raw pointers into c and r, so element changes show through without
        // rebuilding, and the vectors must not be resized.
        bodies.spheres = {{reinterpret_cast<const char*>(c.data()), {24, 8, 0}},
                          {reinterpret_cast<const char*>(r.data()), {8, 0, 0}}};
        bodies.sphere_count = n;
    }
    std::vector<double> c, r;
    Bodies bodies;
};

TriangleMesh ground() {
    // Two triangles of three vertices each span x from -5 to 50 and y from -5 to 5, which covers a
    // 40-sphere row. The array is static, so its bytes outlive this call.
    static const double v[] = {-5, -5, 0, 50, -5, 0, -5, 5, 0, 50, -5, 0, 50, 5, 0, -5, 5, 0};
    // Byte strides are 72 per triangle, 24 per vertex and 8 per coordinate.
    TriangleSource src{reinterpret_cast<const char*>(v), 72, 24, 8};
    src.n = 2;
    return TriangleMesh(src);
}

// The count k from find_contacts sizes every column before write_contacts copies the rows out of
// w.
std::vector<Contact> all(const World& world, const Bodies& bodies, int threads, Work& w) {
    const std::int64_t k = find_contacts(world, bodies, Filter{}, threads, w);
    std::vector<std::int32_t> a(k), b(k);
    std::vector<double> normal(3 * k), point(3 * k), depth(k);
    std::vector<std::int64_t> triangle(k);
    write_contacts(w, {reinterpret_cast<char*>(a.data()), reinterpret_cast<char*>(b.data()),
                       reinterpret_cast<char*>(normal.data()), reinterpret_cast<char*>(point.data()),
                       reinterpret_cast<char*>(depth.data()), reinterpret_cast<char*>(triangle.data())},
                   threads);
    std::vector<Contact> out;
    for (std::int64_t i = 0; i < k; ++i)
        out.push_back({a[i], b[i], {normal[3 * i], normal[3 * i + 1], normal[3 * i + 2]},
                       {point[3 * i], point[3 * i + 1], point[3 * i + 2]}, depth[i], triangle[i]});
    return out;
}

TEST(Scene, RowsComeInIdOrderWhateverOrderTheMeshIsQueriedIn) {
    const TriangleMesh mesh = ground();
    World world;
    world.add_mesh(&mesh);
    Row row(40);  // ids run against x: the curve meets them backwards
    Work w;
    ASSERT_EQ(bound_bodies(row.bodies, w).kind, -1);
    const std::vector<Contact> one = all(world, row.bodies, 1, w);
    // Mesh rows by body, then each overlapping neighbour pair once.
    std::vector<std::pair<int, int>> ids;
    for (const Contact& c : one) ids.push_back({c.a, c.b});
    // Rows are sorted by (a, b): mesh contacts (a == 0) come first, by body, then sphere pairs.
    // Sphere ids are one above their index.
    ASSERT_TRUE(std::is_sorted(ids.begin(), ids.end()));
    std::vector<int> on_mesh;
    for (const Contact& c : one)
        if (c.a == 0 && (on_mesh.empty() || on_mesh.back() != c.b)) on_mesh.push_back(c.b);
    EXPECT_EQ(on_mesh.size(), 20u);  // every low sphere, and no high one
    // Low spheres are indices 0 to 19, which gives ids 1 to 20.
    EXPECT_EQ(on_mesh.back(), 20);
    for (const Contact& c : one)
        if (c.a > 0) {
            Manifold m;
            // Ids are shifted back by one to index the centres, and the found row must match the
            // single-pair result bit for bit.
            sphere_sphere_contact(row.bodies.spheres.c.vec3(c.a - 1), 0.6, row.bodies.spheres.c.vec3(c.b - 1), 0.6, m);
            ASSERT_EQ(m.count, 1);
            EXPECT_EQ(std::memcmp(&m.normal, &c.normal, sizeof m.normal), 0);
            EXPECT_EQ(std::memcmp(&m.depths[0], &c.depth, sizeof c.depth), 0);
        }
    const std::vector<Contact> three = all(world, row.bodies, 3, w);
    ASSERT_EQ(one.size(), three.size());
    // Comparing raw Contact bytes means three threads must give the same rows in the same order as
    // one thread.
    EXPECT_EQ(std::memcmp(one.data(), three.data(), one.size() * sizeof(Contact)), 0);
}

TEST(Scene, BoundsHoldTheBodiesAndTheFirstBadBodyStopsTheFrame) {
    Row row(6);
    Work w;
    ASSERT_EQ(bound_bodies(row.bodies, w).kind, -1);
    for (int i = 0; i < 6; ++i)
        for (int k = 0; k < 3; ++k) {
            // Bounds must strictly enclose each sphere on every axis, not merely reach its
            // surface.
            EXPECT_LT(w.lo[3 * i + k], row.c[3 * i + k] - 0.6);
            EXPECT_GT(w.hi[3 * i + k], row.c[3 * i + k] + 0.6);
        }
    // There are two faults, a negative radius in row 4 and a NaN y in row 2's centre. The report
    // names row 2, field c and column 1 with negative false, so the lower row is reported.
    row.r[4] = -0.5;
    row.c[3 * 2 + 1] = NAN;
    const BadBody bad = bound_bodies(row.bodies, w);
    EXPECT_EQ(bad.kind, static_cast<int>(Kind::Sphere));
    EXPECT_EQ(bad.row, 2);
    EXPECT_STREQ(bad.field, "c");
    EXPECT_EQ(bad.column, 1);
    EXPECT_FALSE(bad.negative);
}

}  // namespace
}  // namespace zuli::scene
