// Short vectors of lanes (GCC vector extensions) and the one CPU-dispatch
// rule of the library.
//
// Each lane computes exactly the scalar expression, in the same order and
// without contraction, so lanes give the scalar bits. Comparisons give a mask
// per lane: all bits set (-1) or clear.
#pragma once

namespace zuli {

typedef double F64x2 __attribute__((vector_size(16)));
typedef long long Mask64x2 __attribute__((vector_size(16)));
typedef double F64x4 __attribute__((vector_size(32)));
typedef long long Mask64x4 __attribute__((vector_size(32)));
typedef float F32x4 __attribute__((vector_size(16)));
typedef int Mask32x4 __attribute__((vector_size(16)));
typedef unsigned U32x4 __attribute__((vector_size(16)));

// Routines with an AVX2 copy (four double lanes in one register) compile it
// with __attribute__((target("avx2"))) beside the baseline copy and call it
// when this says so; both copies give the same bits. Asked once.
inline bool cpu_has_avx2() {
    static const bool avx2 = __builtin_cpu_supports("avx2");
    return avx2;
}

// Bit k set for lane k whose mask is set. (Vectors of four doubles pass by
// reference: by value they would change the calling convention between
// the AVX2 copies and the baseline.)
inline int lane_bits(const Mask64x4& m) { return static_cast<int>((m[0] & 1) | (m[1] & 2) | (m[2] & 4) | (m[3] & 8)); }
inline int lane_bits(const Mask32x4& m) { return static_cast<int>((m[0] & 1) | (m[1] & 2) | (m[2] & 4) | (m[3] & 8)); }

}  // namespace zuli
