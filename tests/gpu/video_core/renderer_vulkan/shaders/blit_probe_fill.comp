#version 450
// Sample s of every texel takes ((s + 1) * 16, 255 - s * 16, s, 255) / 255,
// so that each sample is told apart.
layout(local_size_x = 1) in;
layout(set = 0, binding = 0, rgba8) uniform writeonly image2DMS image;

void main() {
    const ivec2 coord = ivec2(gl_GlobalInvocationID.xy);
    for (int s = 0; s < 4; ++s) {
        imageStore(image, coord, s, vec4((s + 1) * 16, 255 - s * 16, s, 255) / 255.0);
    }
}
