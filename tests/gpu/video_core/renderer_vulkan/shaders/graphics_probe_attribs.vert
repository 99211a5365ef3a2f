#version 450
// Reads the five integer attributes of the vertex-input scenario.
layout(location = 0) in uvec4 a0;
layout(location = 1) in uvec4 a1;
layout(location = 2) in uvec4 a2;
layout(location = 3) in uvec4 a3;
layout(location = 4) in uvec4 a4;
void main() {
    gl_Position = vec4(float(a0.x + a1.x + a2.x + a3.x + a4.x), 0.0, 0.0, 1.0);
}
