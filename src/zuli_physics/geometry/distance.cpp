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
    if (kSafeSquareMin < s && s < kSafeSquareMax) return sqrt(s);
    const double xy = hypot(x, y);
    return hypot(xy, z);
}

Vec3 closest_pt_triangle(Vec3 p, Vec3 a, Vec3 b, Vec3 c) {
    const Vec3 ab = sub(b, a);
    const Vec3 ac = sub(c, a);
    const Vec3 pa = sub(p, a);
    const double s1 = dot(ab, pa);
    const double s2 = dot(ac, pa);
    if (s1 <= 0 && s2 <= 0) return a;

    const Vec3 pb = sub(p, b);
    const double s3 = dot(ab, pb);
    const double s4 = dot(ac, pb);
    if (s3 >= 0 && s4 <= s3) return b;

    const double wc = s1 * s4 - s3 * s2;
    if (wc <= 0 && s1 >= 0 && s3 <= 0) return add(a, mul(ab, s1 / (s1 - s3)));

    const Vec3 pc = sub(p, c);
    const double s5 = dot(ab, pc);
    const double s6 = dot(ac, pc);
    if (s6 >= 0 && s5 <= s6) return c;

    const double wb = s5 * s2 - s1 * s6;
    if (wb <= 0 && s2 >= 0 && s6 <= 0) return add(a, mul(ac, s2 / (s2 - s6)));

    const double wa = s3 * s6 - s5 * s4;
    if (wa <= 0 && (s4 - s3) >= 0 && (s5 - s6) >= 0) {
        return add(b, mul(sub(c, b), (s4 - s3) / ((s4 - s3) + (s5 - s6))));
    }

    const double g = 1 / (wa + wb + wc);
    return add(add(a, mul(ab, wb * g)), mul(ac, wc * g));
}

double closest_on_segment(Vec3 x, Vec3 p0, Vec3 p1) {
    const Vec3 u = sub(p1, p0);
    const double len2 = dot(u, u);
    if (!(len2 > kSegmentEps)) return 0.0;
    return clamp01(dot(sub(x, p0), u) / len2);
}

Vec3 perpendicular(Vec3 u) {
    const double len2 = dot(u, u);
    if (!(len2 > kSegmentEps)) return {0.0, 1.0, 0.0};
    const double a[3] = {fabs(u.x), fabs(u.y), fabs(u.z)};
    int j = 0;
    if (a[1] < a[j]) j = 1;
    if (a[2] < a[j]) j = 2;
    const double uj = j == 0 ? u.x : (j == 1 ? u.y : u.z);
    const double f = uj / len2;
    Vec3 w = {-(u.x * f), -(u.y * f), -(u.z * f)};
    if (j == 0) w.x = 1.0 + w.x;
    if (j == 1) w.y = 1.0 + w.y;
    if (j == 2) w.z = 1.0 + w.z;
    const double len = norm3(w.x, w.y, w.z);
    return {w.x / len, w.y / len, w.z / len};
}

}  // namespace zuli
