#version 450
// Stand-in for the vertex stage fed with vertices shaded on the CPU: the
// position and the primary colour only.
layout(location = 0) in vec4 in_position;
layout(location = 1) in vec4 in_colour;
layout(location = 0) out vec4 out_colour;

void main() {
    gl_Position = in_position;
    out_colour = in_colour;
}
