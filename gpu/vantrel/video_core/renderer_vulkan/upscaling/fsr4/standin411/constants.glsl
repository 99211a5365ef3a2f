// The replay's main constants (104 bytes), named as the captured passes
// name them.
layout(set = 0, binding = 0, std140) uniform MainConstantsBlock {
    float inv_output_width;
    float inv_output_height;
    float output_over_render_x;
    float output_over_render_y;
    float render_over_output_x;
    float render_over_output_y;
    float jitter_x;
    float jitter_y;
    float motion_to_uv_x;
    float motion_to_uv_y;
    float max_output_width;
    float max_output_height;
    float max_render_width;
    float max_render_height;
    uint reserved0;
    uint reserved1;
    uint output_width;
    uint output_height;
    uint reset;
    uint render_width;
    uint render_height;
    float pre_exposure;
    float previous_pre_exposure;
    uint sharpen;
    float sharpness;
    uint reserved2;
} MLSR_Optimized_Constants;
