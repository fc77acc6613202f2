/*
 * Table-driven checks of sphere_sphere_contact and sphere_box_contact; points and depths are
 * compared only when one contact is expected. The sphere cases fix the normal direction from a to
 * b and that touching spheres report no contact. They also fix the (0, 1, 0) normal used when the
 * centres are at most 1e-9 apart, and the handling of NaN input. The box cases place the box at
 * the origin and cover faces, an edge, centres inside the box, a turned frame and zero extents.
 * There the normal points from the sphere towards the box and the point lies on the box.
 */
#include "narrow/sphere_box.hpp"
#include "narrow/sphere_sphere.hpp"

#include "test_util.hpp"

namespace zuli {
namespace {

using test::identity;
using test::same_bits;
using test::SameVec;

struct SphereCase {
    Vec3 ca;
    double ra;
    Vec3 cb;
    double rb;
    int count;
    Vec3 normal, point;
    double depth;
};

class SphereSphere : public ::testing::TestWithParam<SphereCase> {};

TEST_P(SphereSphere, Contact) {
    const SphereCase& c = GetParam();
    Manifold m;
    sphere_sphere_contact(c.ca, c.ra, c.cb, c.rb, m);
    ASSERT_EQ(m.count, c.count);
    EXPECT_TRUE(SameVec(m.normal, c.normal));
    if (c.count == 1) {
        EXPECT_TRUE(SameVec(m.points[0], c.point));
        EXPECT_TRUE(same_bits(m.depths[0], c.depth)) << m.depths[0];
    }
}

// Each expected point is ca + normal * (ra - depth / 2). For example, (1, 2, 3) + (0, 1, 0) * (1 -
// 0.75) gives (1, 2.25, 3).
INSTANTIATE_TEST_SUITE_P(
    Cases, SphereSphere,
    ::testing::Values(SphereCase{{0, 0, 0}, 1, {1.5, 0, 0}, 1, 1, {1, 0, 0}, {0.75, 0, 0}, 0.5},
                      SphereCase{{0, 0, 0}, 1, {2, 0, 0}, 1, 0, {0, 0, 0}, {}, 0},  // touching
                      SphereCase{{1, 2, 3}, 1, {1, 2, 3}, 0.5, 1, {0, 1, 0}, {1, 2.25, 3}, 1.5},
                      SphereCase{{0, 0, 0}, 0, {0, 0, 0}, 0, 0, {0, 0, 0}, {}, 0},
                      // distance 1e-150 (from hypot) is below 1e-9: fallback normal
                      SphereCase{{0, 0, 0}, 1e-150, {1e-150, 0, 0}, 1e-150, 1, {0, 1, 0},
                                 {0, 5e-151, 0}, 1e-150},
                      SphereCase{{0, 0, 0}, 1e199, {1e200, 0, 0}, 1e199, 0, {0, 0, 0}, {}, 0}));

TEST(SphereSphere, FallbackNormalUpToAndIncluding1e9) {
    for (double dx : {1e-10, 1e-9}) {
        Manifold m;
        sphere_sphere_contact({0, 0, 0}, 1, {dx, 0, 0}, 1, m);
        EXPECT_TRUE(SameVec(m.normal, {0, 1, 0})) << dx;
    }
    Manifold m;
    sphere_sphere_contact({0, 0, 0}, 1, {1.5e-9, 0, 0}, 1, m);
    // At 1.5e-9 apart the centres are past the 1e-9 bound, so the real direction +x is used.
    EXPECT_TRUE(SameVec(m.normal, {1, 0, 0}));
}

TEST(SphereSphere, NanIsNotSeparation) {
    Manifold m;
    // A NaN distance fails the separation comparison, so a contact is reported with NaN depth.
    sphere_sphere_contact({NAN, 0, 0}, 1, {1, 0, 0}, 1, m);
    EXPECT_EQ(m.count, 1);
    EXPECT_TRUE(SameVec(m.normal, {0, 1, 0}));
    EXPECT_TRUE(isnan(m.depths[0]));
}

struct BoxCase {
    Vec3 cs;
    double rs;
    Vec3 h;
    Mat3 R;
    int count;
    Vec3 normal, point;
    double depth;
};

class SphereBox : public ::testing::TestWithParam<BoxCase> {};

TEST_P(SphereBox, Contact) {
    const BoxCase& c = GetParam();
    Manifold m;
    sphere_box_contact(c.cs, c.rs, {{0, 0, 0}, c.R, c.h}, m);
    ASSERT_EQ(m.count, c.count);
    EXPECT_TRUE(SameVec(m.normal, c.normal));
    if (c.count == 1) {
        EXPECT_TRUE(SameVec(m.points[0], c.point));
        EXPECT_TRUE(same_bits(m.depths[0], c.depth)) << m.depths[0];
    }
}

const Vec3 kUnit = {1, 1, 1};
const Mat3 kTurned = {{{0, -1, 0}, {1, 0, 0}, {0, 0, 1}}};

// Outside the box, depth is rs minus the distance to the nearest box point. For (2, 2, 0) the
// nearest point is (1, 1, 0), sqrt(2) away, giving 1.5 - 1.41421... ≈ 0.0858. Inside the box,
// depth is rs plus the distance to the nearest face, so half extents {2, 1, 1} pick y with 0.25 +
// 1 = 1.25. Unlike two spheres, a sphere touching the box counts as a contact with depth 0.
INSTANTIATE_TEST_SUITE_P(
    Cases, SphereBox,
    ::testing::Values(
        BoxCase{{2, 0, 0}, 1.5, kUnit, identity(), 1, {-1, -0.0, -0.0}, {1, 0, 0}, 0.5},
        BoxCase{{3, 0, 0}, 1, kUnit, identity(), 0, {0, 0, 0}, {}, 0},
        BoxCase{{2, 0, 0}, 1, kUnit, identity(), 1, {-1, -0.0, -0.0}, {1, 0, 0}, 0.0},
        BoxCase{{2, 2, 0}, 1.5, kUnit, identity(), 1,
                {-0.7071067811865475, -0.7071067811865475, -0.0}, {1, 1, 0}, 0.08578643762690485},
        BoxCase{{0.5, 0.2, 0}, 0.25, kUnit, identity(), 1, {-1, -0.0, -0.0}, {0.5, 0.2, 0}, 0.75},
        BoxCase{{-0.5, 0, 0}, 0.25, kUnit, identity(), 1, {1, -0.0, -0.0}, {-0.5, 0, 0}, 0.75},
        BoxCase{{0, 0, 0}, 0.25, kUnit, identity(), 1, {-1, -0.0, -0.0}, {0, 0, 0}, 1.25},
        BoxCase{{0, 0, 0}, 0.25, {2, 1, 1}, identity(), 1, {-0.0, -1, -0.0}, {0, 0, 0}, 1.25},
        BoxCase{{1 + 5e-10, 0, 0}, 0.25, kUnit, identity(), 1, {-1, -0.0, -0.0}, {1, 0, 0},
                0.24999999949999996},
        BoxCase{{0, 2.5, 0}, 1, {2, 1, 1}, kTurned, 1, {-0.0, -1, -0.0}, {0, 2, 0}, 0.5},
        BoxCase{{0, 0, 0}, 0.5, {0, 0, 0}, identity(), 1, {-1, -0.0, -0.0}, {0, 0, 0}, 0.5}));

}  // namespace
}  // namespace zuli
