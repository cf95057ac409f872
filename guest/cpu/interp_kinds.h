// The kinds of form that the block loop runs in place (InterpOp::fast): the
// decoders pick one for the common forms of ARM, Thumb and VFP code, with
// the fields the loop's body for it reads, and keep fn as the handler that
// interp_step and the loop's slow path call. 0 is none: the loop calls fn.
//
// A kind never reads or writes r15 through the context (the loop does not
// keep r[15] while a block runs): a decoder gives one only where no
// register field it reads or writes is r15.
#pragma once
#include "guest/cpu/interp_internal.h"

namespace interp {

// ---- The operand forms the kinds are made of

enum Shift : u32 {
    sh_imm,    // a rotated immediate: imm, a = 1 when its carry is bit 31
    sh_reg,    // a register as it is
    sh_lsl_i,  // by an immediate amount in b (1..31)
    sh_lsr_i,  // 1..32
    sh_asr_i,  // 1..32
    sh_ror_i,  // 1..31
    sh_rrx,
    sh_lsl_r,  // by the bottom byte of rs
    sh_lsr_r,
    sh_asr_r,
    sh_ror_r,
    sh_count
};

// Data processing, by the encoding's opcode.
enum DpOp : u32 {
    op_and,
    op_eor,
    op_sub,
    op_rsb,
    op_add,
    op_adc,
    op_sbc,
    op_rsc,
    op_tst,
    op_teq,
    op_cmp,
    op_cmn,
    op_orr,
    op_mov,
    op_bic,
    op_mvn
};

enum Index : u32 { ix_offset, ix_pre, ix_post };

// The halfword, signed and doubleword transfers.
enum Extra : u32 { ex_strh, ex_ldrh, ex_ldrsb, ex_ldrsh, ex_ldrd, ex_strd, ex_count };

// VFP arithmetic, in the order of the encoding's opcode bits.
enum Arith : u32 { v_mla, v_mls, v_nmls, v_nmla, v_mul, v_nmul, v_add, v_sub, v_div, v_arith_count };

// ---- The kinds

constexpr u32 fk_call = 0;  // none: the loop calls fn
constexpr u32 fk_end = 1;   // the end of a block that falls through: on to imm

// Data processing (rd, rn, rm, imm, a, b as the ARM handlers read them) with
// one of the first five operand forms.
constexpr u32 fk_dp_shifts = 5;  // sh_imm .. sh_asr_i
constexpr u32 fk_dp_first = 2;
constexpr u32 fk_dp(u32 opc, u32 s, u32 sh) {
    return fk_dp_first + (opc * 2 + s) * fk_dp_shifts + sh;
}
// Data processing of rm shifted by the bottom byte of rs (rs, like the
// other fields, not r15).
constexpr u32 fk_dpsh_first = fk_dp(15, 1, fk_dp_shifts - 1) + 1;
constexpr u32 fk_dpsh(u32 opc, u32 s, u32 sh) {
    return fk_dpsh_first + (opc * 2 + s) * 4 + (sh - sh_lsl_r);
}
constexpr u32 fk_movsh(u32 s, u32 sh) {
    return fk_dpsh(op_mov, s, sh);
}
// LDR STR LDRB STRB: an immediate, a register added or a register shifted
// left and added.
enum FastOffset : u32 { fo_imm, fo_reg, fo_lsl, fo_count };
constexpr u32 fk_ldst_first = fk_dpsh(15, 1, sh_ror_r) + 1;
constexpr u32 fk_ldst(u32 load, u32 byte, u32 mode, u32 form) {
    return fk_ldst_first + ((load * 2 + byte) * 3 + mode) * fo_count + form;
}
// The extra transfers with an immediate or a register added.
constexpr u32 fk_extra_first = fk_ldst(1, 1, ix_post, fo_lsl) + 1;
constexpr u32 fk_extra(u32 kind, u32 mode, u32 reg) {
    return fk_extra_first + (kind * 3 + mode) * 2 + reg;
}
constexpr u32 fk_ldr_abs = fk_extra(ex_strd, ix_post, 1) + 1;  // LDR rd from the address in imm
// LDM and STM: imm the list, rn the base, b P and U as bits 1 and 0, c
// writeback; fk_ldm_pc loads r15 too and jumps.
constexpr u32 fk_stm = fk_ldr_abs + 1;
constexpr u32 fk_ldm = fk_stm + 1;
constexpr u32 fk_ldm_pc = fk_ldm + 1;
// Branches to imm: B; BL (r14 = tag + 4, the return address of ARM's BL and
// of Thumb's pair); that call into the other state (BLX immediate, Thumb's
// BLX pair); B<cond> for the conditions 0-13, which test their own.
constexpr u32 fk_b = fk_ldm_pc + 1;
constexpr u32 fk_bl = fk_b + 1;
constexpr u32 fk_bl_switch = fk_bl + 1;
constexpr u32 fk_bcc_first = fk_bl_switch + 1;
constexpr u32 fk_bcc(u32 cond) {
    return fk_bcc_first + cond;
}
constexpr u32 fk_bx = fk_bcc(13) + 1;       // BX rm
constexpr u32 fk_blx = fk_bx + 1;           // BLX rm: r14 = the next instruction (Thumb: with bit 0)
constexpr u32 fk_mov_pc = fk_blx + 1;       // MOV pc, rm: to rm's value in the same state (ARM: bits 1-0 dropped)
constexpr u32 fk_bx_pc = fk_mov_pc + 1;     // Thumb's BX pc: to imm in ARM state
constexpr u32 fk_mul = fk_bx_pc + 1;        // rd = rm * rs
constexpr u32 fk_mla = fk_mul + 1;          // rd = rm * rs + rn
constexpr u32 fk_muls = fk_mla + 1;         // MUL with N and Z
constexpr u32 fk_mull_first = fk_muls + 1;  // UMULL UMLAL SMULL SMLAL (c 4..7) without S
constexpr u32 fk_mull(u32 c) {
    return fk_mull_first + (c - 4);
}
// SXTB16 SXTB SXTH UXTB16 UXTB UXTH (the ARM handler's a) of rm rotated by b,
// plus rn with acc (rn is 15 without).
constexpr u32 fk_extend_first = fk_mull(7) + 1;
constexpr u32 fk_extend(u32 a, u32 acc) {
    return fk_extend_first + a * 2 + acc;
}
constexpr u32 fk_rev = fk_extend(5, 1) + 1;  // REV rd, rm
constexpr u32 fk_clz = fk_rev + 1;
// SMLAxy and SMULxy: rd = rm's half a times rs's half b (plus rn).
constexpr u32 fk_smla = fk_clz + 1;
constexpr u32 fk_smul = fk_smla + 1;
// VFP, with the fields of the VFP handlers: VLDR and VSTR of a single or a
// double at rn + imm, or (abs) at the address in imm; VLDM and VSTM.
constexpr u32 fk_vldr_s = fk_smul + 1;
constexpr u32 fk_vldr_d = fk_vldr_s + 1;
constexpr u32 fk_vldr_s_abs = fk_vldr_d + 1;
constexpr u32 fk_vldr_d_abs = fk_vldr_s_abs + 1;
constexpr u32 fk_vstr_s = fk_vldr_d_abs + 1;
constexpr u32 fk_vstr_d = fk_vstr_s + 1;
constexpr u32 fk_vldm = fk_vstr_d + 1;
constexpr u32 fk_vstm = fk_vldm + 1;
constexpr u32 fk_varith_first = fk_vstm + 1;
constexpr u32 fk_varith(u32 dbl, u32 opcode) {
    return fk_varith_first + dbl * v_arith_count + opcode;
}
// VMOV, VABS, VNEG of a register.
constexpr u32 fk_vunary_first = fk_varith(1, v_div) + 1;
constexpr u32 fk_vunary(u32 dbl, u32 which) {
    return fk_vunary_first + dbl * 3 + which;
}
constexpr u32 fk_vcmp_s = fk_vunary(1, 2) + 1;  // a = 1: with zero
constexpr u32 fk_vcmp_d = fk_vcmp_s + 1;
constexpr u32 fk_vmrs_apsr = fk_vcmp_d + 1;        // FPSCR's N Z C V become the core's
constexpr u32 fk_vmov_to_core = fk_vmrs_apsr + 1;  // rd = the single rn
constexpr u32 fk_vmov_from_core = fk_vmov_to_core + 1;
constexpr u32 fk_vmov_to_core2 = fk_vmov_from_core + 1;  // rd, rs = the singles rm, rm + 1
constexpr u32 fk_vmov_from_core2 = fk_vmov_to_core2 + 1;
constexpr u32 fk_vcvt_d_s = fk_vmov_from_core2 + 1;  // the double rd from the single rm
constexpr u32 fk_vcvt_s_d = fk_vcvt_d_s + 1;
constexpr u32 fk_vcvt_from_int_first = fk_vcvt_s_d + 1;  // rd from the integer in the single rm
constexpr u32 fk_vcvt_from_int(u32 dbl, u32 is_signed) {
    return fk_vcvt_from_int_first + dbl * 2 + is_signed;
}
// LDM and STM of 1 to 8 registers (r15 not among them) in the orders IA
// and DB, with writeback (where an LDM does not load the base) or without,
// run unrolled: the registers in their order in the bytes of imm and then
// in rd, rm, a and b (transfer_reg), the base in rn. fk_pop_pc: LDMIA with
// writeback of 0 to 8 registers and r15 (a return), which jumps.
constexpr u32 fk_transfer_limit = 8;
constexpr u32 fk_stm_n_first = fk_vcvt_from_int(1, 1) + 1;
constexpr u32 fk_stm_n(u32 db, u32 writeback, u32 n) {
    return fk_stm_n_first + (db * 2 + writeback) * fk_transfer_limit + (n - 1);
}
constexpr u32 fk_ldm_n_first = fk_stm_n(1, 1, fk_transfer_limit) + 1;
constexpr u32 fk_ldm_n(u32 db, u32 writeback, u32 n) {
    return fk_ldm_n_first + (db * 2 + writeback) * fk_transfer_limit + (n - 1);
}
constexpr u32 fk_pop_pc_first = fk_ldm_n(1, 1, fk_transfer_limit) + 1;
constexpr u32 fk_pop_pc(u32 n) {
    return fk_pop_pc_first + n;
}
constexpr u32 fk_count = fk_pop_pc(fk_transfer_limit) + 1;
static_assert(fk_count <= 0x10000, "a kind fits InterpOp::fast");

}  // namespace interp
