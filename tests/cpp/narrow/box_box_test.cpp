/*
 * Exercises the box-versus-box narrow phase step by step. box_axes lists the candidate axes, and
 * box_sat finds the overlap axis, writing the normal, points and depths or returning 0 when
 * separated. box_clip builds contact points and depths against a reference face, best_face_axis
 * picks a face, and reduce_manifold cuts a candidate polygon to at most kMaxContacts points. Most
 * cases use cubes of half extent 1, some turned 45 degrees, and compare bit for bit so that
 * tie-breaks and signed zeros are fixed. Two randomized tests check output bounds on
 * near-degenerate input and match reduce_manifold against plain scans.
 */
#include "narrow/box_box.hpp"

#include <algorithm>
#include <random>
#include <vector>

#include "geometry/clip.hpp"
#include "narrow/testing.hpp"
#include "test_util.hpp"

namespace zuli {
namespace {

using testing::box_axes;
using testing::CandidateAxes;
using test::from_columns;
using test::identity;
using test::same_bits;
using test::SameVec;

// kS is both cos 45° and sin 45°, so the three matrices below are 45-degree rotations about x, y
// and z.
const double kS = sqrt(0.5);

// The explicit grouping ((a0 b0 + a1 b1) + a2 b2) fixes how each entry rounds, so composed
// rotations give the same bits every time.
Mat3 matmul(const Mat3& a, const Mat3& b) {
    Mat3 r{};
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) r.m[i][j] = (a.m[i][0] * b.m[0][j] + a.m[i][1] * b.m[1][j]) + a.m[i][2] * b.m[2][j];
    return r;
}
const Mat3 kRx45 = {{{1, 0, 0}, {0, kS, -kS}, {0, kS, kS}}};
const Mat3 kRy45 = {{{kS, 0, kS}, {0, 1, 0}, {-kS, 0, kS}}};
const Mat3 kRz45 = {{{kS, -kS, 0}, {kS, kS, 0}, {0, 0, 1}}};

// Half extents of 1 make each cube 2 wide, so two axis-aligned cubes with centres 2 apart along z
// just touch.
OrientedBox cube(Vec3 c, const Mat3& R = identity()) { return {c, R, {1, 1, 1}}; }

// A separated pair is expected to come back with count 0 and normal (0, 0, 0).
Manifold run(const OrientedBox& a, const OrientedBox& b) {
    Manifold m;
    box_box_contact(a, b, m);
    return m;
}

// All points share one depth. The ASSERT on the count keeps the loop from reading past the valid
// points.
void expect_points(const Manifold& m, std::initializer_list<Vec3> points, double depth) {
    ASSERT_EQ(m.count, static_cast<int>(points.size()));
    int i = 0;
    for (Vec3 p : points) {
        EXPECT_TRUE(SameVec(m.points[i], p)) << "point " << i;
        EXPECT_TRUE(same_bits(m.depths[i], depth)) << "depth " << i << " = " << m.depths[i];
        ++i;
    }
}

TEST(BoxAxes, ParallelEdgePairsAreSkipped) {
    // With identical frames, A_i x B_i is zero for each i, so 3 of the 9 edge axes drop out: 6
    // face axes plus 6 edge axes gives 12.
    EXPECT_EQ(box_axes(identity(), identity()).count(), 12);
    const CandidateAxes turned = box_axes(kRx45, identity());
    EXPECT_EQ(turned.count(), 14);  // only A0 x B0 is parallel
    EXPECT_FALSE(turned.listed(8));  // lane 0 of group 2
    // Turning about all three axes leaves no edge pair parallel, so all 6 face axes and 9 edge
    // axes are listed.
    const CandidateAxes all = box_axes(identity(), matmul(kRz45, matmul(kRy45, kRx45)));
    EXPECT_EQ(all.count(), 15);
    // Edge axes are unit length; face axes are passed through as given.
    for (int lane = 8; lane < CandidateAxes::kLanes; ++lane) {
        // Lanes from 8 upward hold edge axes; the loop skips every fourth lane (lane % 4 == 3).
        if (lane % 4 != 3) {
            EXPECT_NEAR(length_squared(all.axis(lane)), 1.0, 1e-15);
        }
    }
    EXPECT_TRUE(SameVec(all.axis(0), {1, 0, 0}));
}

TEST(BoxSat, FaceContactAndTieToEarlierAxis) {
    // B2, A0xB1 and A1xB0 have the same overlap as A2; A2 comes first.
    const Manifold m = run(cube({0, 0, 0}), cube({0, 0, 1.5}));
    EXPECT_TRUE(SameVec(m.normal, {0, 0, 1}));
    // The overlap along z is 2 - 1.5 = 0.5, and all four points share it.
    expect_points(m, {{1, 1, 1}, {-1, 1, 1}, {-1, -1, 1}, {1, -1, 1}}, 0.5);
}

TEST(BoxSat, NormalPointsFromAToBWithNegativeZeros) {
    const Manifold m = run(cube({0, 0, 1.5}), cube({0, 0, 0}));
    // Swapping the boxes negates the +z normal, and negating 0 gives the -0.0 components.
    EXPECT_TRUE(SameVec(m.normal, {-0.0, -0.0, -1}));
    expect_points(m, {{1, 1, 0.5}, {-1, 1, 0.5}, {-1, -1, 0.5}, {1, -1, 0.5}}, 0.5);
}

TEST(BoxSat, TouchingIsNotSeparated) {
    const Manifold m = run(cube({0, 0, 0}), cube({0, 0, 2}));
    EXPECT_TRUE(SameVec(m.normal, {0, 0, 1}));
    // Overlap exactly 0 still counts as contact, with depth 0.0; the next test shows that a gap of
    // 1e-7 is separation.
    expect_points(m, {{1, 1, 1}, {-1, 1, 1}, {-1, -1, 1}, {1, -1, 1}}, 0.0);
}

TEST(BoxSat, SeparatedWritesNothing) {
    // Sentinel values show that box_sat leaves every output untouched when it returns 0.
    Vec3 normal = {7, 7, 7};
    Vec3 pts[kMaxContacts] = {};
    double dep[kMaxContacts] = {5, 5, 5, 5};
    EXPECT_EQ(box_sat(cube({0, 0, 0}), cube({0, 0, 2.0000001}), normal, pts, dep), 0);
    EXPECT_TRUE(SameVec(normal, {7, 7, 7}));
    EXPECT_EQ(dep[0], 5);
    EXPECT_TRUE(SameVec(run(cube({0, 0, 0}), cube({0, 0, 3})).normal, {0, 0, 0}));
}

TEST(BoxSat, CoincidentCentresUseFirstAxisUnnegated) {
    const Manifold m = run(cube({0, 0, 0}), cube({0, 0, 0}));
    // Every face axis ties with overlap 2 and the first one, A's x axis, wins. With no centre
    // offset to orient it, the normal is not flipped.
    EXPECT_TRUE(SameVec(m.normal, {1, 0, 0}));
    expect_points(m, {{1, 1, 1}, {1, -1, 1}, {1, -1, -1}, {1, 1, -1}}, 2.0);
}

TEST(BoxSat, SeparatedAlongEdgeAxisOnly) {
    // Every face axis overlaps here. For example, along world z, B reaches |-kS| + 0.5 + 0.5 ≈
    // 1.707, plus A's 1, which exceeds the offset 2.5. An edge cross product is therefore what
    // must report the separation.
    const Manifold m = run(cube({0, 0, 0}), cube({0, 1.5, 2.5}, matmul(kRy45, kRx45)));
    EXPECT_EQ(m.count, 0);
}

TEST(BoxClip, IncidentBoxAsReferenceWhenBetterAligned) {
    // A (turned 45 deg about x) is less aligned with z than B: B is the
    // reference, two clipped vertices lie below its face and are dropped.
    const Manifold m = run(cube({0, 0, 0}, kRx45), cube({0, 0, 2}));
    EXPECT_TRUE(SameVec(m.normal, {0, 0, 1}));
    ASSERT_EQ(m.count, 2);
    EXPECT_NEAR(m.points[0].x, 1, 1e-15);
    EXPECT_NEAR(m.points[1].x, -1, 1e-15);
    for (int i = 0; i < 2; ++i) {
        EXPECT_NEAR(m.points[i].y, 0, 1e-15);
        EXPECT_EQ(m.points[i].z, 1.0);
        // Turned about x, A's edge rises to sqrt(2) above its centre, and B's bottom face is at z
        // = 1, so the depth is sqrt(2) - 1 = 2 * kS - 1.
        EXPECT_NEAR(m.depths[i], 2 * kS - 1, 1e-15);
    }
}

TEST(BoxClip, FallbackToMidpointOfCentres) {
    const Mat3 R = matmul(kRz45, matmul(kRy45, kRx45));
    const Manifold m = run(cube({0, 0, 0}), cube({0, 1.5, 2}, R));
    ASSERT_EQ(m.count, 1);
    // No clipped vertex survives here, so a single point is placed midway between the centres: (0,
    // 1.5, 2) / 2 = (0, 0.75, 1).
    EXPECT_TRUE(SameVec(m.points[0], {0, 0.75, 1}));
    EXPECT_NEAR(m.depths[0], 0.169102, 1e-6);
    EXPECT_TRUE(same_bits(m.normal.x, -0.0));
    EXPECT_NEAR(m.normal.y, 0.816497, 1e-6);
    EXPECT_NEAR(m.normal.z, 0.577350, 1e-6);
}

// The depth filter keeps vertices up to 1e-06 in front of the reference plane.
TEST(BoxClip, DepthSlop) {
    Vec3 pts[kMaxContacts];
    double dep[kMaxContacts];
    // B's face sits 5e-7 above A's face, inside the slop. The four points land on z = 1 with depth
    // +0.0 rather than the negative gap.
    ASSERT_EQ(box_clip(cube({0, 0, 0}), cube({0, 0, 2 + 5e-7}), {0, 0, 1}, pts, dep, 0.25), 4);
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(pts[i].z, 1.0);
        EXPECT_TRUE(same_bits(dep[i], 0.0));
    }
    // A gap of 2e-6 exceeds the slop, so no vertex survives and box_clip falls back to one point
    // at the midpoint of the centres. That point takes its depth from the last argument, 0.25.
    ASSERT_EQ(box_clip(cube({0, 0, 0}), cube({0, 0, 2 + 2e-6}), {0, 0, 1}, pts, dep, 0.25), 1);
    EXPECT_TRUE(SameVec(pts[0], {0, 0, (2 + 2e-6) * 0.5}));
    EXPECT_EQ(dep[0], 0.25);
}

