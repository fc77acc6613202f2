// The contact of two round cores: a point qa of body a's core (a sphere's
// centre, a point of a capsule's axis) with radius ra, and qb of b's with
// rb. Shared by the sphere and capsule pairs.
#pragma once

#include "core/vec3.hpp"
#include "geometry/distance.hpp"

namespace zuli {

struct RoundContact {
    bool touching;  // |qb - qa| <= ra + rb: exactly touching counts
    Vec3 normal;    // from a towards b
    Vec3 point;
    double depth;   // ra + rb - |qb - qa|
};

// The normal is (qb - qa) / |qb - qa|, or fallback() when the cores are no
// farther apart than rounding of their coordinates could put them
// (kRelativeEps of their length): then the direction is noise. The point is
// the middle of the stretch of the line qa + normal x that lies in both
// balls: x from max(-ra, dist - rb) to min(ra, dist + rb), so it lies in both
// bodies even when one ball holds the other.
template <class Fallback>
inline RoundContact round_contact(Vec3 qa, double ra, Vec3 qb, double rb, Fallback fallback) {
    const Vec3 v = sub(qb, qa);
    const double dist = norm3(v.x, v.y, v.z);
    const double r = ra + rb;
    if (!(dist <= r)) return {false, {0, 0, 0}, {0, 0, 0}, 0};
    const double noise2 = (kRelativeEps * kRelativeEps) * (dot(qa, qa) + dot(qb, qb));
    const Vec3 n = dist * dist > noise2 ? direction(v, dist) : fallback();
    const double lo_b = dist - rb, hi_b = dist + rb;
    const double lo = lo_b > -ra ? lo_b : -ra;
    const double hi = hi_b < ra ? hi_b : ra;
    return {true, n, add(qa, mul(n, (lo + hi) * 0.5)), r - dist};
}

}  // namespace zuli
