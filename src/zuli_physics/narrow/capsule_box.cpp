#include "capsule_box.hpp"

#include <math.h>

#include "capsule_capsule.hpp"
#include "geometry/distance.hpp"
#include "geometry/segment_box.hpp"

namespace zuli {

namespace {

// An axis crossed with a box axis is left out when shorter than this
// (squared, relative to the axis's squared length): they are parallel.
constexpr double kParallelEdgeEps = 1e-18;

double coord(Vec3 v, int j) { return j == 0 ? v.x : (j == 1 ? v.y : v.z); }

double clamp(double x, double h) { return x > h ? h : (x < -h ? -h : x); }

Vec3 with_coord(Vec3 v, int j, double x) {
    if (j == 0) v.x = x;
    if (j == 1) v.y = x;
    if (j == 2) v.z = x;
    return v;
}

// Contacts in the box's frame, before they are carried into the world.
struct Local {
    Vec3 normal;
    Vec3 points[2];
    double depths[2];
    int count;
};

// The capsule apart from the box (or touching it): one contact at the box's
// closest point; on a face, the far end of the axis's stretch over it.
Local apart(Vec3 l0, Vec3 u, Vec3 h, double rc, const SegmentBoxClosest& c) {
    const double dist = c.dist;
    const Vec3 n = direction(neg(c.excess), dist);
    Local out = {n, {c.on_box}, {rc - dist}, 1};
    const int beyond = (c.excess.x != 0) + (c.excess.y != 0) + (c.excess.z != 0);
    const double len2 = dot(u, u);
    if (beyond != 1 || !(len2 > 0)) return out;
    const int j = c.excess.x != 0 ? 0 : (c.excess.y != 0 ? 1 : 2);
    const double uj = coord(u, j);
    if (!(uj * uj <= kParallelSin2 * len2)) return out;
    const Interval over = clip_to_slabs(l0, u, h, 7 & ~(1 << j));
    if (!(over.lo < over.hi)) return out;
    const double t = fabs(over.hi - c.t) > fabs(over.lo - c.t) ? over.hi : over.lo;
    if (t == c.t) return out;
    const Vec3 x = add(l0, mul(u, t));
    const double side = coord(c.excess, j) > 0 ? 1.0 : -1.0;
    const double depth = rc - (side * coord(x, j) - coord(h, j));
    if (!(depth >= 0)) return out;
    const Vec3 on_face = with_coord({clamp(x.x, h.x), clamp(x.y, h.y), clamp(x.z, h.z)}, j, side * coord(h, j));
    out.points[1] = on_face;
    out.depths[1] = depth < out.depths[0] ? depth : out.depths[0];
    out.count = 2;
    return out;
}

// The axis meets the box: the least translation of the box that clears the
// axis, over the box's axes and the capsule's axis crossed with each (the
// face normals of the box swept along the axis), + before - on each, the
// first of equal ones winning; then the capsule's radius on top.
Local meeting(Vec3 l0, Vec3 l1, Vec3 u, Vec3 h, double rc, const SegmentBoxClosest& c) {
    Vec3 axes[6];
    int count = 0;
    axes[count++] = {1, 0, 0};
    axes[count++] = {0, 1, 0};
    axes[count++] = {0, 0, 1};
    const double len2 = dot(u, u);
    for (int j = 0; j < 3 && len2 > 0; ++j) {
        const Vec3 w = cross(u, axes[j]);
        const double w2 = dot(w, w);
        if (!(w2 > kParallelEdgeEps * len2)) continue;
        axes[count++] = direction(w, norm3(w.x, w.y, w.z));
    }
    double best = INFINITY;
    Vec3 n = {0, 0, 1};
    int face = -1;
    for (int k = 0; k < count; ++k) {
        const Vec3 L = axes[k];
        const double s0 = dot(L, l0), s1 = dot(L, l1);
        const double lo = s0 < s1 ? s0 : s1, hi = s0 < s1 ? s1 : s0;
        const double reach = (h.x * fabs(L.x) + h.y * fabs(L.y)) + h.z * fabs(L.z);
        const double up = hi + reach, down = reach - lo;
        if (up < best) {
            best = up;
            n = L;
            face = k;
        }
        if (down < best) {
            best = down;
            n = neg(L);
            face = k;
        }
    }
    const double depth = best + rc;
    const Interval in = clip_to_slabs(l0, u, h, 7);
    if (!(in.lo <= in.hi)) return {n, {c.on_box}, {depth}, 1};
    // The deepest point inside is the last to leave as the box moves along n.
    const Vec3 xa = add(l0, mul(u, in.lo)), xb = add(l0, mul(u, in.hi));
    const bool b_deeper = dot(n, xb) > dot(n, xa);
    const Vec3 deep = b_deeper ? xb : xa, other = b_deeper ? xa : xb;
    Local out = {n, {deep}, {depth}, 1};
    if (face < 3 && in.lo < in.hi && len2 > 0) {
        const double uj = coord(u, face);
        if (uj * uj <= kParallelSin2 * len2) {
            const double other_depth = depth - (dot(n, deep) - dot(n, other));
            if (other_depth >= 0) {
                out.points[1] = other;
                out.depths[1] = other_depth;
                out.count = 2;
            }
        }
    }
    return out;
}

}  // namespace

void capsule_box_contact(Vec3 cp0, Vec3 cp1, double rc, const OrientedBox& box, Manifold& out) {
    set_separated(out);
    const Mat3& R = box.R;
    if (!(finite3(cp0) && finite3(cp1) && rc - rc == 0 && finite3(box.c) && finite3(box.h) && finite3(R.col(0)) &&
          finite3(R.col(1)) && finite3(R.col(2))))
        return;
    // Into the box's frame by the transpose of R, as sphere_box.
    const Vec3 r0 = sub(cp0, box.c), r1 = sub(cp1, box.c);
    const Vec3 l0 = {dot(r0, R.col(0)), dot(r0, R.col(1)), dot(r0, R.col(2))};
    const Vec3 l1 = {dot(r1, R.col(0)), dot(r1, R.col(1)), dot(r1, R.col(2))};
    // Most capsules that miss have a bounding box clearly apart from the
    // box, in its frame.
    for (int j = 0; j < 3; ++j) {
        const double a = at(l0, j), b = at(l1, j), h = at(box.h, j);
        if (clearly_apart((a < b ? a : b) - rc, (a < b ? b : a) + rc, -h, h)) return;
    }
    const Vec3 u = sub(l1, l0);
    const SegmentBoxClosest c = closest_segment_box(l0, l1, box.h);
    if (!(c.dist <= rc)) return;
    // Apart by more than rounding noise: the direction between the closest
    // points is the normal.
    const double noise = kRelativeEps * magnitude({l0, l1, box.h});
    const Local local = c.dist > noise ? apart(l0, u, box.h, rc, c) : meeting(l0, l1, u, box.h, rc, c);
    // Back to the world.
    out.count = local.count;
    out.normal = {dot(R.row(0), local.normal), dot(R.row(1), local.normal), dot(R.row(2), local.normal)};
    for (int i = 0; i < local.count; ++i) {
        const Vec3 x = local.points[i];
        out.points[i] = {((box.c.x + R.m[0][0] * x.x) + R.m[0][1] * x.y) + R.m[0][2] * x.z,
                         ((box.c.y + R.m[1][0] * x.x) + R.m[1][1] * x.y) + R.m[1][2] * x.z,
                         ((box.c.z + R.m[2][0] * x.x) + R.m[2][1] * x.y) + R.m[2][2] * x.z};
        out.depths[i] = local.depths[i];
    }
}

}  // namespace zuli
