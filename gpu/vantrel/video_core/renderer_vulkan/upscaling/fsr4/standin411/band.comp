#version 450
// Stand-in model pass PASS (its number in the replay's order), one of the
// passN and passN_post passes: checks the initializers and the tensor
// sizes, moves the band of scratch words to the other region, and leaves
// its mark. Built with LOCAL_X as its width.
#extension GL_GOOGLE_include_directive : require

#include "standin411_pattern.h"

layout(local_size_x = LOCAL_X, local_size_y = 1, local_size_z = 1) in;

layout(set = 0, binding = 0, std430) buffer ScratchBlock {
    uint words[];
} ScratchBuffer_1;
layout(set = 0, binding = 1, std430) readonly buffer InitializerBlock {
    uint words[];
} InitializerBuffer;
layout(set = 0, binding = 2, std140) uniform TensorSizesBlock {
    uvec4 sizes[17];
} CsTensorSizes;

const uint kShift[17] = uint[](1, 0, 1, 1, 2, 2, 2, 3, 3, 3, 2, 2, 1, 1, 0, 0, 0);
const uint kStep = PASS - KW_FSR411_FIRST_BAND_PASS;

void main() {
    const uint invocations = gl_NumWorkGroups.x * gl_NumWorkGroups.y * gl_WorkGroupSize.x;
    const uint id = (gl_GlobalInvocationID.y * gl_NumWorkGroups.x * gl_WorkGroupSize.x) + gl_GlobalInvocationID.x;
    const uint source = KW_FSR411_BAND_START + (kStep % 2u) * KW_FSR411_BAND_WORDS;
    const uint target = KW_FSR411_BAND_START + ((kStep + 1u) % 2u) * KW_FSR411_BAND_WORDS;
    for (uint j = id; j < KW_FSR411_BAND_WORDS; j += invocations) {
        const uint add = InitializerBuffer.words[(j + kStep) % KW_FSR411_INITIALIZER_WORDS];
        ScratchBuffer_1.words[target + j] = kStep == 0u ? add : ScratchBuffer_1.words[source + j] + add;
    }
    if (id != 0u) {
        return;
    }
    bool sound = InitializerBuffer.words[PASS] == KW_FSR411_INITIALIZER_WORD(PASS);
    for (uint k = 0; k < 17; ++k) {
        sound = sound && CsTensorSizes.sizes[k] == uvec4(CsTensorSizes.sizes[14].xy >> kShift[k], 0, 0);
    }
    const bool chained = ScratchBuffer_1.words[PASS - 1u] == KW_FSR411_MARK(PASS - 1u, 3u);
    ScratchBuffer_1.words[PASS] = KW_FSR411_MARK(PASS, (sound ? 1u : 0u) | (chained ? 2u : 0u));
}
