#version 460
#extension GL_EXT_samplerless_texture_functions : require
// Puts the upscaled colour back into the scene image, keeping the scene's
// own alpha. Mode 1 shows the reactive mask in red over a darkened image,
// mode 2 the motion length in red and object pixels in green.

layout(local_size_x = 8, local_size_y = 8, local_size_z = 1) in;

layout(set = 0, binding = 0, rgba16f) uniform readonly image2D upscaled;
layout(set = 0, binding = 1, rgba16f) uniform image2D scene;
layout(set = 0, binding = 2, r8) uniform readonly image2D reactive;
layout(set = 0, binding = 3) uniform texture2D motion;
layout(set = 0, binding = 4) uniform texture2D objects;

layout(push_constant) uniform Params {
    uint mode;
};

// The texel of a smaller image under scene pixel p, in integer steps.
ivec2 Source(ivec2 p, ivec2 source_size, ivec2 scene_size) {
    return min(p * source_size / scene_size, source_size - 1);
}

void main() {
    const ivec2 p = ivec2(gl_GlobalInvocationID.xy);
    const ivec2 size = imageSize(scene);
    if (p.x >= size.x || p.y >= size.y) {
        return;
    }
    const vec4 prior = imageLoad(scene, p);
    vec3 color = imageLoad(upscaled, p).rgb;
    if (mode == 1u) {
        const float mask = imageLoad(reactive, Source(p, imageSize(reactive), size)).r;
        color = mix(color * 0.25, vec3(4.0, 0.0, 0.0), mask);
    } else if (mode == 2u) {
        const ivec2 motion_size = textureSize(motion, 0);
        const ivec2 source = Source(p, motion_size, size);
        const vec2 mv = texelFetch(motion, source, 0).xy;
        const bool object = textureSize(objects, 0) == motion_size && texelFetch(objects, source, 0).z > 0.99;
        const float luma = dot(min(color, vec3(1.0)), vec3(0.3, 0.6, 0.1));
        color = vec3(luma * 0.3) + vec3(clamp(length(mv) / 8.0, 0.0, 1.0), object ? 0.6 : 0.0, 0.0);
    }
    // The game's alpha survives.
    imageStore(scene, p, vec4(color, prior.a));
}
