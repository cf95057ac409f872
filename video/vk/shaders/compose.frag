#version 450
// The final pass of HDR and stereoscopic output: one eye's picture (G) and
// the user-interface layer (U: premultiplied colour and coverage) into the
// swapchain image.
// mode = (output: 0 SDR, 1 HDR10, 2 scRGB; 1: SDR to an sRGB swapchain
// format, 0, 0); extra = (paper white nits, peak nits, knee, desaturation).
// HDR: the game's highlights above the knee are expanded from paper white
// towards the peak (and moved towards white by the desaturation), except
// under the user interface; light in nits, BT.709 primaries, then BT.2020
// with the ST 2084 curve (HDR10) or linear with 1.0 = 80 nits (scRGB).

layout(push_constant) uniform Push {
    vec4 dst;
    vec4 src;
    ivec4 mode;
    vec4 extra;
} pc;

layout(set = 0, binding = 0) uniform sampler2D eye;
layout(set = 0, binding = 1) uniform sampler2D ui;
layout(location = 0) in vec2 v_uv;
layout(location = 0) out vec4 o_color;

vec3 srgb_decode(vec3 c) {
    c = clamp(c, 0.0, 1.0);
    vec3 low = c / 12.92;
    vec3 high = pow((c + 0.055) / 1.055, vec3(2.4));
    return mix(high, low, lessThan(c, vec3(0.04045)));
}

// SMPTE ST 2084 of light relative to 10,000 nits.
vec3 pq_encode(vec3 y) {
    const float m1 = 2610.0 / 16384.0;
    const float m2 = 2523.0 / 4096.0 * 128.0;
    const float c1 = 3424.0 / 4096.0;
    const float c2 = 2413.0 / 4096.0 * 32.0;
    const float c3 = 2392.0 / 4096.0 * 32.0;
    vec3 p = pow(clamp(y, 0.0, 1.0), vec3(m1));
    return pow((c1 + c2 * p) / (1.0 + c3 * p), vec3(m2));
}

void main() {
    vec4 G = texture(eye, v_uv);
    vec4 U = texture(ui, v_uv);
    if (pc.mode.x == 0) {
        vec3 c = G.rgb * (1.0 - U.a) + U.rgb;
        if (pc.mode.y == 1) c = srgb_decode(c);
        o_color = vec4(c, 1.0);
        return;
    }
    float paper = pc.extra.x;
    float knee = pc.extra.z;
    float desat = pc.extra.w;
    vec3 g = pow(max(G.rgb, vec3(0.0)), vec3(2.2));
    float ratio = pc.extra.y / paper;
    float L = dot(g, vec3(0.2126, 0.7152, 0.0722));
    vec3 e = g;
    if (L > knee && ratio > 1.0) {
        float s = min((L - knee) / (1.0 - knee), 1.0);
        float L2 = L + (ratio - 1.0) * s * s;
        e = mix(g * (L2 / L), vec3(L2), desat * s);
    }
    e = mix(e, g, smoothstep(0.0, 0.25, U.a));
    vec3 game = e * paper;
    vec3 shown_ui = U.a > 0.0 ? pow(max(U.rgb / U.a, vec3(0.0)), vec3(2.2)) * paper : vec3(0.0);
    vec3 c = game * (1.0 - U.a) + shown_ui * U.a;
    if (pc.mode.x == 1) {
        vec3 wide = vec3(dot(vec3(0.6274, 0.3293, 0.0433), c),
                         dot(vec3(0.0691, 0.9195, 0.0114), c),
                         dot(vec3(0.0164, 0.0880, 0.8956), c));
        o_color = vec4(pq_encode(wide / 10000.0), 1.0);
    } else {
        o_color = vec4(c * 0.0125, 1.0);
    }
}
