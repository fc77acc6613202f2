/*
 * Checks norm3 and two closest-point queries against hand-worked answers, compared exactly. norm3
 * must match a plain square root on moderate inputs and stay exact where squaring a component
 * would underflow or overflow. closest_pt_triangle is probed with one point in each region around
 * the right triangle A, B, C in the z = 0 plane. closest_pts_segment_segment is probed with
 * degenerate, crossing, parallel and clamped pairs, and both returned points are checked.
 */
#include "geometry/distance.hpp"

#include <math.h>

#include "test_util.hpp"

namespace zuli {
namespace {

using test::SameVec;

TEST(Norm3, SafeRangeUsesSquareRoot) {
    EXPECT_EQ(norm3(3, 4, 12), 13.0);
    EXPECT_EQ(norm3(0, 0, 0), 0.0);
}

TEST(Norm3, TinyAndHugeUseHypot) {
    EXPECT_EQ(norm3(1e-150, 0, 0), 1e-150);  // square underflows below 1e-280
    EXPECT_EQ(norm3(0, 1e200, 0), 1e200);    // square overflows
    EXPECT_EQ(norm3(0, 0, -3e-160), 3e-160);
    EXPECT_TRUE(isnan(norm3(NAN, 0, 0)));
    // An infinite component gives infinity even beside a NaN, as C hypot defines; with no infinite
    // component, a NaN gives NaN.
    EXPECT_EQ(norm3(INFINITY, NAN, 0), INFINITY);  // hypot: infinity wins over NaN
}

// The triangle lies in z = 0, so a face-region point maps to itself with z set to 0. For example,
// {0.25, 0.25, -7} maps to {0.25, 0.25, 0}.
const Vec3 A = {0, 0, 0}, B = {1, 0, 0}, C = {0, 1, 0};

struct RegionCase {
    Vec3 p, want;
};

class ClosestPtTriangle : public ::testing::TestWithParam<RegionCase> {};

TEST_P(ClosestPtTriangle, Region) {
    EXPECT_TRUE(SameVec(closest_pt_triangle(GetParam().p, A, B, C), GetParam().want));
}

// Edge cases clamp onto the edge. For bc, p = {1, 1, 5} gives p - b = (0, 1, 5), and the dot
// product with bc = (-1, 1, 0) is 1. Divided by |bc|^2 = 2 this is t = 0.5, the midpoint {0.5,
// 0.5, 0}.
INSTANTIATE_TEST_SUITE_P(Regions, ClosestPtTriangle,
                         ::testing::Values(RegionCase{{-1, -1, 3}, A},                  // vertex a
                                           RegionCase{{2, -0.5, 1}, B},                 // vertex b
                                           RegionCase{{0.5, -1, -2}, {0.5, 0, 0}},      // edge ab
                                           RegionCase{{-0.5, 2, 0}, C},                 // vertex c
                                           RegionCase{{-1, 0.25, 1}, {0, 0.25, 0}},     // edge ac
                                           RegionCase{{1, 1, 5}, {0.5, 0.5, 0}},        // edge bc
                                           RegionCase{{0.25, 0.25, -7}, {0.25, 0.25, 0}}));  // face

struct SegCase {
    Vec3 p1, q1, p2, q2, want1, want2;
};

class SegmentSegment : public ::testing::TestWithParam<SegCase> {};

TEST_P(SegmentSegment, ClosestPoints) {
    const SegCase& c = GetParam();
    const SegmentPoints r = closest_pts_segment_segment(c.p1, c.q1, c.p2, c.q2);
    EXPECT_TRUE(SameVec(r.on_first, c.want1));
    EXPECT_TRUE(SameVec(r.on_second, c.want2));
}

// In the clamped cases, one parameter is clamped and the other point is then projected from it. In
// the last case the second segment's nearest parameter lies past q2, so it clamps to t = 1 at (2,
// 1, 0). Projecting that onto the first segment gives s = 2, which clamps to 1, so the first point
// is (1, 0, 0).
INSTANTIATE_TEST_SUITE_P(
    Cases, SegmentSegment,
    ::testing::Values(
        SegCase{{0, 0, 0}, {0, 0, 0}, {1, 1, 1}, {1, 1, 1}, {0, 0, 0}, {1, 1, 1}},      // two points
        SegCase{{0.5, 1, 0}, {0.5, 1, 0}, {0, 0, 0}, {1, 0, 0}, {0.5, 1, 0}, {0.5, 0, 0}},  // first a point
        SegCase{{0, 0, 0}, {1, 0, 0}, {2, 1, 0}, {2, 1, 0}, {1, 0, 0}, {2, 1, 0}},      // second a point, clamped
        SegCase{{-1, 0, 1}, {1, 0, 1}, {0, -1, 0}, {0, 1, 0}, {0, 0, 1}, {0, 0, 0}},    // crossing
        SegCase{{0, 0, 1}, {1, 0, 1}, {0, 0, 0}, {1, 0, 0}, {0, 0, 1}, {0, 0, 0}},      // parallel: s = 0
        SegCase{{0, 0, 0}, {1, 0, 0}, {-3, 1, 0}, {-2, 5, 0}, {0, 0, 0}, {-3, 1, 0}},   // t < 0 clamp
        SegCase{{0, 0, 0}, {1, 0, 0}, {3, 5, 0}, {2, 1, 0}, {1, 0, 0}, {2, 1, 0}})); 
}  // namespace
}  // namespace zuli
