#version 450
// The presenter's last pass over a frame: black outside the picture
// rectangle (movie bars); otherwise the sample, passed through for HDR
// output, else optionally decoded from sRGB and encoded with the display
// curve under the game's gamma.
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

vec3 Gamma(vec3 x) {
    const vec3 curve = 1.055 * pow(x, vec3(1.0 / (3.4 - pp.gamma))) - 0.055;
    return mix(curve, x * 12.92 / pp.gamma, lessThan(x, vec3(0.0031308)));
}

vec3 Degamma(vec3 x) {
    const vec3 curve = pow(max(x + 0.055, vec3(0.0)) / 1.055, vec3(2.4));
    return mix(curve, x / 12.92, lessThan(x, vec3(0.040449936)));
}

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
    if (any(lessThan(uv, pp.picture.xy)) || any(greaterThan(uv, pp.picture.zw))) {
        color = vec4(0.0, 0.0, 0.0, 1.0);
        return;
    }
    vec4 texel = Sample();
    if (pp.hdr != 0u) {
        color = texel;
        return;
    }
    if (pp.srgb_input != 0u) {
        texel.rgb = Degamma(texel.rgb);
    }
    color = vec4(Gamma(texel.rgb), texel.a);
}
