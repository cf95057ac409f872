#version 450
#extension GL_GOOGLE_include_directive : require
// The GPU interpreter of PICA vertex programs, for draws whose program has no
// translated module (yet).
#include "pica_interp.glsl"

layout(location = 0) out vec4 v_col;
layout(location = 1) out vec4 v_uv01;
layout(location = 2) out vec3 v_uv2tw;
layout(location = 3) out vec4 v_quat;
layout(location = 4) out vec3 v_view;

void main() {
    pica_vs_run(uint(gl_VertexIndex));
    vec4 pos;
    pica_vs_outputs(pos, v_col, v_uv01, v_uv2tw, v_quat, v_view);
    gl_Position = pos;
}
