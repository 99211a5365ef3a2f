#version 450
#extension GL_EXT_samplerless_texture_functions : require
#extension GL_ARB_shader_stencil_export : require
// Nearest-texel depth and stencil copy between sizes, stencil written as the
// fragment's reference.
layout(origin_upper_left) in vec4 gl_FragCoord;
layout(depth_any) out float gl_FragDepth;
layout(location = 0) in vec2 uv;
layout(set = 0, binding = 0) uniform texture2D src_depth;
layout(set = 0, binding = 1) uniform utexture2D src_stencil;

void main() {
    const ivec2 size = textureSize(src_depth, 0);
    const ivec2 coord = min(ivec2(uv * vec2(size)), size - 1);
    gl_FragDepth = texelFetch(src_depth, coord, 0).r;
    gl_FragStencilRefARB = int(texelFetch(src_stencil, coord, 0).r);
}
