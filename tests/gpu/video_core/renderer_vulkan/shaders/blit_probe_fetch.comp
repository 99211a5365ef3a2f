#version 450
#extension GL_EXT_samplerless_texture_functions : require
// Every sample of texel (x, y) as its raw bits, four words a sample, the
// samples of a texel next to each other.
layout(local_size_x = 1) in;
layout(set = 0, binding = 0) uniform texture2DMS image;
layout(set = 0, binding = 1, std430) writeonly buffer Out { uvec4 words[]; };

void main() {
    const ivec2 coord = ivec2(gl_GlobalInvocationID.xy);
    const int samples = textureSamples(image);
    const int base = (coord.y * int(gl_NumWorkGroups.x) + coord.x) * samples;
    for (int s = 0; s < samples; ++s) {
        words[base + s] = floatBitsToUint(texelFetch(image, coord, s));
    }
}
