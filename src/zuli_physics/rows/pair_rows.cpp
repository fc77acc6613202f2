/*
 * Runs each pair kind's contact routine over a range of batch rows and writes the manifolds into
 * caller-owned output arrays, and scans whole sides for input to refuse before a batch starts.
 * Every *_rows function hands each_row a lambda that reads both bodies' rows and calls the
 * single-pair routine. each_row resolves a row's pair through PairRows::rows, runs the lambda only
 * when both indices lie inside their sides, and always ends with ContactRows::store.
 * first_bad_pair, first_negative and first_not_unit each report only the first failing element.
 */
#include "pair_rows.hpp"

#include <cstring>

#include "geometry/distance.hpp"
#include "narrow/box_box.hpp"
#include "narrow/capsule_box.hpp"
#include "narrow/capsule_capsule.hpp"
#include "narrow/plane.hpp"
#include "narrow/sphere_box.hpp"
#include "narrow/sphere_capsule.hpp"
#include "narrow/sphere_sphere.hpp"

namespace zuli {

// Scans in row order and tests side A before side B, so a row with both indices outside reports
// side A. For example, rows_a = 3, rows_b = 4 and pair row 2 = (1, 5) returns {2, 1, 5}. With P =
// 0 it returns the default, row -1.
BadPair first_bad_pair(const PairRows& pairs, std::ptrdiff_t P) {
    for (std::ptrdiff_t p = 0; p < P; ++p) {
        std::int64_t a = pairs.a(p), b = pairs.b(p);
        if (a < 0 || a >= pairs.rows_a) return {p, 0, a};
        if (b < 0 || b >= pairs.rows_b) return {p, 1, b};
    }
    return {};
}

// Each destination row starts at p times that row's byte size: with slots == 2, row 3's points
// begin 3 * 2 * sizeof(Vec3) bytes in. count takes one byte a row. The three branches differ only
// in how many slots they copy, so the stride always matches the caller's slots.
void ContactRows::store(std::ptrdiff_t p, const Manifold& m) const {
    // m started zeroed and the routines write no slot past the count, so
    // every slot is copied as it stands (sizes fixed, for plain moves).
    count[p] = static_cast<char>(m.count);
    std::memcpy(normal + p * sizeof m.normal, &m.normal, sizeof m.normal);
    if (slots == kMaxContacts) {
        std::memcpy(points + p * sizeof m.points, m.points, sizeof m.points);
        std::memcpy(depths + p * sizeof m.depths, m.depths, sizeof m.depths);
    } else if (slots == 2) {
        std::memcpy(points + p * 2 * sizeof(Vec3), m.points, 2 * sizeof(Vec3));
        std::memcpy(depths + p * 2 * sizeof(double), m.depths, 2 * sizeof(double));
    } else {
        std::memcpy(points + p * sizeof(Vec3), m.points, sizeof(Vec3));
        std::memcpy(depths + p * sizeof(double), m.depths, sizeof(double));
    }
}

namespace {

// Rows [begin, end): contact(i, k, m) for each pair whose rows lie inside
// their sides, then the row's store.
template <class Contact>
[[gnu::always_inline]] inline std::ptrdiff_t each_row(const PairRows& pairs, const ContactRows& out,
                                                      std::ptrdiff_t begin, std::ptrdiff_t end, Contact contact) {
    // Stays -1 until a row's indices fail their check; only the first such row is kept, and later
    // rejected rows are still stored.
    std::ptrdiff_t changed = -1;
    for (std::ptrdiff_t p = begin; p < end; ++p) {
        std::int64_t i, k;
        // Zeroed for every row, so a rejected pair is stored with count 0, normal (0, 0, 0) and
        // zero slots, the same as a separated pair.
        Manifold m{};
        if (pairs.rows(p, i, k))
            contact(i, k, m);
        else if (changed < 0)
            changed = p;
        out.store(p, m);
    }
    return changed;
}

}  // namespace

std::ptrdiff_t box_box_rows(const BoxRows& a, const BoxRows& b, const PairRows& pairs, const ContactRows& out,
                            std::ptrdiff_t begin, std::ptrdiff_t end) {
    return each_row(pairs, out, begin, end,
                    [&](std::int64_t i, std::int64_t k, Manifold& m) { box_box_contact(a.box(i), b.box(k), m); });
}

std::ptrdiff_t sphere_sphere_rows(const SphereRows& a, const SphereRows& b, const PairRows& pairs,
                                  const ContactRows& out, std::ptrdiff_t begin, std::ptrdiff_t end) {
    return each_row(pairs, out, begin, end, [&](std::int64_t i, std::int64_t k, Manifold& m) {
        sphere_sphere_contact(a.c.vec3(i), a.r.at(i), b.c.vec3(k), b.r.at(k), m);
    });
}

std::ptrdiff_t sphere_box_rows(const SphereRows& s, const BoxRows& b, const PairRows& pairs, const ContactRows& out,
                               std::ptrdiff_t begin, std::ptrdiff_t end) {
    return each_row(pairs, out, begin, end, [&](std::int64_t i, std::int64_t k, Manifold& m) {
        sphere_box_contact(s.c.vec3(i), s.r.at(i), b.box(k), m);
    });
}

std::ptrdiff_t plane_sphere_rows(const PlaneRows& a, const SphereRows& b, const PairRows& pairs,
                                 const ContactRows& out, std::ptrdiff_t begin, std::ptrdiff_t end) {
    return each_row(pairs, out, begin, end, [&](std::int64_t i, std::int64_t k, Manifold& m) {
        plane_sphere_contact(a.n.vec3(i), a.d.at(i), b.c.vec3(k), b.r.at(k), m);
    });
}

std::ptrdiff_t plane_capsule_rows(const PlaneRows& a, const CapsuleRows& b, const PairRows& pairs,
                                  const ContactRows& out, std::ptrdiff_t begin, std::ptrdiff_t end) {
    return each_row(pairs, out, begin, end, [&](std::int64_t i, std::int64_t k, Manifold& m) {
        plane_capsule_contact(a.n.vec3(i), a.d.at(i), b.p0.vec3(k), b.p1.vec3(k), b.r.at(k), m);
    });
}

std::ptrdiff_t plane_box_rows(const PlaneRows& a, const BoxRows& b, const PairRows& pairs, const ContactRows& out,
                              std::ptrdiff_t begin, std::ptrdiff_t end) {
    return each_row(pairs, out, begin, end, [&](std::int64_t i, std::int64_t k, Manifold& m) {
        plane_box_contact(a.n.vec3(i), a.d.at(i), b.box(k), m);
    });
}

std::ptrdiff_t sphere_capsule_rows(const SphereRows& a, const CapsuleRows& b, const PairRows& pairs,
                                   const ContactRows& out, std::ptrdiff_t begin, std::ptrdiff_t end) {
    return each_row(pairs, out, begin, end, [&](std::int64_t i, std::int64_t k, Manifold& m) {
        sphere_capsule_contact(a.c.vec3(i), a.r.at(i), b.p0.vec3(k), b.p1.vec3(k), b.r.at(k), m);
    });
}

std::ptrdiff_t capsule_capsule_rows(const CapsuleRows& a, const CapsuleRows& b, const PairRows& pairs,
                                    const ContactRows& out, std::ptrdiff_t begin, std::ptrdiff_t end) {
    return each_row(pairs, out, begin, end, [&](std::int64_t i, std::int64_t k, Manifold& m) {
        capsule_capsule_contact(a.p0.vec3(i), a.p1.vec3(i), a.r.at(i), b.p0.vec3(k), b.p1.vec3(k), b.r.at(k), m);
    });
}

std::ptrdiff_t capsule_box_rows(const CapsuleRows& a, const BoxRows& b, const PairRows& pairs,
                                const ContactRows& out, std::ptrdiff_t begin, std::ptrdiff_t end) {
    return each_row(pairs, out, begin, end, [&](std::int64_t i, std::int64_t k, Manifold& m) {
        capsule_box_contact(a.p0.vec3(i), a.p1.vec3(i), a.r.at(i), b.box(k), m);
    });
}

// Scans row by row and, within a row, column by column, so the first negative column of the
// earliest row is reported. NaN fails v < 0 and is never reported.
BadRow first_negative(const Strided& values, std::ptrdiff_t rows, int columns) {
    for (std::ptrdiff_t i = 0; i < rows; ++i)
        for (int j = 0; j < columns; ++j) {
            const double v = values.at(i, j);
            if (v < 0) return {i, j, v};
        }
    return {};
}

BadRow first_not_unit(const Strided& normals, std::ptrdiff_t rows) {
    for (std::ptrdiff_t i = 0; i < rows; ++i) {
        const Vec3 n = normals.vec3(i);
        // Both bounds are tested. For example, len = 1 + 2e-9 lies outside 1 ± kUnitTolerance and
        // is returned as the row's value.
        const double len = norm3(n.x, n.y, n.z);
        // NaN passes: a plane that is not finite gives no contact.
        if (len > 1 + kUnitTolerance || len < 1 - kUnitTolerance) return {i, 0, len};
    }
    return {};
}

}  // namespace zuli
