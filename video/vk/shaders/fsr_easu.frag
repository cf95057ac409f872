#version 450
// FSR 1's upscaling pass (EASU): each output pixel is a weighted sum of the
// twelve input texels around its position, with a windowed kernel of about
// two texels' reach (an approximation of Lanczos 2) whose shape follows the
// picture: the local gradient's direction and how edge-like the
// neighbourhood is decide how far the kernel is squeezed across an edge and
// stretched along it. The result is kept between the darkest and brightest
// of the four nearest texels, so the negative lobes cannot ring.
//
// src.xy: the input size; extra.xy: the output size. Drawn over the whole
// output (the rectangle (0, 0, w, h) of an image of w x h).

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

// A cheap luma of four texels at once: green plus half of red and blue.
vec4 luma4(vec4 r, vec4 g, vec4 b) {
    return b * 0.5 + (r * 0.5 + g);
}

// How consistently the picture changes through the centre along one axis:
// 1 when both sides step the same way (a ramp or an edge), 0 for a
// one-texel spike or a flat line. Squared.
float edge_length(float before, float centre, float after) {
    float step_before = abs(centre - before);
    float step_after = abs(after - centre);
    float most = max(step_before, step_after);
    float l = most > 0.0 ? clamp(abs(after - before) / most, 0.0, 1.0) : 0.0;
    return l * l;
}

// Adds one of the four centre texels' view of direction and edge length,
// weighted by its bilinear weight.
void analyse(inout vec2 dir, inout float len, float w, float up, float left, float centre, float right, float down) {
    dir += vec2(right - left, down - up) * w;
    len += (edge_length(left, centre, right) + edge_length(up, centre, down)) * w;
}

// One tap of the shaped kernel: off is the texel's place less the sample
// position; its colour goes into the sums.
void tap(inout vec3 sum, inout float weights, vec2 off, vec2 dir, vec2 len2, float lobe, float clip, vec3 c) {
    // Into the gradient's frame: x across the edge, y along it.
    vec2 v = vec2(off.x * dir.x + off.y * dir.y, off.x * -dir.y + off.y * dir.x);
    v *= len2;
    float d2 = min(dot(v, v), clip);
    // The window (about (1 - d2 / 4)^2 scaled to 1 at the centre) times the
    // lobe term ((lobe d2 - 1)^2, negative between its zeros once offset).
    float window = 2.0 / 5.0 * d2 - 1.0;
    float core = lobe * d2 - 1.0;
    window *= window;
    core *= core;
    window = 25.0 / 16.0 * window - (25.0 / 16.0 - 1.0);
    float w = window * core;
    sum += c * w;
    weights += w;
}

