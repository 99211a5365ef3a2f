#version 450
// Stands in for the generated pass-through evaluation shader.
layout(quads, equal_spacing, cw) in;
void main() {
    gl_Position = gl_in[int(gl_TessCoord.y) * 2 + int(gl_TessCoord.x)].gl_Position;
}
