#version 450
// The minimal upscaler core: each output texel samples the colour input
// bilinearly at its centre, mapped into the render area.
layout(local_size_x = 8, local_size_y = 8) in;

layout(set = 0, binding = 0) uniform sampler2D color;
layout(set = 0, binding = 1) uniform writeonly image2D target;

layout(push_constant) uniform Resample {
    vec2 scale; // render size / upscale size / colour image size
    uvec2 size; // upscale size
} pc;

void main() {
    const uvec2 pos = gl_GlobalInvocationID.xy;
    if (pos.x >= pc.size.x || pos.y >= pc.size.y) {
        return;
    }
    const vec2 uv = (vec2(pos) + 0.5) * pc.scale;
    imageStore(target, ivec2(pos), textureLod(color, uv, 0.0));
}