void main() {
    vec2 in_size = pc.src.xy;
    vec2 out_size = pc.extra.xy;
    vec2 texel = 1.0 / in_size;
    // The output pixel's centre in input texels, measured from texel centres.
    vec2 pp = (floor(gl_FragCoord.xy) + 0.5) * (in_size / out_size) - 0.5;
    vec2 fp = floor(pp);
    pp -= fp;

    // The twelve texels around pp, f at fp:
    //       b c
    //     e f g h
    //     i j k l
    //       n o
    // as four gathers of 2 x 2 texels. A gather's components are (left,
    // lower), (right, lower), (right, upper), (left, upper).
    vec2 q0 = (fp + vec2(1.0, 0.0)) * texel;   // b c / f g
    vec2 q1 = (fp + vec2(0.0, 1.0)) * texel;   // e f / i j
    vec2 q2 = (fp + vec2(2.0, 1.0)) * texel;   // g h / k l
    vec2 q3 = (fp + vec2(1.0, 2.0)) * texel;   // j k / n o
    vec4 r0 = textureGather(tex, q0, 0), g0 = textureGather(tex, q0, 1), b0 = textureGather(tex, q0, 2);
    vec4 r1 = textureGather(tex, q1, 0), g1 = textureGather(tex, q1, 1), b1 = textureGather(tex, q1, 2);
    vec4 r2 = textureGather(tex, q2, 0), g2 = textureGather(tex, q2, 1), b2 = textureGather(tex, q2, 2);
    vec4 r3 = textureGather(tex, q3, 0), g3 = textureGather(tex, q3, 1), b3 = textureGather(tex, q3, 2);
    vec4 l0 = luma4(r0, g0, b0), l1 = luma4(r1, g1, b1), l2 = luma4(r2, g2, b2), l3 = luma4(r3, g3, b3);

    float lb = l0.w, lc = l0.z, lf = l0.x, lg = l0.y;
    float le = l1.w, li = l1.x, lj = l1.y;
    float lh = l2.z, lk = l2.x, ll = l2.y;
    float ln = l3.x, lo = l3.y;

    // Direction and edge length from the four centre texels, bilinearly.
    vec2 dir = vec2(0.0);
    float len = 0.0;
    analyse(dir, len, (1.0 - pp.x) * (1.0 - pp.y), lb, le, lf, lg, lj);
    analyse(dir, len, pp.x * (1.0 - pp.y), lc, lf, lg, lh, lk);
    analyse(dir, len, (1.0 - pp.x) * pp.y, lf, li, lj, lk, ln);
    analyse(dir, len, pp.x * pp.y, lg, lj, lk, ll, lo);

    float dir2 = dot(dir, dir);
    if (dir2 < 1.0 / 32768.0) {
        dir = vec2(1.0, 0.0);
    } else {
        dir *= inversesqrt(dir2);
    }
    len *= 0.5;
    len *= len;
    // Diagonal directions reach further in the square footprint.
    float stretch = dot(dir, dir) / max(abs(dir.x), abs(dir.y));
    vec2 len2 = vec2(1.0 + (stretch - 1.0) * len, 1.0 - 0.5 * len);
    float lobe = 0.5 + ((1.0 / 4.0 - 0.04) - 0.5) * len;
    float clip = 1.0 / lobe;

    vec3 sum = vec3(0.0);
    float weights = 0.0;
    tap(sum, weights, vec2(0.0, -1.0) - pp, dir, len2, lobe, clip, vec3(r0.w, g0.w, b0.w));  // b
    tap(sum, weights, vec2(1.0, -1.0) - pp, dir, len2, lobe, clip, vec3(r0.z, g0.z, b0.z));  // c
    tap(sum, weights, vec2(-1.0, 0.0) - pp, dir, len2, lobe, clip, vec3(r1.w, g1.w, b1.w));  // e
    tap(sum, weights, vec2(0.0, 0.0) - pp, dir, len2, lobe, clip, vec3(r0.x, g0.x, b0.x));   // f
    tap(sum, weights, vec2(1.0, 0.0) - pp, dir, len2, lobe, clip, vec3(r0.y, g0.y, b0.y));   // g
    tap(sum, weights, vec2(2.0, 0.0) - pp, dir, len2, lobe, clip, vec3(r2.z, g2.z, b2.z));   // h
    tap(sum, weights, vec2(-1.0, 1.0) - pp, dir, len2, lobe, clip, vec3(r1.x, g1.x, b1.x));  // i
    tap(sum, weights, vec2(0.0, 1.0) - pp, dir, len2, lobe, clip, vec3(r1.y, g1.y, b1.y));   // j
    tap(sum, weights, vec2(1.0, 1.0) - pp, dir, len2, lobe, clip, vec3(r2.x, g2.x, b2.x));   // k
    tap(sum, weights, vec2(2.0, 1.0) - pp, dir, len2, lobe, clip, vec3(r2.y, g2.y, b2.y));   // l
    tap(sum, weights, vec2(0.0, 2.0) - pp, dir, len2, lobe, clip, vec3(r3.x, g3.x, b3.x));   // n
    tap(sum, weights, vec2(1.0, 2.0) - pp, dir, len2, lobe, clip, vec3(r3.y, g3.y, b3.y));   // o

    // No ringing: within the four nearest texels' range.
    vec3 f = vec3(r0.x, g0.x, b0.x), g = vec3(r0.y, g0.y, b0.y);
    vec3 j = vec3(r1.y, g1.y, b1.y), k = vec3(r2.x, g2.x, b2.x);
    vec3 lo4 = min(min(f, g), min(j, k));
    vec3 hi4 = max(max(f, g), max(j, k));
    vec3 c = weights != 0.0 ? sum / weights : f;
    o_color = vec4(clamp(c, lo4, hi4), 1.0);
}
