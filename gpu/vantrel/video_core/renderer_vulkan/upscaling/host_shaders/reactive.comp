#version 460
// Reactive mask: how much the blended draws changed each pixel of the scene
// colour, relative to the brighter of the two states.

layout(local_size_x = 8, local_size_y = 8, local_size_z = 1) in;

layout(set = 0, binding = 0, rgba16f) uniform readonly image2D opaque;
layout(set = 0, binding = 1, rgba16f) uniform readonly image2D scene;
layout(set = 0, binding = 2, r8) uniform writeonly image2D reactive;

layout(push_constant) uniform Params {
    float scale;
    float max_value;
    float threshold;
};

float Largest(vec3 c) {
    return max(c.r, max(c.g, c.b));
}

void main() {
    const ivec2 p = ivec2(gl_GlobalInvocationID.xy);
    const ivec2 size = imageSize(scene);
    if (p.x >= size.x || p.y >= size.y) {
        return;
    }
    const vec3 before = max(imageLoad(opaque, p).rgb, vec3(0.0));
    const vec3 after = max(imageLoad(scene, p).rgb, vec3(0.0));
    const float peak = max(Largest(after), Largest(before));
    // The floor keeps two black pixels from dividing by zero.
    const float change = Largest(abs(after - before)) / max(peak, 0.001);
    const float value = change * scale;
    imageStore(reactive, p, vec4(value < threshold ? 0.0 : min(value, max_value)));
}
