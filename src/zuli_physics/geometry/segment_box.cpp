#include "segment_box.hpp"

#include "distance.hpp"

namespace zuli {

namespace {

double coord(Vec3 v, int j) { return j == 0 ? v.x : (j == 1 ? v.y : v.z); }

// How far x lies beyond [-h, h], with its sign; 0 within.
double beyond(double x, double h) { return x > h ? x - h : (x < -h ? x + h : 0.0); }
double clamp(double x, double h) { return x > h ? h : (x < -h ? -h : x); }

Vec3 point_at(Vec3 l0, Vec3 u, double t) { return add(l0, mul(u, t)); }

}  // namespace

SegmentBoxClosest closest_segment_box(Vec3 l0, Vec3 l1, Vec3 h) {
    const Vec3 u = sub(l1, l0);
    // The pieces' ends: 0, every crossing strictly inside (0, 1), 1; in
    // ascending order (insertion sort: equal values keep their order).
    double ts[8] = {0.0};
    int n = 1;
    for (int j = 0; j < 3; ++j) {
        const double uj = coord(u, j), lj = coord(l0, j), hj = coord(h, j);
        if (uj == 0) continue;
        for (int k = 0; k < 2; ++k) {
            const double t = ((k == 0 ? -hj : hj) - lj) / uj;
            if (t > 0 && t < 1) ts[n++] = t;
        }
    }
    ts[n++] = 1.0;
    for (int i = 1; i < n; ++i)
        for (int k = i; k > 0 && ts[k] < ts[k - 1]; --k) {
            const double swap = ts[k];
            ts[k] = ts[k - 1];
            ts[k - 1] = swap;
        }

    double best_f = 0.0, best_t = 0.0;
    bool have = false;
    for (int i = 0; i + 1 < n; ++i) {
        const double a = ts[i], b = ts[i + 1];
        const Vec3 mid = point_at(l0, u, (a + b) * 0.5);
        // On this piece the axes beyond a face plane add (off_j + u_j t)^2.
        double A = 0.0, B = 0.0;
        bool outside = false;
        for (int j = 0; j < 3; ++j) {
            const double xj = coord(mid, j), hj = coord(h, j), uj = coord(u, j);
            if (xj > hj || xj < -hj) {
                const double off = xj > hj ? coord(l0, j) - hj : coord(l0, j) + hj;
                A = A + uj * uj;
                B = B + off * uj;
                outside = true;
            }
        }
        // A piece with no axis beyond the box lies inside it: its middle,
        // where that was found, rather than an end that rounding may have
        // put just outside. Otherwise the start, unless the distance falls.
        double t = outside ? a : (a + b) * 0.5;
        if (A > 0) {
            const double q = -B / A;
            t = q < a ? a : (q > b ? b : q);
        }
        const Vec3 x = point_at(l0, u, t);
        const Vec3 e = {beyond(x.x, h.x), beyond(x.y, h.y), beyond(x.z, h.z)};
        const double f = (e.x * e.x + e.y * e.y) + e.z * e.z;
        if (!have || f < best_f) {
            have = true;
            best_f = f;
            best_t = t;
        }
    }
    const Vec3 x = point_at(l0, u, best_t);
    const Vec3 e = {beyond(x.x, h.x), beyond(x.y, h.y), beyond(x.z, h.z)};
    return {best_t, x, {clamp(x.x, h.x), clamp(x.y, h.y), clamp(x.z, h.z)}, e, norm3(e.x, e.y, e.z)};
}

Interval clip_to_slabs(Vec3 l0, Vec3 u, Vec3 h, int axes) {
    Interval r = {0.0, 1.0};
    for (int j = 0; j < 3; ++j) {
        if (!(axes >> j & 1)) continue;
        const double uj = coord(u, j), lj = coord(l0, j), hj = coord(h, j);
        if (uj == 0) {
            if (lj > hj || lj < -hj) return {1.0, 0.0};
            continue;
        }
        double t1 = (-hj - lj) / uj, t2 = (hj - lj) / uj;
        if (t1 > t2) {
            const double swap = t1;
            t1 = t2;
            t2 = swap;
        }
        if (t1 > r.lo) r.lo = t1;
        if (t2 < r.hi) r.hi = t2;
    }
    return r;
}

}  // namespace zuli
