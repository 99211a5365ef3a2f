// Four lanes of the compiler's vector types, loaded and stored at any
// alignment: the inner loops of the mixers and the sample conversion run
// on them whatever the optimiser's cost model decides. Each lane's
// arithmetic is the scalar arithmetic, so results match a scalar loop bit
// for bit.
#pragma once

#include <cstring>

#include "types.h"

typedef float f32x4 __attribute__((vector_size(16)));
typedef s32 s32x4 __attribute__((vector_size(16)));
typedef s16 s16x4 __attribute__((vector_size(8)));
typedef s16 s16x8 __attribute__((vector_size(16)));

template <typename V, typename T>
inline V load4(const T* at) {
    V v;
    std::memcpy(&v, at, sizeof v);
    return v;
}

template <typename V, typename T>
inline void store4(T* at, V v) {
    std::memcpy(at, &v, sizeof v);
}

inline f32x4 splat4(float x) { return f32x4{x, x, x, x}; }

// Eight s16 lanes as floats in two vectors: each lane paired with itself and
// shifted down, which is a sign extension in two instructions.
inline void widen8(s16x8 v, f32x4* low, f32x4* high) {
    const s32x4 l = reinterpret_cast<s32x4>(__builtin_shufflevector(v, v, 0, 0, 1, 1, 2, 2, 3, 3)) >> 16;
    const s32x4 h = reinterpret_cast<s32x4>(__builtin_shufflevector(v, v, 4, 4, 5, 5, 6, 6, 7, 7)) >> 16;
    *low = __builtin_convertvector(l, f32x4);
    *high = __builtin_convertvector(h, f32x4);
}
