#version 450
// The vertex colour times the draw command's texture (the font atlas or a
// picture), blended over the frame underneath.
layout(set = 0, binding = 0) uniform sampler2D picture;

layout(location = 0) in vec4 colour;
layout(location = 1) in vec2 uv;

layout(location = 0) out vec4 out_colour;

void main() {
    out_colour = colour * texture(picture, uv);
}
