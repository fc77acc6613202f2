// Contacts for many body pairs at once, over arrays read in place.
//
// Each row runs exactly the single-pair routine (sphere_sphere_contact,
// box_box_contact, plane_box_contact, ...) and stores its manifold, so a batch
// gives, row by row, the bits a single call gives. Rows are independent:
// any split of [0, P) into ranges, in any order, gives the same output.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/manifold.hpp"
#include "core/shape_rows.hpp"

namespace zuli {

// Which rows row p of a batch pairs: from a (P, 2) integer array of 4- or
// 8-byte elements, or, with no array, rows p * step_a and p * step_b (a side
// of one row has step 0). Sides A and B have rows_a and rows_b rows.
struct PairRows {
    const char* base = nullptr;
    std::ptrdiff_t s0 = 0, s1 = 0;
    int width = 0;
    std::ptrdiff_t step_a = 1, step_b = 1;
    std::int64_t rows_a = 0, rows_b = 0;

    std::int64_t a(std::ptrdiff_t p) const { return base ? read(base + p * s0) : p * step_a; }
    std::int64_t b(std::ptrdiff_t p) const { return base ? read(base + p * s0 + s1) : p * step_b; }
    // Rows a(p) and b(p), each read once, when both lie inside their sides.
    // Indices from an array are checked where they are used, even after
    // first_bad_pair() found none outside: the array may have changed since.
    bool rows(std::ptrdiff_t p, std::int64_t& i, std::int64_t& k) const {
        i = a(p);
        k = b(p);
        return !base || (i >= 0 && i < rows_a && k >= 0 && k < rows_b);
    }

private:
    std::int64_t read(const char* at) const { return read_index(at, width); }
};

// A pair row whose index lies outside its side.
struct BadPair {
    std::ptrdiff_t row = -1;  // -1: every pair is in range
    int side = 0;             // 0: side A, 1: side B
    std::int64_t index = 0;
};

// The first of P pairs with an index outside [0, rows_a) or [0, rows_b).
BadPair first_bad_pair(const PairRows& pairs, std::ptrdiff_t P);

// C-contiguous outputs for P rows of `slots` contacts: count (P,), normal
// (P, 3), points (P, slots, 3), depths (P, slots). Every element of a row is
// written: the slots at and past the row's count hold 0.0, and a separated
// row has the normal (0, 0, 0). The arrays are given by their first bytes:
// a caller's array may be unaligned (NumPy allows it), so elements are
// copied in, never stored through a typed pointer.
struct ContactRows {
    char* count;
    char* normal;
    char* points;
    char* depths;
    int slots;  // 1, 2 or kMaxContacts: the most contacts of the pair kind

    void store(std::ptrdiff_t p, const Manifold& m) const;
};

// Rows [begin, end) of a batch. Each returns the first of them whose pair
// had an index outside its side when read (only when the pairs changed
// after first_bad_pair() passed them), or -1; such a row is stored as a
// separated one, and no body row outside a side is ever read.
std::ptrdiff_t box_box_rows(const BoxRows& a, const BoxRows& b, const PairRows& pairs, const ContactRows& out,
                            std::ptrdiff_t begin, std::ptrdiff_t end);
std::ptrdiff_t sphere_sphere_rows(const SphereRows& a, const SphereRows& b, const PairRows& pairs,
                                  const ContactRows& out, std::ptrdiff_t begin, std::ptrdiff_t end);
std::ptrdiff_t sphere_box_rows(const SphereRows& s, const BoxRows& b, const PairRows& pairs, const ContactRows& out,
                               std::ptrdiff_t begin, std::ptrdiff_t end);
std::ptrdiff_t plane_sphere_rows(const PlaneRows& a, const SphereRows& b, const PairRows& pairs,
                                 const ContactRows& out, std::ptrdiff_t begin, std::ptrdiff_t end);
std::ptrdiff_t plane_capsule_rows(const PlaneRows& a, const CapsuleRows& b, const PairRows& pairs,
                                  const ContactRows& out, std::ptrdiff_t begin, std::ptrdiff_t end);
std::ptrdiff_t plane_box_rows(const PlaneRows& a, const BoxRows& b, const PairRows& pairs, const ContactRows& out,
                              std::ptrdiff_t begin, std::ptrdiff_t end);
std::ptrdiff_t sphere_capsule_rows(const SphereRows& a, const CapsuleRows& b, const PairRows& pairs,
                                   const ContactRows& out, std::ptrdiff_t begin, std::ptrdiff_t end);
std::ptrdiff_t capsule_capsule_rows(const CapsuleRows& a, const CapsuleRows& b, const PairRows& pairs,
                                    const ContactRows& out, std::ptrdiff_t begin, std::ptrdiff_t end);
std::ptrdiff_t capsule_box_rows(const CapsuleRows& a, const BoxRows& b, const PairRows& pairs,
                                const ContactRows& out, std::ptrdiff_t begin, std::ptrdiff_t end);

// The first row of a side whose value is out of the routines' domain, for
// the refusals before a batch runs: a negative radius or half-extent (NaN is
// not negative: it gives no contact), or a plane normal whose length is not
// 1 within kUnitTolerance. row is -1 when every row is fine.
inline constexpr double kUnitTolerance = 1e-9;
struct BadRow {
    std::ptrdiff_t row = -1;
    int column = 0;  // the half-extent's axis, for boxes
    double value = 0;
};
BadRow first_negative(const Strided& values, std::ptrdiff_t rows, int columns);
BadRow first_not_unit(const Strided& normals, std::ptrdiff_t rows);

}  // namespace zuli
