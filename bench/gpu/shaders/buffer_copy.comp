#version 450
// A plain copy of 32-bit words, one per invocation: the floor a compute
// pass over the same bytes has on the device.
layout(local_size_x = 64, local_size_y = 1, local_size_z = 1) in;

layout(set = 0, binding = 0, std430) readonly buffer Source {
    uint source[];
};
layout(set = 0, binding = 1, std430) writeonly buffer Destination {
    uint destination[];
};

void main() {
    uint index = (gl_WorkGroupID.y * gl_NumWorkGroups.x + gl_WorkGroupID.x) * 64 + gl_LocalInvocationID.x;
    if (index < source.length()) {
        destination[index] = source[index];
    }
}
