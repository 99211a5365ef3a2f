#version 460
// Puts the upscaled colour back into the scene image, keeping the scene's
// own alpha. Mode 0 only: a straight copy at equal sizes.

layout(local_size_x = 8, local_size_y = 8, local_size_z = 1) in;

layout(set = 0, binding = 0, rgba16f) uniform readonly image2D upscaled;
layout(set = 0, binding = 1, rgba16f) uniform image2D scene;
layout(set = 0, binding = 2, r8) uniform readonly image2D reactive;
layout(set = 0, binding = 3) uniform texture2D motion;
layout(set = 0, binding = 4) uniform texture2D objects;

layout(push_constant) uniform Params {
    uint mode;
};

void main() {
    const ivec2 p = ivec2(gl_GlobalInvocationID.xy);
    const ivec2 size = imageSize(scene);
    if (p.x >= size.x || p.y >= size.y) {
        return;
    }
    const vec4 prior = imageLoad(scene, p);
    // The game's alpha survives.
    imageStore(scene, p, vec4(imageLoad(upscaled, p).rgb, prior.a));
}
