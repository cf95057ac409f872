// Stand-ins for the parts of the software rasteriser that are not built yet.

// Texture sampling and fragment lighting: every texture unit reads as opaque
// black (the procedural unit as nothing), and lighting gives no colour.
#include "gpu/soft/sw_stage.h"

void sw_tex_sample_units(const SwFragmentIn&, f32 out[4][4]) {
    for (int u = 0; u < 3; u++) {
        out[u][0] = out[u][1] = out[u][2] = 0;
        out[u][3] = 1;
    }
    out[3][0] = out[3][1] = out[3][2] = out[3][3] = 0;
}

void sw_light_fragment(const SwFragmentIn&, f32 primary[4], f32 secondary[4]) {
    for (int c = 0; c < 4; c++) primary[c] = secondary[c] = 0;
}
