#version 450
// The presenter's screen filters: nearest (0), linear (1), sharp bilinear
// (2) and FXAA (4), then the colour adjustment and the alpha rule.
// src = (texture width, height, output pixels per texel in x, in y),
// mode = (filter, alpha kept, rotate, colours), extra = (brightness,
// contrast, saturation, unused).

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

// Pipelines that never draw with FXAA leave it out (a software device
// runs every branch of a fragment shader).
#ifdef VULKAN
layout(constant_id = 0) const bool with_fxaa = true;
#else
const bool with_fxaa = true;
#endif

#ifdef VULKAN
layout(set = 0, binding = 0) uniform sampler2D tex;
#else
uniform sampler2D tex;
#endif
VARYING(0) in vec2 v_uv;
layout(location = 0) out vec4 o_color;

const vec3 luma_weights = vec3(0.299, 0.587, 0.114);

float luma(vec3 c) {
    return dot(c, luma_weights);
}

vec3 fxaa(vec2 q, vec2 r) {
    vec3 m = texture(tex, q).rgb;
    float nw = luma(texture(tex, q + vec2(-1.0, -1.0) * r).rgb);
    float ne = luma(texture(tex, q + vec2(1.0, -1.0) * r).rgb);
    float sw = luma(texture(tex, q + vec2(-1.0, 1.0) * r).rgb);
    float se = luma(texture(tex, q + vec2(1.0, 1.0) * r).rgb);
    float lm = luma(m);
    float lo = min(lm, min(min(nw, ne), min(sw, se)));
    float hi = max(lm, max(max(nw, ne), max(sw, se)));
    if (hi - lo < max(0.0312, hi * 0.125)) return m;
    vec2 dir = vec2(-((nw + ne) - (sw + se)), (nw + sw) - (ne + se));
    float reduce = max((nw + ne + sw + se) * 0.03125, 1.0 / 128.0);
    float scale = 1.0 / (min(abs(dir.x), abs(dir.y)) + reduce);
    dir = clamp(dir * scale, vec2(-8.0), vec2(8.0)) * r;
    vec3 a = 0.5 * (texture(tex, q + dir * (1.0 / 3.0 - 0.5)).rgb + texture(tex, q + dir * (2.0 / 3.0 - 0.5)).rgb);
    vec3 b = a * 0.5 + 0.25 * (texture(tex, q - dir * 0.5).rgb + texture(tex, q + dir * 0.5).rgb);
    float lb = luma(b);
    return (lb < lo || lb > hi) ? a : b;
}

void main() {
    vec2 size = pc.src.xy;
    vec2 t = v_uv * size;
    int filter_kind = pc.mode.x;
    vec2 point = v_uv;
    if (filter_kind == 0) {
        point = (floor(t) + 0.5) / size;
    } else if (filter_kind == 2) {
        vec2 scale = max(pc.src.zw, vec2(1.0));
        vec2 region = 0.5 - 0.5 / scale;
        vec2 base = floor(t - 0.5);
        vec2 f = t - 0.5 - base;
        f = clamp((f - region) / (1.0 - 2.0 * region), 0.0, 1.0);
        point = (base + 0.5 + f) / size;
    }
    vec4 c;
    if (with_fxaa && filter_kind == 4) {
        c = vec4(fxaa(v_uv, 1.0 / size), 1.0);
    } else {
        c = texture(tex, point);
    }
    if (pc.mode.w == 1) {
        vec3 rgb = c.rgb * pc.extra.x;
        rgb = (rgb - 0.5) * pc.extra.y + 0.5;
        rgb = mix(vec3(luma(rgb)), rgb, pc.extra.z);
        c.rgb = clamp(rgb, 0.0, 1.0);
    }
    if (pc.mode.y != 1) c.a = 1.0;
    o_color = c;
}
