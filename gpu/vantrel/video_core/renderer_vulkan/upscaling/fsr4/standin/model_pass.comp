#version 450
// Stand-in model, pass PASS of 12: moves the band of scratch words from one
// region to the other (odd passes from region 0 to 1, even passes back),
// adding an initializer word to each, and marks the chain when the pass
// before it did and its share of the initializers (every twelfth word) is
// as the file must hold it. Built once per pass; its entry point is renamed
// per pass by the compiler.
#extension GL_GOOGLE_include_directive : require

#include "standin_pattern.h"

#ifndef PASS
#error "build with -DPASS=n"
#endif

layout(local_size_x = 64, local_size_y = 1, local_size_z = 1) in;

// All four bindings but the initializers are the one scratch buffer.
layout(set = 0, binding = 0, std430) readonly buffer ScratchIn {
    uint source[];
};
layout(set = 0, binding = 1, std430) readonly buffer Initializers {
    uint initializers[];
};
layout(set = 0, binding = 2, std430) writeonly buffer ScratchOut {
    uint destination[];
};
layout(set = 0, binding = 3, std430) buffer Marks {
    uint marks[];
};

void Mark() {
    const uint count = uint(initializers.length());
    uint ok = count == KW_FSR4_INITIALIZER_WORDS ? 1u : 0u;
    for (uint j = uint(PASS) - 1u; j < count; j += 12u) {
        if (initializers[j] != KW_FSR4_INITIALIZER_WORD(j)) {
            ok = 0u;
        }
    }
    const uint chain = marks[PASS - 1] == KW_FSR4_MARK(uint(PASS) - 1u, 3u) ? 2u : 0u;
    marks[PASS] = KW_FSR4_MARK(uint(PASS), ok | chain);
}

void main() {
    const uint i = gl_GlobalInvocationID.y * gl_NumWorkGroups.x * gl_WorkGroupSize.x + gl_GlobalInvocationID.x;
    if (i == 0u) {
        Mark();
    }
    const uint region = (uint(source.length()) - KW_FSR4_BAND_START) / 2u;
    const uint from = KW_FSR4_BAND_START + ((uint(PASS) - 1u) % 2u) * region;
    const uint to = KW_FSR4_BAND_START + (uint(PASS) % 2u) * region;
    const uint count = uint(initializers.length());
    if (i < region && count != 0u) {
        destination[to + i] = source[from + i] + initializers[(i + uint(PASS)) % count];
    }
}