TEST(BestFaceAxis, TiesKeepLowerIndexAndZeroCountsAsPositive) {
    // The axis with the largest |d · axis| wins, and ties keep the lower index. The sign is +1 for
    // a projection of 0, including -0.0.
    FaceAxis f = best_face_axis(identity(), {1, 1, 0});
    EXPECT_EQ(f.index, 0);
    EXPECT_EQ(f.sign, 1.0);
    f = best_face_axis(identity(), {0, -2, 2});
    EXPECT_EQ(f.index, 1);
    EXPECT_EQ(f.sign, -1.0);
    f = best_face_axis(identity(), {0, 0, 0});
    EXPECT_EQ(f.index, 0);
    EXPECT_EQ(f.sign, 1.0);
    f = best_face_axis(identity(), {-0.0, 0, 0});
    EXPECT_EQ(f.sign, 1.0);
}

TEST(BoxBox, NearlyCoplanarInputsStayWithinBounds) {
    // Flattened, nearly coplanar boxes drive the clip polygon's vertices to
    // within rounding distance of the side planes. Under AddressSanitizer any
    // overrun of the fixed scratch would abort here.
    std::mt19937_64 rng(12345);
    std::uniform_real_distribution<double> tiny(-1e-15, 1e-15), unit(-1, 1);
    for (int trial = 0; trial < 20000; ++trial) {
        Mat3 Rb = identity();
        for (auto& row : Rb.m)
            for (double& x : row) x += tiny(rng);
        const double flat = trial % 3 == 0 ? 0.0 : tiny(rng);
        const OrientedBox a = {{0, 0, 0}, identity(), {1, 1, 1}};
        // B is flattened to about 1e-15 in x and sits against A's +x face. In every third trial
        // flat is 0, so B's centre is exactly at z = 1.
        const OrientedBox b = {{1 + tiny(rng), unit(rng) * 1e-12, 1 + flat}, Rb, {tiny(rng) + 1e-300, 1, 1}};
        const Manifold m = run(a, b);
        ASSERT_GE(m.count, 0);
        ASSERT_LE(m.count, kMaxContacts);
    }
}

