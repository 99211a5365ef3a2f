#version 450
// One triangle over the whole render area; uv runs from 0 to 1 across it.
layout(location = 0) out vec2 uv;

void main() {
    const vec2 pos = vec2(float((gl_VertexIndex & 1) << 2), float((gl_VertexIndex & 2) << 1));
    gl_Position = vec4(pos - vec2(1.0), 0.0, 1.0);
    uv = pos * 0.5;
}
