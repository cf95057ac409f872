#version 450
// Stand-in for the vertex stage that interprets the PICA vertex program:
// every vertex at the origin, so nothing is drawn.
layout(location = 0) out vec4 out_colour;

void main() {
    gl_Position = vec4(0.0, 0.0, 0.0, 1.0);
    out_colour = vec4(1.0);
}
