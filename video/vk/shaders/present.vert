#version 450
// The presenter's quad: four vertices as a triangle strip, no vertex input.
// dst holds the quad's corners in normalised device coordinates (y0 the
// top); with mode.z = 1 the source is a frame buffer as the handheld
// stores it (each stored line one screen column) and comes out upright.

#ifdef VULKAN
layout(push_constant) uniform Push {
    vec4 dst;
    vec4 src;
    ivec4 mode;
    vec4 extra;
} pc;
#define P_DST pc.dst
#define P_MODE pc.mode
#else
#define gl_VertexIndex gl_VertexID
uniform vec4 u_dst;
uniform ivec4 u_mode;
#define P_DST u_dst
#define P_MODE u_mode
#endif

layout(location = 0) out vec2 v_uv;

void main() {
    int i = gl_VertexIndex;
    vec2 c = vec2(float(i & 1), float(i >> 1));
    gl_Position = vec4(mix(P_DST.xy, P_DST.zw, c), 0.0, 1.0);
    v_uv = P_MODE.z == 1 ? vec2(1.0 - c.y, 1.0 - c.x) : c;
}
