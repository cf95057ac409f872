#version 450
// FSR 1's sharpening pass (RCAS): each pixel is pushed away from the mean
// of its four direct neighbours by the most that keeps every channel inside
// 0..1 given the neighbourhood's darkest and brightest values (so it cannot
// clip), limited, and scaled by the sharpness (in stops: 0 the sharpest).
// No denoising, no input transform.
//
// extra = (sharpness in stops, unused, the output rectangle's x, y): the
// pass reads its input (the EASU picture, as large as the rectangle) one
// texel per output pixel.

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

#ifdef VULKAN
layout(set = 0, binding = 0) uniform sampler2D tex;
#else
uniform sampler2D tex;
#endif
VARYING(0) in vec2 v_uv;
layout(location = 0) out vec4 o_color;

// The strongest negative lobe allowed.
const float lobe_limit = 0.25 - 1.0 / 16.0;

vec3 fetch(ivec2 p, ivec2 last) {
    return texelFetch(tex, clamp(p, ivec2(0), last), 0).rgb;
}

void main() {
    ivec2 last = textureSize(tex, 0) - 1;
    ivec2 p = ivec2(floor(gl_FragCoord.xy - pc.extra.zw));
    //   b
    // d e f
    //   h
    vec3 b = fetch(p + ivec2(0, -1), last);
    vec3 d = fetch(p + ivec2(-1, 0), last);
    vec3 e = fetch(p, last);
    vec3 f = fetch(p + ivec2(1, 0), last);
    vec3 h = fetch(p + ivec2(0, 1), last);
    vec3 lo = min(min(b, d), min(f, h));
    vec3 hi = max(max(b, d), max(f, h));
    // The lobe at which a channel would reach 0 (from below) or 1 (from
    // above); the weaker of the two per channel, the strongest channel wins.
    vec3 to_black = min(lo, e) / max(4.0 * hi, vec3(1.0 / 65536.0));
    vec3 to_white = (1.0 - max(hi, e)) / min(4.0 * lo - 4.0, vec3(-1.0 / 65536.0));
    vec3 lobes = max(-to_black, to_white);
    float lobe = max(-lobe_limit, min(max(lobes.r, max(lobes.g, lobes.b)), 0.0)) * exp2(-pc.extra.x);
    vec3 c = (lobe * (b + d + f + h) + e) / (4.0 * lobe + 1.0);
    o_color = vec4(c, 1.0);
}
