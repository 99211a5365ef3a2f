#version 450
#extension GL_EXT_samplerless_texture_functions : require
// The depth of sample i is channel i of the colour texel under uv. Past four
// samples the last channel serves.
layout(set = 0, binding = 0) uniform texture2D color;
layout(location = 0) in vec2 uv;

void main() {
    const ivec2 coord = ivec2(uv * vec2(textureSize(color, 0)));
    const vec4 val = texelFetch(color, coord, 0);
    const int channel = min(gl_SampleID, 3);
#ifdef LIGHTING_TEST
    // A zero channel of samples 1 to 3 takes the red channel's depth.
    gl_FragDepth = (channel != 0 && val[channel] == 0.0) ? val[0] : val[channel];
#else
    gl_FragDepth = val[channel];
#endif
}
