#include "plane.hpp"

#include <math.h>

#include <cstring>

#include "core/simd.hpp"

#include "geometry/distance.hpp"

namespace zuli {

namespace {

// Height above the plane of the point x: n . x - d.
double height(Vec3 n, double d, Vec3 x) { return dot(n, x) - d; }

// A round end's contact: its lowest point and how deep it lies.
void add_round(Manifold& out, Vec3 n, double d, Vec3 c, double r) {
    const double depth = r - height(n, d, c);
    if (!(depth >= 0)) return;
    out.points[out.count] = sub(c, mul(n, r));
    out.depths[out.count] = depth;
    ++out.count;
}

void finish(Manifold& out, Vec3 n) {
    if (out.count == 0)
        set_separated(out);
    else
        out.normal = n;
}

}  // namespace

void plane_sphere_contact(Vec3 n, double d, Vec3 cs, double rs, Manifold& out) {
    out.count = 0;
    if (finite3(n) && d - d == 0 && finite3(cs) && rs - rs == 0) add_round(out, n, d, cs, rs);
    finish(out, n);
}

void plane_capsule_contact(Vec3 n, double d, Vec3 cp0, Vec3 cp1, double rc, Manifold& out) {
    out.count = 0;
    if (finite3(n) && d - d == 0 && finite3(cp0) && finite3(cp1) && rc - rc == 0) {
        add_round(out, n, d, cp0, rc);
        const bool same_end = cp0.x == cp1.x && cp0.y == cp1.y && cp0.z == cp1.z;
        if (!same_end) add_round(out, n, d, cp1, rc);
    }
    finish(out, n);
}

void plane_box_contact(Vec3 n, double d, const OrientedBox& box, Manifold& out) {
    out.count = 0;
    const Mat3& R = box.R;
    // Corner k's height: the centre's, plus or minus each axis's reach along
    // n, summed in axis order. The lowest corner first: a box clear of the
    // plane costs only this. Every input enters a height or a reach (0 times
    // an infinity is NaN), so all are finite when these are.
    const double s = height(n, d, box.c);
    const double reach[3] = {box.h.x * dot(n, R.col(0)), box.h.y * dot(n, R.col(1)), box.h.z * dot(n, R.col(2))};
    const double all = ((s + reach[0]) + reach[1]) + reach[2];
    const double lowest = ((s - fabs(reach[0])) - fabs(reach[1])) - fabs(reach[2]);
    if (!(lowest <= 0) || all - all != 0) {
        set_separated(out);
        return;
    }
    // The eight heights in two groups of four lanes (corners 0-3, 4-7), each
    // lane the scalar sum with its signs, so the same bits.
    const F64x4 s0 = {1, -1, 1, -1}, s1 = {1, 1, -1, -1};
    const F64x4 low = ((F64x4{s, s, s, s} + s0 * reach[0]) + s1 * reach[1]) + reach[2];
    const F64x4 high = ((F64x4{s, s, s, s} + s0 * reach[0]) + s1 * reach[1]) - reach[2];
    const F64x4 depth_lo = -low, depth_hi = -high;
    double depth[8];
    std::memcpy(depth, &depth_lo, sizeof depth_lo);
    std::memcpy(depth + 4, &depth_hi, sizeof depth_hi);
    unsigned below = static_cast<unsigned>(lane_bits(depth_lo >= 0) | lane_bits(depth_hi >= 0) << 4);
    // More than four: drop the shallowest until four remain (the last of
    // equal depths goes first, so ties keep the lower corner).
    for (int left = __builtin_popcount(below); left > kMaxContacts; --left) {
        int drop = -1;
        for (int k = 0; k < 8; ++k)
            if ((below >> k & 1) && (drop < 0 || depth[k] <= depth[drop])) drop = k;
        below &= ~(1u << drop);
    }
    const Vec3 e[3] = {mul(R.col(0), box.h.x), mul(R.col(1), box.h.y), mul(R.col(2), box.h.z)};
    for (; below != 0; below &= below - 1) {
        const int k = __builtin_ctz(below);
        Vec3 p = box.c;
        for (int j = 0; j < 3; ++j) p = (k >> j & 1) ? sub(p, e[j]) : add(p, e[j]);
        out.points[out.count] = p;
        out.depths[out.count] = depth[k];
        ++out.count;
    }
    out.normal = n;
}

}  // namespace zuli
