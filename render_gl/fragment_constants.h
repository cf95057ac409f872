// The PICA fragment program's specialisation constants: the register words
// that select its code paths, masked to the bits it reads, in the program
// table's order (SC_ON, SC_SRC0-5, SC_OPS0-5, SC_CMB0-5, SC_SCL0-5,
// SC_BUFCFG, SC_ALPHA, SC_TEXEN, SC_LIGHT, SC_ZBUF, SC_LC0, SC_LC1, SC_LNUM,
// SC_LPERM, SC_LABS, SC_LIN, SC_LSCL, SC_LCFG). Two register files that
// differ only in bits the program does not read give the same constants,
// so the same specialised program.
#pragma once
#include "platform/types.h"
#include "render_gl/pica_gl.h"

// Indices of the constants.
enum PicaGlSpec : int {
    pica_gl_sc_on = 0,
    pica_gl_sc_src0 = 1,
    pica_gl_sc_ops0 = 7,
    pica_gl_sc_cmb0 = 13,
    pica_gl_sc_scl0 = 19,
    pica_gl_sc_bufcfg = 25,
    pica_gl_sc_alpha = 26,
    pica_gl_sc_texen = 27,
    pica_gl_sc_light = 28,
    pica_gl_sc_zbuf = 29,
    pica_gl_sc_lc0 = 30,
    pica_gl_sc_lc1 = 31,
    pica_gl_sc_lnum = 32,
    pica_gl_sc_lperm = 33,
    pica_gl_sc_labs = 34,
    pica_gl_sc_lin = 35,
    pica_gl_sc_lscl = 36,
    pica_gl_sc_lcfg = 37,
};

// The constants of the register file reg (indexed by register number, at
// least 0x1DA words) into out.
void pica_gl_spec_constants(const u32* reg, u32 out[pica_gl_spec_count]);
