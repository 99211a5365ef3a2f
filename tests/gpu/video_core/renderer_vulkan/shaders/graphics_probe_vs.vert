#version 450
void main() {
    gl_Position = vec4(float(gl_VertexIndex), 0.0, 0.0, 1.0);
}
