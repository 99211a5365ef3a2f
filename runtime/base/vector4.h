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
