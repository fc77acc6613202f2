#include "capsule_capsule.hpp"

#include "round.hpp"

namespace zuli {

namespace {

// A unit normal for axes ua and ub that meet: their cross product, or a
// perpendicular of the longer... of ua when they are parallel; turned so
// that it points from a's centre towards b's (kept when the centres
// coincide along it).
Vec3 meeting_normal(Vec3 ua, Vec3 ub, Vec3 ca, Vec3 cb) {
    const Vec3 w = cross(ua, ub);
    const double w2 = dot(w, w);
    Vec3 n;
    if (w2 > kParallelSin2 * (dot(ua, ua) * dot(ub, ub)) && w2 > 0) {
        n = direction(w, norm3(w.x, w.y, w.z));
    } else {
        n = perpendicular(dot(ua, ua) > 0 ? ua : ub);
    }
    return dot(n, sub(cb, ca)) < 0 ? neg(n) : n;
}

}  // namespace

void capsule_capsule_contact(Vec3 ap0, Vec3 ap1, double ra, Vec3 bp0, Vec3 bp1, double rb, Manifold& out) {
    set_separated(out);
    if (!all_finite({ap0.x, ap0.y, ap0.z, ap1.x, ap1.y, ap1.z, ra, bp0.x, bp0.y, bp0.z, bp1.x, bp1.y, bp1.z, rb}))
        return;
    // Most pairs that miss have bounding boxes clearly apart.
    for (int j = 0; j < 3; ++j) {
        const double a0 = at(ap0, j), a1 = at(ap1, j), b0 = at(bp0, j), b1 = at(bp1, j);
        if (clearly_apart((a0 < a1 ? a0 : a1) - ra, (a0 < a1 ? a1 : a0) + ra, (b0 < b1 ? b0 : b1) - rb,
                          (b0 < b1 ? b1 : b0) + rb))
            return;
    }
    const Vec3 ua = sub(ap1, ap0), ub = sub(bp1, bp0);
    const SegmentPoints sp = closest_pts_segments_scaled(ap0, ap1, bp0, bp1);
    const RoundContact c = round_contact(sp.on_first, ra, sp.on_second, rb, [&] {
        return meeting_normal(ua, ub, mul(add(ap0, ap1), 0.5), mul(add(bp0, bp1), 0.5));
    });
    if (!c.touching) return;
    set_single(out, c.normal, c.point, c.depth);

    // Side by side: the far end of the stretch of a's axis over which b's
    // lies, found by projecting b's ends onto a's axis.
    const double la = dot(ua, ua), lb = dot(ub, ub);
    if (!(la > 0 && lb > 0)) return;
    const Vec3 w = cross(ua, ub);
    if (!(dot(w, w) <= kParallelSin2 * (la * lb))) return;
    const double t0 = dot(sub(bp0, ap0), ua) / la, t1 = dot(sub(bp1, ap0), ua) / la;
    const double lo_b = t0 < t1 ? t0 : t1, hi_b = t0 < t1 ? t1 : t0;
    const double lo = lo_b > 0 ? lo_b : 0.0, hi = hi_b < 1 ? hi_b : 1.0;
    if (!(lo < hi)) return;
    const Vec3 at_lo = add(ap0, mul(ua, lo)), at_hi = add(ap0, mul(ua, hi));
    const double d_lo = length_squared(sub(at_lo, sp.on_first)), d_hi = length_squared(sub(at_hi, sp.on_first));
    const Vec3 pa = d_hi > d_lo ? at_hi : at_lo;
    const double noise2 = (kRelativeEps * kRelativeEps) * (dot(pa, pa) + dot(sp.on_first, sp.on_first));
    if (!(length_squared(sub(pa, sp.on_first)) > noise2)) return;
    const Vec3 qb = add(bp0, mul(ub, closest_on_segment(pa, bp0, bp1)));
    const RoundContact far = round_contact(pa, ra, qb, rb, [&] { return c.normal; });
    if (!far.touching) return;
    // Its depth along the first's normal, which never exceeds the first's
    // (the first pair is the closest) but for rounding.
    const double depth = (ra + rb) - dot(sub(qb, pa), c.normal);
    out.points[1] = far.point;
    out.depths[1] = depth < c.depth ? depth : c.depth;
    out.count = 2;
}

}  // namespace zuli
