// The main constants of the pre and post passes (104 bytes, binding 43).
layout(set = 0, binding = 43, std140) uniform MainConstants {
    vec2 inv_output_size;
    vec2 output_over_render;
    vec2 render_over_output;
    vec2 jitter;
    // Turns the motion image's values into output UV.
    vec2 motion_to_uv;
    vec2 max_output_size;
    vec2 max_render_size;
    uint reserved0;
    uint reserved1;
    uint width8;
    uint height8;
    uint reset;
    uint render_width;
    uint render_height;
    float pre_exposure;
    float previous_pre_exposure;
    uint sharpen;
    float sharpness;
    uint reserved2;
};

uvec2 OutputSize() {
    return uvec2(round(1.0 / inv_output_size));
}

uvec2 RenderSize() {
    return uvec2(render_width, render_height);
}
