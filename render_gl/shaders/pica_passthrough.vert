#version 450
// Vertices the CPU has shaded, in the PicaVertex layout: each field handed
// on to the fragment program, the clip z negated (the PICA's depth runs from
// 0 to -w) and mapped by CLIP_Z onto the depth range in use.

#ifdef VULKAN
#define VARYING(n) layout(location = n)
#define CLIP_Z(z, w) (z)
#endif

layout(location = 0) in vec4 a_pos;
layout(location = 1) in vec4 a_col;
layout(location = 2) in vec4 a_uv01;
layout(location = 3) in vec3 a_uv2tw;
layout(location = 4) in vec4 a_quat;
layout(location = 5) in vec3 a_view;

VARYING(0) out vec4 v_col;
VARYING(1) out vec4 v_uv01;
VARYING(2) out vec3 v_uv2tw;
VARYING(3) out vec4 v_quat;
VARYING(4) out vec3 v_view;

void main() {
    gl_Position = vec4(a_pos.x, a_pos.y, CLIP_Z(-a_pos.z, a_pos.w), a_pos.w);
    v_col = a_col;
    v_uv01 = a_uv01;
    v_uv2tw = a_uv2tw;
    v_quat = a_quat;
    v_view = a_view;
}
