// The post-processing of one texel of the game's picture, shared by the
// post-processing pass and the sharpening pass's variant that writes the
// frame itself: black outside the picture rectangle (movie bars), HDR
// colour passed through, optionally decoded from sRGB, and encoded with the
// display curve under the game's gamma (1.0 gives the sRGB curve).

vec3 Gamma(vec3 x, float gamma) {
    const vec3 curve = 1.055 * pow(x, vec3(1.0 / (3.4 - gamma))) - 0.055;
    return mix(curve, x * 12.92 / gamma, lessThan(x, vec3(0.0031308)));
}

vec3 Degamma(vec3 x) {
    const vec3 curve = pow(max(x + 0.055, vec3(0.0)) / 1.055, vec3(2.4));
    return mix(curve, x / 12.92, lessThan(x, vec3(0.040449936)));
}

// `picture` is x0, y0, x1, y1 in texture coordinates, `uv` the pixel's
// centre in them.
bool OutsidePicture(vec2 uv, vec4 picture) {
    return any(lessThan(uv, picture.xy)) || any(greaterThan(uv, picture.zw));
}

vec4 PostProcess(vec4 texel, float gamma, uint hdr, uint srgb_input) {
    if (hdr != 0u) {
        return texel;
    }
    if (srgb_input != 0u) {
        texel.rgb = Degamma(texel.rgb);
    }
    return vec4(Gamma(texel.rgb, gamma), texel.a);
}
