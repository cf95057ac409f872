#version 450
#extension GL_GOOGLE_include_directive : require
// The interpreter vertex shader's program run as a compute shader, one
// invocation a vertex, writing what the vertex stage would hand on.
#include "pica_interp.glsl"

layout(local_size_x = 1) in;

struct Out {
    vec4 pos, col, uv01, uv2tw, quat, view;
};
layout(set = 0, binding = 0, std430) writeonly buffer Result {
    Out res[];
};

void main() {
    uint v = gl_GlobalInvocationID.x;
    pica_vs_run(v);
    Out o;
    vec3 uv2tw, view;
    pica_vs_outputs(o.pos, o.col, o.uv01, uv2tw, o.quat, view);
    o.uv2tw = vec4(uv2tw, 0);
    o.view = vec4(view, 0);
    res[v] = o;
}
