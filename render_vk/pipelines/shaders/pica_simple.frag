#version 450
// The GPU cost test's fragment stage (VXN_VK_DBG=simplefs): opaque white.
layout(location = 0) out vec4 out_colour;

void main() {
    out_colour = vec4(1.0);
}
