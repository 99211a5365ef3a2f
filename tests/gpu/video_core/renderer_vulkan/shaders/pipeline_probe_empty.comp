#version 450
// Reads nothing and binds nothing.
layout(local_size_x = 1) in;
void main() {}
