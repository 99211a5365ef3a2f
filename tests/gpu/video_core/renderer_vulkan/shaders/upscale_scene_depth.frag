#version 460
// The scene's depth at each render texel, as the fragment depth.
#extension GL_GOOGLE_include_directive : require

#include "upscale_scene.glsl"

void main() {
    vec2 motion;
    gl_FragDepth = Scene(OutputPosition(gl_FragCoord.xy - jitter), motion).a;
}
