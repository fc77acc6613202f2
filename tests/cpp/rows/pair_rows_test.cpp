/*
 * Checks that the batch contact routines, which read body pairs through strided index arrays and
 * write each pair into fixed-width output rows, give bit-for-bit the result of the single-pair
 * narrow-phase calls. Out owns the output columns, pre-filled with stale values, and the
 * ContactRows view over them. expect_row compares one stored row with a reference Manifold and
 * requires zeros in every slot past its count. Boxes builds box columns with byte strides. The
 * other tests cover the scan for bad pairs, leaving slots past the count untouched in the
 * single-pair routines, one sphere broadcast against many, and rows whose indices fall outside
 * their side.
 */
#include "rows/pair_rows.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "narrow/box_box.hpp"
#include "narrow/sphere_box.hpp"
#include "narrow/sphere_sphere.hpp"
#include "test_util.hpp"

namespace zuli {
namespace {

using test::same_bits;
using test::SameVec;

// Stale data every row must overwrite.
constexpr double kStale = 12345.0;

struct Out {
    // count starts at 99 and the float columns at kStale, so any row a routine skips fails
    // expect_row. rows is declared after the four vectors, so it is built from their data only
    // once they are sized, and none of them may be resized afterwards.
    explicit Out(int P, int slots)
        : count(P, 99), normal(3 * P, kStale), points(3 * slots * P, kStale), depths(slots * P, kStale),
          rows{bytes(count), bytes(normal), bytes(points), bytes(depths), slots} {}
    template <class T>
    static char* bytes(std::vector<T>& v) {
        return reinterpret_cast<char*>(v.data());
    }
    std::vector<std::uint8_t> count;
    std::vector<double> normal, points, depths;
    ContactRows rows;
    Vec3 normal_of(int p) const { return {normal[3 * p], normal[3 * p + 1], normal[3 * p + 2]}; }
    // A pair's points fill slots consecutive Vec3s, so slot i of pair p starts at double 3 *
    // (slots * p + i); with slots = 4, pair 2 slot 1 starts at 27.
    Vec3 point(int p, int i) const {
        const double* v = &points[3 * (rows.slots * p + i)];
        return {v[0], v[1], v[2]};
    }
};

// A row must hold the reference count, the reference normal only when that count is nonzero, and
// live points and depths, with every slot from count up to slots zeroed. ASSERT_EQ on the count
// ends the check before want's arrays are read against a wrong count.
void expect_row(const Out& out, int p, const Manifold& want) {
    ASSERT_EQ(out.count[p], want.count) << "row " << p;
    EXPECT_TRUE(SameVec(out.normal_of(p), want.count ? want.normal : Vec3{0, 0, 0})) << "row " << p;
    for (int i = 0; i < out.rows.slots; ++i) {
        const bool live = i < want.count;
        EXPECT_TRUE(SameVec(out.point(p, i), live ? want.points[i] : Vec3{0, 0, 0})) << "row " << p << " slot " << i;
        EXPECT_TRUE(same_bits(out.depths[out.rows.slots * p + i], live ? want.depths[i] : 0.0));
    }
}

// Boxes laid out as (K, 3), (K, 3, 3), (K, 3) rows; a few overlap, some do not.
struct Boxes {
    std::vector<double> c, R, h;
    // Box k is turned by 0.3 k + shift about z and sits at z = 0.9 (k % 3). For k = 4 with shift 0
    // that is angle 1.2, centre (1.6, 0, 0.9) and half extents (0.5, 0.44, 0.3).
    explicit Boxes(int K, double shift) {
        for (int k = 0; k < K; ++k) {
            const double a = 0.3 * k + shift, ca = std::cos(a), sa = std::sin(a);
            const double rot[9] = {ca, -sa, 0, sa, ca, 0, 0, 0, 1};
            c.insert(c.end(), {0.4 * k, 0.1 * shift, 0.9 * (k % 3)});
            R.insert(R.end(), rot, rot + 9);
            h.insert(h.end(), {0.5, 0.4 + 0.01 * k, 0.3});
        }
    }
    // The byte strides match the vectors: 24 per centre or half-extent row and 8 per double, then
    // 72 per rotation and 24 per matrix row.
    BoxRows rows() const {
        return {{reinterpret_cast<const char*>(c.data()), {24, 8, 0}},
                {reinterpret_cast<const char*>(R.data()), {72, 24, 8}},
                {reinterpret_cast<const char*>(h.data()), {24, 8, 0}}};
    }
};

TEST(Batch, BoxRowsMatchSinglePairsThroughIndexArrays) {
    const Boxes a(6, 0.0), b(5, 0.2);
    // Seven (a, b) pairs that reuse and reorder boxes, read as int32 with an 8-byte stride per
    // pair; the last two fields give the six a boxes and five b boxes.
    const std::vector<std::int32_t> pairs = {0, 0, 1, 1, 2, 4, 5, 3, 3, 0, 4, 2, 0, 4};
    const PairRows pr{reinterpret_cast<const char*>(pairs.data()), 8, 4, 4, 1, 1, 6, 5};
    const int P = static_cast<int>(pairs.size() / 2);
    Out out(P, kMaxContacts);
    // -1 means no pair in [0, P) indexed outside its side.
    EXPECT_EQ(box_box_rows(a.rows(), b.rows(), pr, out.rows, 0, P), -1);
    int touching = 0;
    for (int p = 0; p < P; ++p) {
        Manifold want;
        box_box_contact(a.rows().box(pairs[2 * p]), b.rows().box(pairs[2 * p + 1]), want);
        touching += want.count > 0;
        expect_row(out, p, want);
    }
    // Requiring both touching and separated pairs means the test covers full rows as well as rows
    // that must be cleared.
    EXPECT_GT(touching, 0);
    EXPECT_LT(touching, P);
}

// The rows store every slot of a zeroed Manifold as it stands, so the
// routines must write nothing past the count, and leave a separated pair's
// normal zero: checked from a Manifold filled with a marker.
TEST(Batch, RoutinesWriteNoSlotPastTheCount) {
    Manifold marked;
    // A slot that still matches this byte pattern after a call was not written.
    std::memset(&marked, 0x5a, sizeof marked);
    const auto expect_untouched = [&](const Manifold& m, const char* what, int i) {
        for (int s = m.count; s < kMaxContacts; ++s) {
            EXPECT_TRUE(SameVec(m.points[s], marked.points[s])) << what << " " << i << " slot " << s;
            EXPECT_TRUE(same_bits(m.depths[s], marked.depths[s])) << what << " " << i << " slot " << s;
        }
        if (m.count == 0) {
            EXPECT_TRUE(SameVec(m.normal, Vec3{0, 0, 0})) << what << " " << i;
        }
    };
    const Boxes a(9, 0.0), b(9, 0.7);
    int counts[kMaxContacts + 1] = {};
    // Every pairing of the nine a boxes with the nine b boxes: i / 9 picks a and i % 9 picks b.
    for (int i = 0; i < 81; ++i) {
        OrientedBox p = a.rows().box(i / 9), q = b.rows().box(i % 9);
        // A NaN centre in the last pairing adds failing input, which must still leave the later
        // slots untouched.
        if (i == 80) q.c.x = NAN;
        Manifold m = marked;
        box_box_contact(p, q, m);
        // The histogram lets the test require at least one separated manifold and at least one
        // full one.
        ++counts[m.count];
        expect_untouched(m, "box_box", i);
        m = marked;
        // Each routine reuses the same pair, with box centres standing in as sphere centres, and
        // starts again from the marker.
        sphere_box_contact(p.c, 0.35, q, m);
        expect_untouched(m, "sphere_box", i);
        m = marked;
        sphere_sphere_contact(p.c, 0.35, q.c, 0.3, m);
        expect_untouched(m, "sphere_sphere", i);
    }
    EXPECT_GT(counts[0], 0);
    EXPECT_GT(counts[kMaxContacts], 0);
}

TEST(Batch, OneSphereAgainstManyWithSharedRadius) {
    const std::vector<double> one = {0.0, 0.0, 0.0};
    std::vector<double> many;
    for (int k = 0; k < 6; ++k) many.insert(many.end(), {0.5 * k, 0.0, 0.0});
    const double r = 0.6;
    // Row stride 0 on the single centre and on both radius columns makes every row read the same
    // centre and the one shared r.
    const SphereRows a{{reinterpret_cast<const char*>(one.data()), {0, 8, 0}}, {reinterpret_cast<const char*>(&r), {0}}};
    const SphereRows b{{reinterpret_cast<const char*>(many.data()), {24, 8, 0}}, {reinterpret_cast<const char*>(&r), {0}}};
    PairRows pr;
    pr.step_a = 0;
    Out out(6, 1);
    EXPECT_EQ(sphere_sphere_rows(a, b, pr, out.rows, 0, 6), -1);
    for (int p = 0; p < 6; ++p) {
        Manifold want;
        // Row p pairs the origin with many[p], so centre distances run 0, 0.5, ..., 2.5 against a
        // radius sum of 1.2; p = 0 covers coincident centres.
        sphere_sphere_contact({0, 0, 0}, r, {0.5 * p, 0, 0}, r, want);
        expect_row(out, p, want);
    }
    EXPECT_EQ(out.count[5], 0);  // 2.5 apart: separated, and the stale row was cleared
}

TEST(Batch, FirstBadPairReportsRowSideAndIndex) {
    // Four int64 pairs at 16 bytes each, with 3 rows on side a and 2 on side b. Row 2 holds b = -1
    // and row 3 holds a = 5.
    const std::vector<std::int64_t> pairs = {0, 1, 2, 0, 1, -1, 5, 0};
    PairRows pr{reinterpret_cast<const char*>(pairs.data()), 16, 8, 8, 1, 1, 3, 2};
    // The scan of four rows stops at row 2, reporting side 1 (b) and the index -1 it found there.
    const BadPair bad = first_bad_pair(pr, 4);
    EXPECT_EQ(bad.row, 2);
    EXPECT_EQ(bad.side, 1);
    EXPECT_EQ(bad.index, -1);
    // Only rows 0 and 1 are scanned, and both are in range.
    EXPECT_EQ(first_bad_pair(pr, 2).row, -1);
    // Widening side a leaves the answer at row 2, whose fault is on side b.
    pr.rows_a = 5;
    EXPECT_EQ(first_bad_pair(pr, 4).row, 2);
    pr.rows_a = 3;
    // Moving base on by three 16-byte pairs starts the scan at (5, 0), and 5 is out of range for
    // side a's 3 rows.
    pr.base += 48;
    const BadPair too_big = first_bad_pair(pr, 1);
    EXPECT_EQ(too_big.side, 0);
    EXPECT_EQ(too_big.index, 5);
}

// Pairs that changed after the check (here: never checked) must not lead a
// row outside its side, which the sanitizer build would catch as a read
// past the bodies' vectors: each such row is stored as separated, and the
// first is reported.
TEST(Batch, RowsNeverReadABodyOutsideTheirSide) {
    const Boxes a(3, 0.0), b(2, 0.2);
    // Rows: (0, 0) valid, (3, 1) past a's 3 boxes, (1, -1) negative on b, (2, 1) valid, (-5, 7)
    // bad on both sides.
    const std::vector<std::int32_t> pairs = {0, 0, 3, 1, 1, -1, 2, 1, -5, 7};
    const PairRows pr{reinterpret_cast<const char*>(pairs.data()), 8, 4, 4, 1, 1, 3, 2};
    Out out(5, kMaxContacts);
    // Each call returns the first bad row in its half-open range [begin, end), or -1 when there is
    // none, as for [3, 4).
    EXPECT_EQ(box_box_rows(a.rows(), b.rows(), pr, out.rows, 0, 5), 1);
    EXPECT_EQ(box_box_rows(a.rows(), b.rows(), pr, out.rows, 2, 5), 2);
    EXPECT_EQ(box_box_rows(a.rows(), b.rows(), pr, out.rows, 3, 4), -1);
    // After the three calls every bad row must read as separated, with count 0, a zero normal and
    // zeroed slots. Only rows 0 and 3 are compared with a real contact.
    for (int p = 0; p < 5; ++p) {
        Manifold want{};
        const bool inside = p == 0 || p == 3;
        if (inside) box_box_contact(a.rows().box(pairs[2 * p]), b.rows().box(pairs[2 * p + 1]), want);
        expect_row(out, p, want);
    }
    const std::vector<double> centres = {0, 0, 0, 0.5, 0, 0};
    const double r = 0.3;
    const SphereRows s{{reinterpret_cast<const char*>(centres.data()), {24, 8, 0}},
                       {reinterpret_cast<const char*>(&r), {0}}};
    // The same pairs, now with two spheres on side a; row 1 (a = 3) is the first out of range for
    // both the sphere-sphere and the sphere-box call.
    const PairRows two{pr.base, 8, 4, 4, 1, 1, 2, 2};
    Out sphere_out(5, 1);
    EXPECT_EQ(sphere_sphere_rows(s, s, two, sphere_out.rows, 0, 5), 1);
    EXPECT_EQ(sphere_box_rows(s, b.rows(), two, sphere_out.rows, 0, 5), 1);
}

}  // namespace
}  // namespace zuli
