// Lengths and closest points: the robust vector length and the closest
// points of a triangle and of two segments.
#pragma once

#include <math.h>

#include <initializer_list>

#include "core/vec3.hpp"

namespace zuli {

// Below this distance the direction between two points is noise: routines
// fall back to a documented direction instead.
inline constexpr double kDirectionEps = 1e-9;
// Squared length at or below which a segment counts as a point, and the
// determinant at or below which two segments count as parallel.
inline constexpr double kSegmentEps = 1e-09;

// Length of (x, y, z). The squared length is used while it is safely inside
// the double range; outside it (tiny vectors underflow, huge ones overflow,
// NaN) the length comes from nested hypot calls instead.
double norm3(double x, double y, double z);

// The feature of a triangle abc a closest point lies on.
enum class Feature : unsigned char { Face, VertexA, VertexB, VertexC, EdgeAB, EdgeBC, EdgeCA };

struct TrianglePoint {
    Vec3 point;
    Feature feature;
};

// Closest point of triangle abc to p and its feature, by Voronoi region
// (vertex a, b, edge ab, vertex c, edge ac, edge bc, interior: the first
// region that claims p wins). Only defined for a non-degenerate triangle.
TrianglePoint closest_on_triangle(Vec3 p, Vec3 a, Vec3 b, Vec3 c);

// Its point alone.
Vec3 closest_pt_triangle(Vec3 p, Vec3 a, Vec3 b, Vec3 c);

struct SegmentPoints {
    Vec3 on_first;   // on p1-q1
    Vec3 on_second;  // on p2-q2
};

inline double clamp01(double x) { return x < 0 ? 0.0 : (x > 1 ? 1.0 : x); }

// Closest points between segments p1-q1 and p2-q2; either may have zero
// length. Parallel segments (determinant at or below kSegmentEps) take s = 0:
// the point of the second segment closest to p1. Inline: the capsule step
// runs it in its edge loop.
[[gnu::always_inline]] inline SegmentPoints closest_pts_segment_segment(Vec3 p1, Vec3 q1, Vec3 p2, Vec3 q2) {
    const Vec3 u = sub(q1, p1);
    const Vec3 w = sub(q2, p2);
    const Vec3 r = sub(p1, p2);
    const double A = dot(u, u);
    const double E = dot(w, w);
    const double F = dot(w, r);
    if (A <= kSegmentEps && E <= kSegmentEps) return {p1, p2};

    double s;
    double t;
    if (A <= kSegmentEps) {
        s = 0.0;
        t = clamp01(F / E);
    } else {
        const double C = dot(u, r);
        if (E <= kSegmentEps) {
            t = 0.0;
            s = clamp01(-C / A);
        } else {
            const double B = dot(u, w);
            const double D = A * E - B * B;
            s = D > kSegmentEps ? clamp01((B * F - C * E) / D) : 0.0;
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

// Scale-free tolerances, for the routines whose results must scale with the
// scene: a distance below kRelativeEps times the largest coordinate
// magnitude involved is rounding noise, and two segments whose direction
// vectors' cross product is below sqrt(kParallelRelative) of their lengths'
// product are parallel. (The capsule-triangle step keeps the absolute ones
// above: its results are fixed as they are.)
inline constexpr double kRelativeEps = 1e-12;
inline constexpr double kParallelRelative = 1e-24;

// Are [lo_a, hi_a] and [lo_b, hi_b] apart by more than rounding could
// explain (kRelativeEps of the values' magnitudes)? For exits that must
// never call apart what an exact test would find touching.
inline bool clearly_apart(double lo_a, double hi_a, double lo_b, double hi_b) {
    const double below = lo_b - hi_a, above = lo_a - hi_b;
    const double size = (fabs(lo_a) + fabs(hi_a)) + (fabs(lo_b) + fabs(hi_b));
    return below > kRelativeEps * size || above > kRelativeEps * size;
}

// The largest coordinate magnitude of some points.
double magnitude(std::initializer_list<Vec3> points);

// The point of segment p0-p1 closest to x, as the parameter t in [0, 1]
// (p0 + (p1 - p0) t); a segment of length 0 is its point p0 (t = 0).
double closest_on_segment(Vec3 x, Vec3 p0, Vec3 p1);

// Closest points between segments p1-q1 and p2-q2 with the scale-free
// tolerances: a segment is a point only at length 0, and the two are
// parallel when A E - B^2 <= kParallelRelative A E (then s = 0: the point of
// the second segment closest to p1).
SegmentPoints closest_pts_segments_scaled(Vec3 p1, Vec3 q1, Vec3 p2, Vec3 q2);

// v / |v| for v of length len > 0. A length outside [1e-280, 1e280] is
// taken again from v scaled by a power of two (exactly), so that neither
// subnormal nor overflowing components cost the quotient its precision.
Vec3 direction(Vec3 v, double len);

// A unit vector perpendicular to u, for when two points coincide and the
// direction between them says nothing: the world axis least aligned with u
// (smallest |u_j|, ties to the lower axis) with its component along u
// removed. For u of length 0, (0, 1, 0), as sphere_sphere takes for
// coincident centres.
Vec3 perpendicular(Vec3 u);

// Is every coordinate finite?
inline bool finite3(Vec3 v) { return v.x - v.x == 0 && v.y - v.y == 0 && v.z - v.z == 0; }

// Are all these finite? x - x is 0 for a finite x and NaN otherwise, and a
// sum with a NaN stays NaN: one comparison for them all.
inline bool all_finite(std::initializer_list<double> xs) {
    double sum = 0.0;
    for (double x : xs) sum += x - x;
    return sum == 0;
}

}  // namespace zuli