TEST(ReduceManifold, KeepsUpToFourInOrder) {
    const Vec3 c[3] = {{3, 0, 0}, {1, 2, 3}, {-1, 0, 0}};
    const double d[3] = {0.3, 0.2, 0.1};
    Vec3 pts[kMaxContacts];
    double dep[kMaxContacts];
    // Three candidates are within kMaxContacts, so they and their depths are copied unchanged and
    // in order.
    ASSERT_EQ(reduce_manifold(c, d, 3, pts, dep), 3);
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(SameVec(pts[i], c[i]));
        EXPECT_EQ(dep[i], d[i]);
    }
}

TEST(ReduceManifold, PicksAsPlainScansDo) {
    // Five to kMaxPoly candidates on a coarse grid (so that distances tie
    // often), some repeated and some NaN, against the four scans written
    // out as plain loops that replace their best on a strictly greater value.
    std::mt19937_64 rng(11);
    std::uniform_int_distribution<int> cell(-2, 2), coin(0, 9);
    // scan returns the first index holding the greatest value, because only a strictly greater
    // value replaces the best. NaN never compares greater, so it is never picked. With start -1.0,
    // j = 0 wins first for any non-NaN distance.
    const auto scan = [](int k, auto value, double start) {
        int at = 0;
        double best = start;
        for (int j = 0; j < k; ++j)
            if (value(j) > best) {
                best = value(j);
                at = j;
            }
        return at;
    };
    for (int k = kMaxContacts + 1; k <= kMaxPoly; ++k) {
        for (int trial = 0; trial < 300; ++trial) {
            std::vector<Vec3> c(static_cast<size_t>(k));
            std::vector<double> d(static_cast<size_t>(k));
            for (int j = 0; j < k; ++j) {
                c[j] = {0.5 * cell(rng), 0.5 * cell(rng), 0.25 * cell(rng)};
                if (j > 0 && coin(rng) == 0) c[j] = c[j - 1];
                if (coin(rng) == 0) c[j].y = NAN;
                // Distinct depths tag each candidate, so the copied depth shows which one was
                // picked.
                d[j] = 0.01 * j;
            }
            const auto d2 = [&](int i, int j) { return length_squared(sub(c[i], c[j])); };
            // The reference picks are: i0 has the largest x, i1 is farthest from i0, i2 has the
            // largest summed distance to i0 and i1, and i3 is farthest from i2. Repeated picks are
            // dropped below, so fewer than four may be expected.
            const int i0 = scan(k, [&](int j) { return c[j].x; }, c[0].x);
            const int i1 = scan(k, [&](int j) { return d2(j, i0); }, -1.0);
            const int i2 = scan(k, [&](int j) { return sqrt(d2(j, i0)) + sqrt(d2(j, i1)); }, -1.0);
            const int i3 = scan(k, [&](int j) { return sqrt(d2(j, i2)); }, -1.0);
            std::vector<int> want;
            for (int pick : {i0, i1, i2, i3})
                if (std::find(want.begin(), want.end(), pick) == want.end()) want.push_back(pick);

            Vec3 pts[kMaxContacts];
            double dep[kMaxContacts];
            ASSERT_EQ(reduce_manifold(c.data(), d.data(), k, pts, dep), static_cast<int>(want.size())) << "k=" << k;
            for (size_t i = 0; i < want.size(); ++i) {
                ASSERT_TRUE(SameVec(pts[i], c[want[i]])) << "k=" << k << " pick " << i;
                ASSERT_TRUE(same_bits(dep[i], d[want[i]])) << "k=" << k << " pick " << i;
            }
        }
    }
}

