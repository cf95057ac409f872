#version 450
// Stand-in for the PICA fragment stage: the interpolated colour, with the
// 38 specialisation constants the pipeline key fills (ids 0 to 37) and,
// built with PICA_DEPTH_OUT, the fragment depth written.
layout(location = 0) in vec4 in_colour;
layout(location = 0) out vec4 out_colour;

layout(constant_id = 0) const uint spec0 = 0u;
layout(constant_id = 1) const uint spec1 = 0u;
layout(constant_id = 2) const uint spec2 = 0u;
layout(constant_id = 3) const uint spec3 = 0u;
layout(constant_id = 4) const uint spec4 = 0u;
layout(constant_id = 5) const uint spec5 = 0u;
layout(constant_id = 6) const uint spec6 = 0u;
layout(constant_id = 7) const uint spec7 = 0u;
layout(constant_id = 8) const uint spec8 = 0u;
layout(constant_id = 9) const uint spec9 = 0u;
layout(constant_id = 10) const uint spec10 = 0u;
layout(constant_id = 11) const uint spec11 = 0u;
layout(constant_id = 12) const uint spec12 = 0u;
layout(constant_id = 13) const uint spec13 = 0u;
layout(constant_id = 14) const uint spec14 = 0u;
layout(constant_id = 15) const uint spec15 = 0u;
layout(constant_id = 16) const uint spec16 = 0u;
layout(constant_id = 17) const uint spec17 = 0u;
layout(constant_id = 18) const uint spec18 = 0u;
layout(constant_id = 19) const uint spec19 = 0u;
layout(constant_id = 20) const uint spec20 = 0u;
layout(constant_id = 21) const uint spec21 = 0u;
layout(constant_id = 22) const uint spec22 = 0u;
layout(constant_id = 23) const uint spec23 = 0u;
layout(constant_id = 24) const uint spec24 = 0u;
layout(constant_id = 25) const uint spec25 = 0u;
layout(constant_id = 26) const uint spec26 = 0u;
layout(constant_id = 27) const uint spec27 = 0u;
layout(constant_id = 28) const uint spec28 = 0u;
layout(constant_id = 29) const uint spec29 = 0u;
layout(constant_id = 30) const uint spec30 = 0u;
layout(constant_id = 31) const uint spec31 = 0u;
layout(constant_id = 32) const uint spec32 = 0u;
layout(constant_id = 33) const uint spec33 = 0u;
layout(constant_id = 34) const uint spec34 = 0u;
layout(constant_id = 35) const uint spec35 = 0u;
layout(constant_id = 36) const uint spec36 = 0u;
layout(constant_id = 37) const uint spec37 = 0u;

void main() {
    const uint all_specs = spec0 + spec1 + spec2 + spec3 + spec4 + spec5 + spec6 + spec7 + spec8 + spec9 + spec10 + spec11 + spec12 + spec13 + spec14 + spec15 + spec16 + spec17 + spec18 + spec19 + spec20 + spec21 + spec22 + spec23 + spec24 + spec25 + spec26 + spec27 + spec28 + spec29 + spec30 + spec31 + spec32 + spec33 + spec34 + spec35 + spec36 + spec37;
    out_colour = all_specs == 0xFFFFFFFFu ? vec4(0.0) : in_colour;
#ifdef PICA_DEPTH_OUT
    gl_FragDepth = gl_FragCoord.z;
#endif
}
