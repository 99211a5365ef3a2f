#version 450
// v[i] = the first push-constant word + i.
layout(local_size_x = 64) in;
layout(set = 0, binding = 0) buffer Out { uint v[]; } out_buf;
layout(push_constant) uniform Push { uint ud[32]; } pc;
void main() {
    uint i = gl_GlobalInvocationID.x;
    out_buf.v[i] = pc.ud[0] + i;
}