struct ReduceCase {
    std::vector<Vec3> cand;
    std::vector<int> picks;
};

class ReduceManifold : public ::testing::TestWithParam<ReduceCase> {};

TEST_P(ReduceManifold, Picks) {
    const ReduceCase& c = GetParam();
    std::vector<double> depths;
    // Depths 0.1, 0.2, and so on identify each candidate by its index.
    for (size_t i = 0; i < c.cand.size(); ++i) depths.push_back(0.1 * static_cast<double>(i + 1));
    Vec3 pts[kMaxContacts];
    double dep[kMaxContacts];
    const int m = reduce_manifold(c.cand.data(), depths.data(), static_cast<int>(c.cand.size()), pts, dep);
    ASSERT_EQ(m, static_cast<int>(c.picks.size()));
    for (int i = 0; i < m; ++i) {
        EXPECT_TRUE(SameVec(pts[i], c.cand[c.picks[i]])) << i;
        EXPECT_EQ(dep[i], depths[c.picks[i]]) << i;
    }
}

// Hexagon trace: i0 is 0 (x = 1) and i1 is 3 (distance 2). Points 1, 2, 4 and 5 each sum to about
// 1.118 + 1.803 = 2.92, so i2 is 1. Point 4 lies sqrt(5) from point 1, farther than any other, so
// it is i3.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReduceManifold,
    ::testing::Values(
        // hexagon: i2 ties among 1, 2, 4, 5 and takes the first
        ReduceCase{{{1, 0, 0}, {0.5, 1, 0}, {-0.5, 1, 0}, {-1, 0, 0}, {-0.5, -1, 0}, {0.5, -1, 0}},
                   {0, 3, 1, 4}},
        ReduceCase{{{3, 0, 0}, {2, 0, 0}, {1, 0, 0}, {0, 0, 0}, {-1, 0, 0}}, {0, 4}},  // collinear
        ReduceCase{{{1, 1, 1}, {1, 1, 1}, {1, 1, 1}, {1, 1, 1}, {1, 1, 1}}, {0}},       // coincident
        ReduceCase{{{1, 1, 0}, {-1, 1, 0}, {-1, -1, 0}, {1, -1, 0}, {0, 0, 0}}, {0, 2, 1, 3}}));

}  // namespace
}  // namespace zuli
