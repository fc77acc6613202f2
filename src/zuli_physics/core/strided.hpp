// Reading the caller's arrays in place: float64 elements at any byte
// strides, and integer indices of 4 or 8 bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "vec3.hpp"

static_assert(sizeof(zuli::Mat3) == 9 * sizeof(double), "a dense 3x3 block is copied whole");

namespace zuli {

// Element (i, j, k) of a float64 array at base + i*s[0] + j*s[1] + k*s[2]
// bytes. Any strides are allowed (0 broadcasts; negative runs backwards), and
// elements are copied out, so the data need not be aligned.
struct Strided {
    const char* base;
    std::ptrdiff_t s[3];

    double at(std::ptrdiff_t i, int j = 0, int k = 0) const {
        double v;
        std::memcpy(&v, base + i * s[0] + j * s[1] + k * s[2], sizeof v);
        return v;
    }
    // Rows stored densely (the usual case) are copied whole, which the
    // compiler turns into a few wide loads.
    Vec3 vec3(std::ptrdiff_t i) const {
        if (s[1] == sizeof(double)) {
            Vec3 v;
            std::memcpy(&v, base + i * s[0], sizeof v);
            return v;
        }
        return {at(i, 0), at(i, 1), at(i, 2)};
    }
    Mat3 mat3(std::ptrdiff_t i) const {
        Mat3 R;
        if (s[1] == 3 * sizeof(double) && s[2] == sizeof(double)) {
            std::memcpy(&R, base + i * s[0], sizeof R);
            return R;
        }
        for (int r = 0; r < 3; ++r)
            for (int c = 0; c < 3; ++c) R.m[r][c] = at(i, r, c);
        return R;
    }
};

// One value for every row: a stride of 0 on a value the caller keeps alive.
inline Strided broadcast(const double& value) { return {reinterpret_cast<const char*>(&value), {0, 0, 0}}; }

// An integer index element of 4 or 8 bytes (int32 or int64), unaligned.
// The value is read once: the empty asm makes it opaque, so that the compiler
// cannot load it again from memory after a caller has checked it (the
// caller's array may change meanwhile: another thread or process may write
// it while the interpreter lock is released).
inline std::int64_t read_index(const char* at, int width) {
    std::int64_t v;
    if (width == 4) {
        std::int32_t narrow;
        std::memcpy(&narrow, at, sizeof narrow);
        v = narrow;
    } else {
        std::memcpy(&v, at, sizeof v);
    }
    asm("" : "+r"(v));
    return v;
}

}  // namespace zuli
