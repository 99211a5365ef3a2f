#version 450
#extension GL_EXT_samplerless_texture_functions : require
// Nearest-texel depth copy between sizes that keeps only the fragments whose
// source stencil has the pushed bit: drawn once per bit with that bit as the
// stencil reference and write mask, it rebuilds the stencil without export.
layout(origin_upper_left) in vec4 gl_FragCoord;
layout(depth_any) out float gl_FragDepth;
layout(location = 0) in vec2 uv;
layout(set = 0, binding = 0) uniform texture2D src_depth;
layout(set = 0, binding = 1) uniform utexture2D src_stencil;
layout(push_constant) uniform StencilBit {
    uint bit;
} pc;

void main() {
    const ivec2 size = textureSize(src_depth, 0);
    const ivec2 coord = min(ivec2(uv * vec2(size)), size - 1);
    if (pc.bit != 0u && (texelFetch(src_stencil, coord, 0).r & pc.bit) == 0u) {
        discard;
    }
    gl_FragDepth = texelFetch(src_depth, coord, 0).r;
}
