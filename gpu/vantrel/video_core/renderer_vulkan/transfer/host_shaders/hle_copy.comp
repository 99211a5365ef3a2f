#version 460
// Many word-aligned buffer copies in one dispatch: work group w copies
// region w, its 64 invocations striding over the region's words.
layout(local_size_x = 64) in;

layout(push_constant) uniform Push {
    uint count;
};

layout(std430, set = 0, binding = 0) readonly buffer Source {
    uint src[];
};
layout(std430, set = 0, binding = 1) writeonly buffer Destination {
    uint dst[];
};
// Source word offset, destination word offset, word count, unused.
layout(std430, set = 0, binding = 2) readonly buffer Regions {
    uvec4 regions[];
};

void main() {
    const uint w = gl_WorkGroupID.x;
    if (w >= count) {
        return;
    }
    const uvec4 region = regions[w];
    for (uint i = gl_LocalInvocationID.x; i < region.z; i += 64) {
        dst[region.y + i] = src[region.x + i];
    }
}
