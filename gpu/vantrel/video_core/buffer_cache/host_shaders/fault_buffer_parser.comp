#version 450
#extension GL_ARB_gpu_shader_int64 : require

// One invocation per 32-bit word of the fault buffer: every set bit (a block
// that a shader touched without a GPU buffer) is stored as the block's guest
// address, and the word is cleared.
layout(local_size_x = 64, local_size_y = 1, local_size_z = 1) in;

layout(constant_id = 0) const uint CACHING_PAGEBITS = 12;
layout(constant_id = 1) const uint MAX_PAGE_FAULTS = 1024;

layout(std430, set = 0, binding = 0) buffer input_buf {
    uint fault_buffer[];
};

// Element 0 counts the faults; entries 1 and up hold their addresses.
layout(std430, set = 0, binding = 1) buffer output_buf32 {
    uint download_buffer32[];
};

layout(std430, set = 0, binding = 1) buffer output_buf {
    uint64_t download_buffer[];
};

void main() {
    const uint id = gl_GlobalInvocationID.x;
    uint word = fault_buffer[id];
    fault_buffer[id] = 0u;
    const uint base_bit = id * 32u;
    while (word != 0u) {
        const uint store_index = atomicAdd(download_buffer32[0], 1u) + 1u;
        if (store_index >= MAX_PAGE_FAULTS) {
            return;
        }
        const uint bit = uint(findLSB(word));
        word &= word - 1u;
        const uint page = base_bit + bit;
        download_buffer[store_index] = uint64_t(page) << CACHING_PAGEBITS;
    }
}
