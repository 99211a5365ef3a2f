#version 450
// The presenter's last pass over a frame: black outside the picture
// rectangle (movie bars); otherwise the sample, passed through for HDR
// output, else optionally decoded from sRGB and encoded with the display
// curve under the game's gamma.
#extension GL_GOOGLE_include_directive : require
layout(location = 0) in vec2 uv;
layout(location = 0) out vec4 color;

layout(set = 0, binding = 0) uniform sampler2D texSampler;

layout(push_constant) uniform settings {
    float gamma;
    uint hdr;
    uint srgb_input;
    // Width in the low 16 bits, height in the high 16 bits of the frame
    // drawn into.
    uint frame_size;
    // x0, y0, x1, y1 in texture coordinates.
    vec4 picture;
} pp;

#include "display_curve.glsl"

// An input of the frame's own size is read texel for texel: a filtered
// sample at a texel's centre need not return that texel exactly.
vec4 Sample() {
    const ivec2 frame = ivec2(int(pp.frame_size & 0xFFFFu), int(pp.frame_size >> 16));
    if (textureSize(texSampler, 0) == frame) {
        return texelFetch(texSampler, ivec2(gl_FragCoord.xy), 0);
    }
    return texture(texSampler, uv);
}

void main() {
    if (OutsidePicture(uv, pp.picture)) {
        color = vec4(0.0, 0.0, 0.0, 1.0);
        return;
    }
    color = PostProcess(Sample(), pp.gamma, pp.hdr, pp.srgb_input);
}
