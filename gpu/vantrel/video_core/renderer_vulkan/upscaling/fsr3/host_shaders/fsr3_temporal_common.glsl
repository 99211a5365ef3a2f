// The temporal core's bindings and constants, shared by its passes: each
// pass pushes the whole set and reads only what it needs.

layout(set = 0, binding = 0) uniform sampler2D color_tex;
layout(set = 0, binding = 1) uniform sampler2D depth_tex;
layout(set = 0, binding = 2) uniform sampler2D motion_tex;
layout(set = 0, binding = 3) uniform sampler2D reactive_tex;
layout(set = 0, binding = 7) uniform sampler2D history_tex;

layout(push_constant) uniform Params {
    vec2 render_size;   // the render area of the inputs
    vec2 output_size;   // the upscale area of the output
    vec2 jitter;        // render texel q holds the scene at q + 0.5 - jitter
    vec2 motion_scale;  // input motion times this: render pixels, current to previous
    vec2 camera;        // near, far (far <= near: raw depth is compared)
    float sharpness;
    uint flags;
};

const uint kHdr = 1u;
const uint kDepthInverted = 2u;
const uint kInfiniteDepth = 4u;
const uint kReset = 8u;
const uint kReactive = 16u;
const uint kSharpen = 32u;

ivec2 ClampTexel(ivec2 q, vec2 size) {
    return clamp(q, ivec2(0), ivec2(size) - 1);
}

// Depth with nearer always smaller.
float NearFirst(float d) {
    return (flags & kDepthInverted) != 0u ? 1.0 - d : d;
}

// Distance from the camera, for comparisons that hold at any depth.
float ViewDistance(float d) {
    const float near = camera.x;
    const float far = camera.y;
    if ((flags & kInfiniteDepth) != 0u && near > 0.0) {
        return near / max(1.0 - d, 1e-7);
    }
    if (near <= 0.0 || far <= near) {
        return d;
    }
    return near * far / max(far - d * (far - near), 1e-7);
}
