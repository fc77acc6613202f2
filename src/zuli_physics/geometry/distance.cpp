/*
 * Stateless implementations of the length, closest-point and direction routines declared
 * alongside. norm3 and magnitude support rescaled, which direction and perpendicular use so that
 * tiny or huge vectors keep their precision. closest_on_triangle tests p against the triangle's
 * Voronoi regions in a fixed order, while the segment routines solve for clamped parameters s and
 * t and rebuild both points from them.
 */
#include "distance.hpp"

#include <math.h>

namespace zuli {

namespace {

// Squared lengths strictly between these bounds neither underflowed nor
// overflowed, so their square root is the length.
constexpr double kSafeSquareMin = 1e-280;
constexpr double kSafeSquareMax = 1e280;

}  // namespace

double norm3(double x, double y, double z) {
    const double s = (x * x + y * y) + z * z;
    // A NaN component makes s NaN, which fails both bounds, so NaN also takes the hypot path.
    if (kSafeSquareMin < s && s < kSafeSquareMax) return sqrt(s);
    const double xy = hypot(x, y);
    return hypot(xy, z);
}

TrianglePoint closest_on_triangle(Vec3 p, Vec3 a, Vec3 b, Vec3 c) {
    const Vec3 ab = sub(b, a);
    const Vec3 ac = sub(c, a);
    const Vec3 pa = sub(p, a);
    const double s1 = dot(ab, pa);
    const double s2 = dot(ac, pa);
    // Vertex a region: p lies behind a along both edges ab and ac.
    if (s1 <= 0 && s2 <= 0) return {a, Feature::VertexA};

    const Vec3 pb = sub(p, b);
    const double s3 = dot(ab, pb);
    const double s4 = dot(ac, pb);
    if (s3 >= 0 && s4 <= s3) return {b, Feature::VertexB};

    const double wc = s1 * s4 - s3 * s2;
    // Edge ab region; the parameter s1 / (s1 - s3) runs from 0 at a to 1 at b.
    if (wc <= 0 && s1 >= 0 && s3 <= 0) return {add(a, mul(ab, s1 / (s1 - s3))), Feature::EdgeAB};

    const Vec3 pc = sub(p, c);
    const double s5 = dot(ab, pc);
    const double s6 = dot(ac, pc);
    if (s6 >= 0 && s5 <= s6) return {c, Feature::VertexC};

    const double wb = s5 * s2 - s1 * s6;
    if (wb <= 0 && s2 >= 0 && s6 <= 0) return {add(a, mul(ac, s2 / (s2 - s6))), Feature::EdgeCA};

    const double wa = s3 * s6 - s5 * s4;
    if (wa <= 0 && (s4 - s3) >= 0 && (s5 - s6) >= 0) {
        return {add(b, mul(sub(c, b), (s4 - s3) / ((s4 - s3) + (s5 - s6)))), Feature::EdgeBC};
    }

    // Interior: wa, wb and wc act as unnormalised barycentric weights, so wb * g and wc * g are
    // the weights of b and c.
    const double g = 1 / (wa + wb + wc);
    return {add(add(a, mul(ab, wb * g)), mul(ac, wc * g)), Feature::Face};
}

Vec3 closest_pt_triangle(Vec3 p, Vec3 a, Vec3 b, Vec3 c) { return closest_on_triangle(p, a, b, c).point; }

double magnitude(std::initializer_list<Vec3> points) {
    double m = 0.0;
    for (const Vec3& p : points) {
        const double a[3] = {fabs(p.x), fabs(p.y), fabs(p.z)};
        for (double x : a)
            if (x > m) m = x;
    }
    return m;
}

double closest_on_segment(Vec3 x, Vec3 p0, Vec3 p1) {
    const Vec3 u = sub(p1, p0);
    const double len2 = dot(u, u);
    // The negated test also sends a NaN squared length to t = 0.
    if (!(len2 > 0)) return 0.0;
    return clamp01(dot(sub(x, p0), u) / len2);
}

SegmentPoints closest_pts_segments_scaled(Vec3 p1, Vec3 q1, Vec3 p2, Vec3 q2) {
    const Vec3 u = sub(q1, p1);
    const Vec3 w = sub(q2, p2);
    const Vec3 r = sub(p1, p2);
    const double A = dot(u, u);
    const double E = dot(w, w);
    const double F = dot(w, r);
    // Both lengths exactly zero (or NaN): the endpoints themselves are the answer.
    if (!(A > 0) && !(E > 0)) return {p1, p2};
    double s;
    double t;
    if (!(A > 0)) {
        s = 0.0;
        t = clamp01(F / E);
    } else {
        const double C = dot(u, r);
        if (!(E > 0)) {
            t = 0.0;
            s = clamp01(-C / A);
        } else {
            const double B = dot(u, w);
            const double AE = A * E;
            const double D = AE - B * B;
            // Example: A = E = 1 and B = 1 (same direction) give D = 0, which is not above 1e-24 *
            // 1, so s = 0.
            s = D > kParallelRelative * AE ? clamp01((B * F - C * E) / D) : 0.0;
            // If this t falls outside [0, 1], it is clamped, and s is recomputed against the
            // clamped end of the second segment.
            t = (B * s + F) / E;
            if (t < 0) {
                t = 0.0;
                s = clamp01(-C / A);
            } else if (t > 1) {
                t = 1.0;
                s = clamp01((B - C) / A);
            }
        }
    }
    return {add(p1, mul(u, s)), add(p2, mul(w, t))};
}

namespace {

// Lengths outside this range are scaled back into it by kRescale before a
// direction is taken from them.
constexpr double kTinyLength = 1e-280;
constexpr double kHugeLength = 1e280;
// Scaling by a power of two is exact, so the direction is unchanged.
constexpr double kRescale = 0x1p600;

// u scaled by a power of two (exactly) so that its components and their
// squares are normal numbers; u itself when they are.
Vec3 rescaled(Vec3 u) {
    const double m = magnitude({u});
    // The m > 0 test leaves a zero vector as it is.
    if (m > 0 && m < kTinyLength) return mul(u, kRescale);
    if (m > kHugeLength) return mul(u, 1 / kRescale);
    return u;
}

}  // namespace

Vec3 direction(Vec3 v, double len) {
    // Inside the safe range the caller's len is used unchanged.
    if (len < kTinyLength || len > kHugeLength) {
        v = rescaled(v);
        len = norm3(v.x, v.y, v.z);
    }
    return {v.x / len, v.y / len, v.z / len};
}

Vec3 perpendicular(Vec3 u) {
    u = rescaled(u);
    const double len2 = dot(u, u);
    if (!(len2 > 0)) return {0.0, 1.0, 0.0};
    const double a[3] = {fabs(u.x), fabs(u.y), fabs(u.z)};
    int j = 0;
    // Strict < keeps ties on the lower axis.
    if (a[1] < a[j]) j = 1;
    if (a[2] < a[j]) j = 2;
    const double uj = j == 0 ? u.x : (j == 1 ? u.y : u.z);
    const double f = uj / len2;
    // w = e_j - u (u_j / |u|^2). Example: u = (0, 0, 2) gives j = 0 and f = 0, so w = (1, 0, 0).
    Vec3 w = {-(u.x * f), -(u.y * f), -(u.z * f)};
    if (j == 0) w.x = 1.0 + w.x;
    if (j == 1) w.y = 1.0 + w.y;
    if (j == 2) w.z = 1.0 + w.z;
    return direction(w, norm3(w.x, w.y, w.z));
}

}  // namespace zuli
