// libFuzzer targets: the contact routines on raw doubles (any bit pattern:
// NaN, infinities, subnormals, huge values). Built once per routine with
// ZULI_FUZZ_ROUTINE set to one of the names below; the sanitizers catch any
// out-of-bounds access or undefined behaviour, and the checks below any
// result outside the documented ranges.
#include <math.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <initializer_list>

#include "narrow/box_box.hpp"
#include "narrow/capsule_box.hpp"
#include "narrow/capsule_capsule.hpp"
#include "narrow/capsule_triangle.hpp"
#include "narrow/plane.hpp"
#include "narrow/sphere_box.hpp"
#include "narrow/sphere_capsule.hpp"
#include "narrow/sphere_sphere.hpp"

namespace {

// Reads doubles from the input, zero past its end.
struct Doubles {
    const uint8_t* data;
    size_t size;
    size_t at = 0;
    double next() {
        double d = 0.0;
        if (at + sizeof d <= size) memcpy(&d, data + at, sizeof d);
        at += sizeof d;
        return d;
    }
    zuli::Vec3 vec() {
        const double x = next(), y = next();
        return {x, y, next()};
    }
    zuli::Mat3 mat() {
        zuli::Mat3 R;
        for (auto& row : R.m)
            for (double& x : row) x = next();
        return R;
    }
    zuli::OrientedBox box() {
        const zuli::Vec3 c = vec();
        const zuli::Mat3 R = mat();
        return {c, R, vec()};
    }
};

[[maybe_unused]] void check(const zuli::Manifold& m, int most) {
    if (m.count < 0 || m.count > most) abort();
}

// Inputs of a size where no product overflows: their contacts must be
// finite, with a unit normal and depths from 0 to the first's.
[[maybe_unused]] bool moderate(std::initializer_list<double> xs) {
    for (double x : xs)
        if (!(fabs(x) < 1e100)) return false;
    return true;
}

[[maybe_unused]] void check_sound(const zuli::Manifold& m) {
    if (m.count == 0) return;
    const zuli::Vec3 n = m.normal;
    if (!(fabs(sqrt(zuli::dot(n, n)) - 1) < 1e-9)) abort();
    for (int i = 0; i < m.count; ++i) {
        const zuli::Vec3 p = m.points[i];
        if (!isfinite(p.x) || !isfinite(p.y) || !isfinite(p.z) || !(m.depths[i] >= 0)) abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Doubles in{data, size};
    zuli::Manifold m;
#if ZULI_FUZZ_ROUTINE == 1
    const zuli::Vec3 ca = in.vec();
    const double ra = in.next();
    const zuli::Vec3 cb = in.vec();
    zuli::sphere_sphere_contact(ca, ra, cb, in.next(), m);
    check(m, 1);
#elif ZULI_FUZZ_ROUTINE == 2
    const zuli::Vec3 cs = in.vec();
    const double rs = in.next();
    zuli::sphere_box_contact(cs, rs, in.box(), m);
    check(m, 1);
#elif ZULI_FUZZ_ROUTINE == 3
    const zuli::OrientedBox a = in.box();
    zuli::box_box_contact(a, in.box(), m);
    check(m, zuli::kMaxContacts);
    // Depths are never negative when the overlap is finite.
    for (int i = 0; i < m.count; ++i)
        if (m.depths[i] < 0) abort();
#elif ZULI_FUZZ_ROUTINE == 4
    const zuli::Vec3 c0 = in.vec(), c1 = in.vec();
    const zuli::Capsule cap = zuli::make_capsule(c0, c1, in.next());
    const zuli::Vec3 v0 = in.vec(), v1 = in.vec();
    const zuli::TriangleContact c = zuli::capsule_triangle_contact(cap, v0, v1, in.vec());
    if (c.hit != 0 && c.hit != 1) abort();
    (void)m;
#elif ZULI_FUZZ_ROUTINE == 5
    // The pair kinds of planes and capsules, chosen by the first double's
    // low bits; radii and half-extents as their magnitudes (the entry points
    // refuse negative ones), plane normals normalised.
    double pick = in.next();
    uint64_t bits;
    memcpy(&bits, &pick, sizeof bits);
    const zuli::Vec3 p = in.vec(), q = in.vec(), s = in.vec(), t = in.vec();
    const double r1 = fabs(in.next()), r2 = fabs(in.next());
    const zuli::OrientedBox box = in.box();
    const zuli::OrientedBox b = {box.c, box.R, {fabs(box.h.x), fabs(box.h.y), fabs(box.h.z)}};
    const double len = sqrt(zuli::dot(s, s));
    const zuli::Vec3 n = len > 1e-100 && len < 1e100 ? zuli::Vec3{s.x / len, s.y / len, s.z / len} : zuli::Vec3{0, 0, 1};
    const double d = t.x;
    bool sound = moderate({p.x, p.y, p.z, q.x, q.y, q.z, r1, r2, d, b.c.x, b.c.y, b.c.z, b.h.x, b.h.y, b.h.z});
    for (const auto& row : b.R.m) sound = sound && moderate({row[0], row[1], row[2]});
    switch (bits % 6) {
        case 0: zuli::plane_sphere_contact(n, d, p, r1, m); check(m, 1); break;
        case 1: zuli::plane_capsule_contact(n, d, p, q, r1, m); check(m, 2); break;
        case 2: zuli::plane_box_contact(n, d, b, m); check(m, zuli::kMaxContacts); break;
        case 3: zuli::sphere_capsule_contact(p, r1, q, t, r2, m); check(m, 1); break;
        case 4: zuli::capsule_capsule_contact(p, q, r1, s, t, r2, m); check(m, 2); break;
        default: {
            // A rotation whose columns are not orthonormal is no box: only
            // the count is checked for those.
            zuli::capsule_box_contact(p, q, r1, b, m);
            check(m, 2);
            for (int i = 0; i < 3; ++i)
                for (int j = 0; j < 3; ++j)
                    sound = sound && fabs(zuli::dot(b.R.col(i), b.R.col(j)) - (i == j)) < 1e-9;
        }
    }
    if (sound) check_sound(m);
#else
#error "set ZULI_FUZZ_ROUTINE to 1 (sphere_sphere), 2 (sphere_box), 3 (box_box), 4 (capsule) or 5 (pairs)"
#endif
    return 0;
}
