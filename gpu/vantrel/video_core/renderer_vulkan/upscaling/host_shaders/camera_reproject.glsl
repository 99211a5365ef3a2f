// The camera reprojection the motion pass and its debug overlay share: the
// push constants both take, and the offset of one depth sample from this
// frame's camera to the last one's.

layout(push_constant) uniform Constants {
    vec4 reproject[3];
    vec4 proj;
    vec4 prev_proj;
    vec2 size;
    vec2 jitter;
    vec2 previous_jitter;
    uint mode;
};

struct CameraSample {
    vec2 uv;     // the pixel's centre, 0..1
    bool sky;    // depth at the far plane
    float z;     // view depth (1 for the sky)
    vec2 motion; // scene pixels, y downwards, to where the surface was
};

CameraSample ReprojectCamera(ivec2 p, float d) {
    CameraSample s;
    s.uv = (vec2(p) + 0.5) / size;
    const vec2 scene_uv = s.uv - jitter / size;
    const vec2 ndc = vec2(2.0 * scene_uv.x - 1.0, 1.0 - 2.0 * scene_uv.y);
    // The far plane is a direction: the camera's translation does not move it.
    s.sky = d >= 1.0;
    const float denom = min(d - proj.z, -1e-8);
    s.z = s.sky ? 1.0 : proj.w / denom;
    const vec4 view = vec4(ndc.x * s.z / proj.x, ndc.y * s.z / proj.y, s.z, s.sky ? 0.0 : 1.0);
    const vec3 prev_view = vec3(dot(reproject[0], view), dot(reproject[1], view), dot(reproject[2], view));
    const vec2 prev_ndc = vec2(prev_view.x * prev_proj.x, prev_view.y * prev_proj.y) / max(prev_view.z, 1e-4);
    const vec2 prev_uv = vec2(0.5 * prev_ndc.x + 0.5, 0.5 - 0.5 * prev_ndc.y);
    s.motion = (prev_uv - scene_uv) * size;
    return s;
}
