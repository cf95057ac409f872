#version 450
// The presenter's quad: four vertices as a triangle strip, no vertex input.
// dst holds the quad's corners in normalised device coordinates (y0 the
// top); with mode.z = 1 the source is a frame buffer as the handheld
// stores it (each stored line one screen column) and comes out upright.

// Also compiled by the OpenGL presenter: there P is a uniform block and
// the varyings have no locations (it defines VARYING empty first).
#ifndef VARYING
#define VARYING(n) layout(location = n)
#endif

#ifdef VULKAN
layout(push_constant) uniform P {
#else
layout(std140) uniform P {
#endif
    vec4 dst;
    vec4 src;
    ivec4 mode;
    vec4 extra;
} pc;

VARYING(0) out vec2 v_uv;

void main() {
    int i = gl_VertexIndex;
    vec2 c = vec2(float(i & 1), float(i >> 1));
    gl_Position = vec4(mix(pc.dst.xy, pc.dst.zw, c), 0.0, 1.0);
    v_uv = pc.mode.z == 1 ? vec2(1.0 - c.y, 1.0 - c.x) : c;
}
