// The upscaler tests' analytic scene, in output pixels: a sky band at the
// far plane, a plane of fine detail (a zone plate on the left, one-pixel
// stripes at four angles on the right) and a nearer square that moves by
// `square_velocity` output pixels a frame. The camera stands still.

layout(push_constant) uniform SceneParams {
    vec2 render_size;
    vec2 output_size;
    vec2 jitter;          // render pixels
    vec2 square_velocity; // output pixels per frame
    float frame;
};

const float kPlaneDepth = 0.5;
const float kSquareDepth = 0.25;

// Colour and depth at o (output pixels); motion: current to previous, in
// output pixels.
vec4 Scene(vec2 o, out vec2 motion) {
    const vec2 size = output_size;
    const vec2 square = vec2(0.75, 0.6) * size + square_velocity * frame;
    const float half_side = 0.12 * size.y;
    motion = vec2(0.0);
    if (all(lessThan(abs(o - square), vec2(half_side)))) {
        motion = -square_velocity;
        // A checker that moves with the square, brighter than white.
        const ivec2 cell = ivec2(floor((o - square) / 4.0));
        const float check = ((cell.x + cell.y) & 1) == 0 ? 1.0 : 0.4;
        return vec4(vec3(1.6, 0.55, 0.2) * check, kSquareDepth);
    }
    if (o.y < 0.2 * size.y) {
        return vec4(vec3(0.35, 0.55, 0.95) * (0.6 + 0.4 * o.y / (0.2 * size.y)), 1.0);
    }
    if (o.x < 0.5 * size.x) {
        // The local frequency rises to 0.5 cycles a pixel at the rim.
        const vec2 d = o - vec2(0.25, 0.6) * size;
        const float k = 1.5707963 / (0.4 * size.y);
        const float v = 0.5 + 0.5 * cos(k * dot(d, d));
        return vec4(vec3(0.9, 0.85, 0.8) * v, kPlaneDepth);
    }
    const int band = clamp(int(floor((o.y - 0.2 * size.y) / (0.2 * size.y))), 0, 3);
    const float angle = radians(30.0 * float(band));
    const float along = dot(o, vec2(cos(angle), sin(angle)));
    const float v = fract(along * 0.5) < 0.5 ? 1.0 : 0.0;
    return vec4(mix(vec3(0.1), vec3(0.9), v), kPlaneDepth);
}

// Render texel q holds the scene at q + 0.5 - jitter (render pixels).
vec2 OutputPosition(vec2 render_position) {
    return render_position * output_size / render_size;
}
