#include "box_triangle.hpp"

#include <math.h>

#include "box_box.hpp"
#include "geometry/clip.hpp"
#include "geometry/distance.hpp"

namespace zuli {

namespace {

// A box axis crossed with a triangle edge shorter than this (squared,
// relative to the edge's squared length) is left out: they are parallel.
constexpr double kParallelEdgeEps = 1e-18;

double coord(Vec3 v, int j) { return j == 0 ? v.x : (j == 1 ? v.y : v.z); }
Vec3 unit(int j) { return {j == 0 ? 1.0 : 0.0, j == 1 ? 1.0 : 0.0, j == 2 ? 1.0 : 0.0}; }

enum class AxisKind { Face, BoxAxis, EdgeCross };

struct Axis {
    Vec3 L;
    AxisKind kind;
    int box_axis;  // BoxAxis, EdgeCross
    int edge;      // EdgeCross
};

// Is the triangle feature deepest along -n (a vertex, or the edge of two
// equally deep ones) inactive?
bool deepest_inactive(const Vec3 t[3], Vec3 n, std::uint8_t flags) {
    double depth[3], most = -INFINITY;
    for (int k = 0; k < 3; ++k) {
        depth[k] = -dot(n, t[k]);
        if (depth[k] > most) most = depth[k];
    }
    int count = 0, first = -1, second = -1;
    for (int k = 0; k < 3; ++k)
        if (depth[k] == most) {
            ++count;
            (first < 0 ? first : second) = k;
        }
    if (count == 1) return !(flags & (8u << first));
    if (count == 2) {
        // Vertices first and second (first < second) bound edge first when
        // second == first + 1, else edge 2 (from vertex 2 to vertex 0).
        const int edge = second == first + 1 ? first : 2;
        return !(flags & (1u << edge));
    }
    return false;  // the whole face
}

// Contacts with the triangle's face as the reference: the box face turned
// most against n, clipped by the triangle's sides, projected onto its plane.
int face_contacts(const Vec3 t[3], Vec3 winding, Vec3 n, Vec3 h, double least, Vec3 pts[kMaxContacts],
                  double dep[kMaxContacts]) {
    int j = 0;
    double most = fabs(n.x);
    if (fabs(n.y) > most) j = 1, most = fabs(n.y);
    if (fabs(n.z) > most) j = 2;
    const double side = coord(n, j) > 0 ? -1.0 : 1.0;  // the face whose outward normal opposes n
    const int a = j == 0 ? 1 : 0, b = j == 2 ? 1 : 2;
    const double hs[3] = {h.x, h.y, h.z};
    Polygon poly[2];
    const double sa[4] = {1, -1, -1, 1}, sb[4] = {1, 1, -1, -1};
    for (int k = 0; k < 4; ++k) {
        double x[3];
        x[j] = side * hs[j];
        x[a] = sa[k] * hs[a];
        x[b] = sb[k] * hs[b];
        poly[0].v[k] = {x[0], x[1], x[2]};
    }
    poly[0].n = 4;
    int cur = 0;
    for (int k = 0; k < 3 && poly[cur].n > 0; ++k) {
        // Keep the side of edge k towards the triangle: cross(winding, e)
        // points inwards for the winding's order.
        const Vec3 e = sub(t[(k + 1) % 3], t[k]);
        const Vec3 P = neg(cross(winding, e));
        if (&clip_pass(poly[cur], P, dot(P, t[k]), poly[1 - cur]) != &poly[cur]) cur = 1 - cur;
    }
    const double plane = dot(n, t[0]);
    Vec3 cand[kMaxPoly];
    double depths[kMaxPoly];
    int m = 0;
    for (int l = 0; l < poly[cur].n; ++l) {
        const Vec3 p = poly[cur].v[l];
        const double d = plane - dot(n, p);
        if (!(d >= 0)) continue;
        cand[m] = add(p, mul(n, d));
        depths[m] = d < least ? d : least;
        ++m;
    }
    if (m == 0) return 0;
    return reduce_manifold(cand, depths, m, pts, dep);
}

// Contacts with box axis j as the reference: the triangle clipped by that
// face's sides and by the opposite face, the points inside the box.
int box_face_contacts(const Vec3 t[3], Vec3 n, int j, Vec3 h, double least, Vec3 pts[kMaxContacts],
                      double dep[kMaxContacts]) {
    const double hs[3] = {h.x, h.y, h.z};
    Polygon poly[2];
    poly[0].n = 3;
    for (int k = 0; k < 3; ++k) poly[0].v[k] = t[k];
    int cur = 0;
    for (int a = 0; a < 3 && poly[cur].n > 0; ++a) {
        for (int s = 0; s < 2 && poly[cur].n > 0; ++s) {
            // x_a <= h_a and -x_a <= h_a; on axis j only the face the box
            // leaves through (the side n points to).
            const double sign = s == 0 ? 1.0 : -1.0;
            if (a == j && (sign > 0) != (coord(n, j) > 0)) continue;
            const Vec3 P = mul(unit(a), sign);
            if (&clip_pass(poly[cur], P, hs[a], poly[1 - cur]) != &poly[cur]) cur = 1 - cur;
        }
    }
    // Depth: how far inside the face the box's far side leaves from.
    const double face = -(coord(n, j) > 0 ? 1.0 : -1.0) * hs[j];
    Vec3 cand[kMaxPoly];
    double depths[kMaxPoly];
    int m = 0;
    for (int l = 0; l < poly[cur].n; ++l) {
        const Vec3 p = poly[cur].v[l];
        const double d = (coord(p, j) - face) * coord(n, j);
        if (!(d >= 0)) continue;
        cand[m] = p;
        depths[m] = d < least ? d : least;
        ++m;
    }
    if (m == 0) return 0;
    return reduce_manifold(cand, depths, m, pts, dep);
}

// The deepest kept contact carries the least translation: the clipping can
// leave out the point that needs all of it.
void deepest_takes(double least, int k, double dep[kMaxContacts]) {
    int deepest = 0;
    for (int i = 1; i < k; ++i)
        if (dep[i] > dep[deepest]) deepest = i;
    dep[deepest] = least;
}

}  // namespace

void box_triangle_contact(const OrientedBox& box, Vec3 v0, Vec3 v1, Vec3 v2, std::uint8_t flags, Manifold& out) {
    set_separated(out);
    const Mat3& R = box.R;
    if (!all_finite({box.c.x, box.c.y, box.c.z, box.h.x, box.h.y, box.h.z, R.m[0][0], R.m[0][1], R.m[0][2],
                     R.m[1][0], R.m[1][1], R.m[1][2], R.m[2][0], R.m[2][1], R.m[2][2], v0.x, v0.y, v0.z, v1.x, v1.y,
                     v1.z, v2.x, v2.y, v2.z}))
        return;
    box_triangle_contact_finite(box, v0, v1, v2, flags, out);
}

void box_triangle_contact_finite(const OrientedBox& box, Vec3 v0, Vec3 v1, Vec3 v2, std::uint8_t flags,
                                 Manifold& out) {
    set_separated(out);
    const Mat3& R = box.R;
    const Vec3 h = box.h;
    const auto to_local = [&](Vec3 v) {
        const Vec3 r = sub(v, box.c);
        return Vec3{dot(r, R.col(0)), dot(r, R.col(1)), dot(r, R.col(2))};
    };
    const Vec3 t[3] = {to_local(v0), to_local(v1), to_local(v2)};
    // The box's own axes first, as the sweep below tests them (a unit axis
    // gives the coordinates and the half-extent exactly): a triangle beside
    // a turned box is mostly told apart here, before its normal is made.
    for (int j = 0; j < 3; ++j) {
        const double p0 = coord(t[0], j), p1 = coord(t[1], j), p2 = coord(t[2], j), hj = coord(h, j);
        const double lo = p0 < p1 ? (p0 < p2 ? p0 : p2) : (p1 < p2 ? p1 : p2);
        const double hi = p0 > p1 ? (p0 > p2 ? p0 : p2) : (p1 > p2 ? p1 : p2);
        if (!(hi + hj > 0 && hj - lo > 0)) return;
    }
    const Vec3 cr = cross(sub(t[1], t[0]), sub(t[2], t[0]));
    const double area2 = norm3(cr.x, cr.y, cr.z);
    if (!(area2 > 0)) return;  // degenerate: never hits
    const Vec3 winding = direction(cr, area2);

    // The least translation of the box along each axis, each way; any axis
    // that leaves the two apart (or only touching) separates them. The
    // axes are taken in a fixed order (the face, the box's, the crosses) and
    // each cross made only when the ones before it have all overlapped: a
    // triangle beside the box is mostly told apart before any of them.
    double least = INFINITY;
    Axis best{winding, AxisKind::Face, -1, -1};
    Vec3 n = winding;
    const auto overlaps = [&](const Axis& axis) {
        const Vec3 L = axis.L;
        const double p0 = dot(L, t[0]), p1 = dot(L, t[1]), p2 = dot(L, t[2]);
        const double lo = p0 < p1 ? (p0 < p2 ? p0 : p2) : (p1 < p2 ? p1 : p2);
        const double hi = p0 > p1 ? (p0 > p2 ? p0 : p2) : (p1 > p2 ? p1 : p2);
        const double reach = (h.x * fabs(L.x) + h.y * fabs(L.y)) + h.z * fabs(L.z);
        const double up = hi + reach, down = reach - lo;
        if (!(up > 0 && down > 0)) return false;
        if (up < least) least = up, best = axis, n = L;
        if (down < least) least = down, best = axis, n = neg(L);
        return true;
    };
    if (!overlaps(best)) return;
    for (int j = 0; j < 3; ++j)
        if (!overlaps({unit(j), AxisKind::BoxAxis, j, -1})) return;
    for (int j = 0; j < 3; ++j)
        for (int k = 0; k < 3; ++k) {
            const Vec3 e = sub(t[(k + 1) % 3], t[k]);
            const Vec3 w = cross(unit(j), e);
            const double w2 = dot(w, w);
            if (!(w2 > kParallelEdgeEps * dot(e, e))) continue;
            if (!overlaps({direction(w, norm3(w.x, w.y, w.z)), AxisKind::EdgeCross, j, k})) return;
        }
    // An inactive triangle feature gives its contact the face normal, turned
    // the way the box leaves, with the depth along it.
    const bool inactive = (best.kind == AxisKind::EdgeCross && !(flags & (1u << best.edge))) ||
                          (best.kind == AxisKind::BoxAxis && deepest_inactive(t, n, flags));
    if (inactive) {
        const double p = dot(winding, t[0]);
        const double reach = (h.x * fabs(winding.x) + h.y * fabs(winding.y)) + h.z * fabs(winding.z);
        // The box's centre (the origin) on the winding's side leaves along it.
        n = p <= 0 ? winding : neg(winding);
        least = p <= 0 ? p + reach : reach - p;
        best = {winding, AxisKind::Face, -1, -1};
    }

    Vec3 pts[kMaxContacts];
    double dep[kMaxContacts];
    int k = 0;
    if (best.kind == AxisKind::Face) {
        k = face_contacts(t, winding, n, h, least, pts, dep);
    } else if (best.kind == AxisKind::BoxAxis) {
        k = box_face_contacts(t, n, best.box_axis, h, least, pts, dep);
    } else {
        // The box edge along box_axis at the box's corner facing -n, and the
        // triangle's edge: the point on the triangle's.
        double x[3] = {h.x, h.y, h.z};
        for (int a = 0; a < 3; ++a) x[a] = coord(n, a) > 0 ? -x[a] : x[a];
        Vec3 from = {x[0], x[1], x[2]}, to = from;
        const double hj = coord(h, best.box_axis);
        if (best.box_axis == 0) from.x = -hj, to.x = hj;
        if (best.box_axis == 1) from.y = -hj, to.y = hj;
        if (best.box_axis == 2) from.z = -hj, to.z = hj;
        const SegmentPoints sp = closest_pts_segments_scaled(from, to, t[best.edge], t[(best.edge + 1) % 3]);
        pts[0] = sp.on_second;
        dep[0] = least;
        k = 1;
    }
    if (k > 0) deepest_takes(least, k, dep);
    if (k == 0) {
        // Nothing survived the clipping (a sliver at rounding level): one
        // contact at the triangle's vertex deepest along -n, clamped into
        // the box.
        int deepest = 0;
        for (int i = 1; i < 3; ++i)
            if (dot(n, t[i]) < dot(n, t[deepest])) deepest = i;
        const Vec3 v = t[deepest];
        pts[0] = {v.x > h.x ? h.x : (v.x < -h.x ? -h.x : v.x), v.y > h.y ? h.y : (v.y < -h.y ? -h.y : v.y),
                  v.z > h.z ? h.z : (v.z < -h.z ? -h.z : v.z)};
        dep[0] = least;
        k = 1;
    }
    // Back to the world.
    out.count = k;
    out.normal = {dot(R.row(0), n), dot(R.row(1), n), dot(R.row(2), n)};
    for (int i = 0; i < k; ++i) {
        const Vec3 x = pts[i];
        out.points[i] = {((box.c.x + R.m[0][0] * x.x) + R.m[0][1] * x.y) + R.m[0][2] * x.z,
                         ((box.c.y + R.m[1][0] * x.x) + R.m[1][1] * x.y) + R.m[1][2] * x.z,
                         ((box.c.z + R.m[2][0] * x.x) + R.m[2][1] * x.y) + R.m[2][2] * x.z};
        out.depths[i] = dep[i];
    }
}

}  // namespace zuli
