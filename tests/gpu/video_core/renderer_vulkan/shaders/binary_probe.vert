#version 450
// A triangle from the vertex index alone: no vertex input.
void main() {
    vec2 position = vec2(float(gl_VertexIndex & 1), float(gl_VertexIndex >> 1));
    gl_Position = vec4(position * 2.0 - 1.0, 0.0, 1.0);
}
