#version 460
// A bilinear upscale of a rendered frame to the output size.

layout(local_size_x = 8, local_size_y = 8, local_size_z = 1) in;

layout(set = 0, binding = 0) uniform sampler2D color_tex;
layout(set = 0, binding = 1, rgba32f) uniform writeonly image2D upscaled_img;

void main() {
    const ivec2 p = ivec2(gl_GlobalInvocationID.xy);
    const ivec2 size = imageSize(upscaled_img);
    if (p.x >= size.x || p.y >= size.y) {
        return;
    }
    imageStore(upscaled_img, p, vec4(texture(color_tex, (vec2(p) + 0.5) / vec2(size)).rgb, 1.0));
}
