#version 450
// Stands in for the generated clip-plane discard shader.
void main() {
    if (gl_FragCoord.x < 0.0) {
        discard;
    }
}
