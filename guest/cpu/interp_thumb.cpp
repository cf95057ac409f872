// The interpreter's Thumb state: the decoder and the handlers of the 16-bit
// instruction set and the BL and BLX pairs.
//
// Most Thumb instructions are ARM instructions in a shorter encoding: for
// those the decoder also fills the fields the way the ARM forms read them
// and gives the ARM form's kind, so that the block loop runs Thumb code as
// fast as ARM code.
#include "guest/cpu/interp_kinds.h"

using namespace interp;

namespace {

inline u32 next_of(const InterpOp* op) {
    return op->tag + 1;
}  // tag is the address + 1

// The bottom-byte register shifts with their carry (type 0 LSL, 1 LSR, 2 ASR, 3 ROR).
inline u32 shift_by_register(u32 type, u32 v, u32 n, u32 carry_in, u32* carry) {
    if (n == 0) {
        *carry = carry_in;
        return v;
    }
    switch (type) {
    case 0: *carry = n < 32 ? (v >> (32 - n)) & 1 : n == 32 ? v & 1 : 0; return n < 32 ? v << n : 0;
    case 1: *carry = n < 32 ? (v >> (n - 1)) & 1 : n == 32 ? v >> 31 : 0; return n < 32 ? v >> n : 0;
    case 2: *carry = n < 32 ? u32(i32(v) >> (n - 1)) & 1 : v >> 31; return u32(i32(v) >> (n < 32 ? n : 31));
    default: {
        u32 r = ror(v, n);
        *carry = r >> 31;
        return r;
    }
    }
}

// ---- Shifts and arithmetic

// LSL (imm 0..31), LSR and ASR (imm 1..32) of rm into rd.
template <u32 TYPE>
int t_shift_imm(CpuContext* ctx, const InterpOp* op) {
    u32 v = ctx->r[op->rm], n = op->imm, r;
    if (TYPE == 0) {
        if (n) {
            ctx->flag_c = (v >> (32 - n)) & 1;
            r = v << n;
        } else {
            r = v;
        }
    } else if (TYPE == 1) {
        ctx->flag_c = (v >> (n - 1)) & 1;
        r = u32(u64(v) >> n);
    } else {
        ctx->flag_c = u32(i32(v) >> (n - 1)) & 1;
        r = u32(i64(i32(v)) >> n);
    }
    set_nz(ctx, r);
    ctx->r[op->rd] = r;
    ctx->r[15] = next_of(op);
    return 0;
}

// ADD and SUB of a register or a 3-bit immediate (IMM), rn into rd.
template <bool SUB, bool IMM>
int t_addsub(CpuContext* ctx, const InterpOp* op) {
    u32 a = ctx->r[op->rn], b = IMM ? op->imm : ctx->r[op->rm];
    ctx->r[op->rd] = SUB ? sub_flags(ctx, a, b, 1) : add_flags(ctx, a, b, 0);
    ctx->r[15] = next_of(op);
    return 0;
}

// MOV CMP ADD SUB with an 8-bit immediate.
template <u32 OP>
int t_imm8(CpuContext* ctx, const InterpOp* op) {
    u32 a = ctx->r[op->rd], b = op->imm;
    switch (OP) {
    case 0:
        set_nz(ctx, b);
        ctx->r[op->rd] = b;
        break;
    case 1: sub_flags(ctx, a, b, 1); break;
    case 2: ctx->r[op->rd] = add_flags(ctx, a, b, 0); break;
    default: ctx->r[op->rd] = sub_flags(ctx, a, b, 1); break;
    }
    ctx->r[15] = next_of(op);
    return 0;
}

// The register operations on rd (in rn too) and rm; the shifts shift rm (rd)
// by rs (the encoding's rm), and NEG negates rn (the encoding's rm).
template <u32 OP>
int t_alu(CpuContext* ctx, const InterpOp* op) {
    u32 a = ctx->r[op->rn], b = ctx->r[op->rm], r = 0;
    bool write = true;
    switch (OP) {
    case 0:
        r = a & b;
        set_nz(ctx, r);
        break;
    case 1:
        r = a ^ b;
        set_nz(ctx, r);
        break;
    case 2:
    case 3:
    case 4:
    case 7: {
        u32 type = OP == 2 ? 0 : OP == 3 ? 1 : OP == 4 ? 2 : 3;
        u32 carry;
        r = shift_by_register(type, b, ctx->r[op->rs] & 0xFF, ctx->flag_c, &carry);
        ctx->flag_c = carry;
        set_nz(ctx, r);
        break;
    }
    case 5: r = add_flags(ctx, a, b, ctx->flag_c); break;
    case 6: r = sub_flags(ctx, a, b, ctx->flag_c); break;
    case 8:
        set_nz(ctx, a & b);
        write = false;
        break;
    case 9: r = sub_flags(ctx, 0, a, 1); break;
    case 10:
        sub_flags(ctx, a, b, 1);
        write = false;
        break;
    case 11:
        add_flags(ctx, a, b, 0);
        write = false;
        break;
    case 12:
        r = a | b;
        set_nz(ctx, r);
        break;
    case 13:
        r = a * b;
        set_nz(ctx, r);
        break;
    case 14:
        r = a & ~b;
        set_nz(ctx, r);
        break;
    default:
        r = ~b;
        set_nz(ctx, r);
        break;
    }
    if (write) ctx->r[op->rd] = r;
    ctx->r[15] = next_of(op);
    return 0;
}

using ThumbFn = int (*)(CpuContext*, const InterpOp*);
constexpr ThumbFn alu_fns[16] = {t_alu<0>, t_alu<1>, t_alu<2>,  t_alu<3>,  t_alu<4>,  t_alu<5>,  t_alu<6>,  t_alu<7>,
                                 t_alu<8>, t_alu<9>, t_alu<10>, t_alu<11>, t_alu<12>, t_alu<13>, t_alu<14>, t_alu<15>};

// ---- High registers and exchanges

// A result written to a high register: r15 branches without a change of state.
inline void write_high(CpuContext* ctx, const InterpOp* op, u32 v) {
    ctx->r[15] = next_of(op);
    ctx->r[op->rd] = op->rd == 15 ? v & ~1u : v;
}

int t_hi_add(CpuContext* ctx, const InterpOp* op) {
    write_high(ctx, op, ctx->r[op->rd] + ctx->r[op->rm]);
    return 0;
}

int t_hi_cmp(CpuContext* ctx, const InterpOp* op) {
    sub_flags(ctx, ctx->r[op->rd], ctx->r[op->rm], 1);
    ctx->r[15] = next_of(op);
    return 0;
}

int t_hi_mov(CpuContext* ctx, const InterpOp* op) {
    write_high(ctx, op, ctx->r[op->rm]);
    return 0;
}

int t_bx(CpuContext* ctx, const InterpOp* op) {
    interwork(ctx, ctx->r[op->rm]);
    return 0;
}

int t_blx(CpuContext* ctx, const InterpOp* op) {
    u32 target = ctx->r[op->rm];
    ctx->r[14] = next_of(op) | 1;
    interwork(ctx, target);
    return 0;
}

// ---- Loads and stores

// The register-offset forms, 0 STR 1 STRH 2 STRB 3 LDRSB 4 LDR 5 LDRH 6 LDRB 7 LDRSH.
template <u32 OP>
int t_ldst_reg(CpuContext* ctx, const InterpOp* op) {
    u32 address = ctx->r[op->rn] + ctx->r[op->rm];
    u32 rt = op->rd;
    switch (OP) {
    case 0: store32(address, ctx->r[rt]); break;
    case 1: store16(address, ctx->r[rt]); break;
    case 2: store8(address, ctx->r[rt]); break;
    case 3: ctx->r[rt] = u32(i32(i8(load8(address)))); break;
    case 4: ctx->r[rt] = load32(address); break;
    case 5: ctx->r[rt] = load16(address); break;
    case 6: ctx->r[rt] = load8(address); break;
    default: ctx->r[rt] = u32(i32(i16(load16(address)))); break;
    }
    ctx->r[15] = next_of(op);
    return 0;
}

constexpr ThumbFn ldst_reg_fns[8] = {t_ldst_reg<0>, t_ldst_reg<1>, t_ldst_reg<2>, t_ldst_reg<3>,
                                     t_ldst_reg<4>, t_ldst_reg<5>, t_ldst_reg<6>, t_ldst_reg<7>};

// The immediate-offset forms (the sp-relative ones with rn 13): 0 STR 1 LDR
// 2 STRB 3 LDRB 4 STRH 5 LDRH.
template <u32 OP>
int t_ldst_imm(CpuContext* ctx, const InterpOp* op) {
    u32 address = ctx->r[op->rn] + op->imm;
    u32 rt = op->rd;
    switch (OP) {
    case 0: store32(address, ctx->r[rt]); break;
    case 1: ctx->r[rt] = load32(address); break;
    case 2: store8(address, ctx->r[rt]); break;
    case 3: ctx->r[rt] = load8(address); break;
    case 4: store16(address, ctx->r[rt]); break;
    default: ctx->r[rt] = load16(address); break;
    }
    ctx->r[15] = next_of(op);
    return 0;
}

// LDR from the literal address in imm.
int t_ldr_literal(CpuContext* ctx, const InterpOp* op) {
    ctx->r[op->rd] = load32(op->imm);
    ctx->r[15] = next_of(op);
    return 0;
}

// ---- Addresses and the stack

// ADR: rd = the constant in imm.
int t_adr(CpuContext* ctx, const InterpOp* op) {
    ctx->r[op->rd] = op->imm;
    ctx->r[15] = next_of(op);
    return 0;
}

// ADD rd, sp, #imm and ADD/SUB sp, #imm (rd 13): rd = sp + imm.
int t_add_sp(CpuContext* ctx, const InterpOp* op) {
    ctx->r[op->rd] = ctx->r[13] + op->imm;
    ctx->r[15] = next_of(op);
    return 0;
}

// PUSH with the list in imm (bit 14 for r14).
int t_push(CpuContext* ctx, const InterpOp* op) {
    u32 list = op->imm;
    u32 address = ctx->r[13] - list_count(list) * 4;
    ctx->r[13] = address;
    for (u32 l = list; l; l &= l - 1) {
        store32(address, ctx->r[__builtin_ctz(l)]);
        address += 4;
    }
    ctx->r[15] = next_of(op);
    return 0;
}

// POP with the list in imm (bit 15 for r15).
int t_pop(CpuContext* ctx, const InterpOp* op) {
    u32 list = op->imm;
    u32 address = ctx->r[13];
    u32 values[16];
    for (u32 l = list; l; l &= l - 1) {
        values[__builtin_ctz(l)] = load32(address);
        address += 4;
    }
    ctx->r[13] = address;
    ctx->r[15] = next_of(op);
    for (u32 l = list & 0xFF; l; l &= l - 1) ctx->r[__builtin_ctz(l)] = values[__builtin_ctz(l)];
    if (list & 0x8000) interwork(ctx, values[15]);
    return 0;
}

// STMIA and LDMIA (a = load) of the list in imm from rn, written back unless
// a load's list holds the base.
int t_block(CpuContext* ctx, const InterpOp* op) {
    u32 list = op->imm;
    u32 base = ctx->r[op->rn];
    u32 address = base;
    u32 end = base + list_count(list) * 4;
    if (!op->a) {
        for (u32 l = list; l; l &= l - 1) {
            store32(address, ctx->r[__builtin_ctz(l)]);
            address += 4;
        }
        ctx->r[op->rn] = end;
    } else {
        u32 values[8];
        for (u32 l = list; l; l &= l - 1) {
            values[__builtin_ctz(l)] = load32(address);
            address += 4;
        }
        if (!(list & (1u << op->rn))) ctx->r[op->rn] = end;
        for (u32 l = list; l; l &= l - 1) ctx->r[__builtin_ctz(l)] = values[__builtin_ctz(l)];
    }
    ctx->r[15] = next_of(op);
    return 0;
}

// ---- ARMv6 additions

// a: 0 SXTH, 1 SXTB, 2 UXTH, 3 UXTB, 4 REV, 5 REV16, 7 REVSH.
int t_misc(CpuContext* ctx, const InterpOp* op) {
    u32 v = ctx->r[op->rm], r;
    switch (op->a) {
    case 0: r = u32(i32(i16(v))); break;
    case 1: r = u32(i32(i8(v))); break;
    case 2: r = v & 0xFFFF; break;
    case 3: r = v & 0xFF; break;
    case 4: r = __builtin_bswap32(v); break;
    case 5: r = ((v & 0x00FF00FF) << 8) | ((v >> 8) & 0x00FF00FF); break;
    default: r = u32(i32(i16(u16((v << 8) | ((v >> 8) & 0xFF))))); break;
    }
    ctx->r[op->rd] = r;
    ctx->r[15] = next_of(op);
    return 0;
}

// ---- Branches and svc

int t_svc(CpuContext* ctx, const InterpOp* op) {
    return enter_svc(ctx, next_of(op), op->imm);
}

// The first half of a BL or BLX pair: both halves run as one instruction,
// read from memory (the decoder's imm is the target it read).
int t_bl_pair(CpuContext* ctx, const InterpOp* op) {
    u32 pc = op->tag - 1;
    u32 first = load16(pc), second = load16(pc + 2);
    u32 target = pc + 4 + (u32(i32(first << 21) >> 21) << 12) + ((second & 0x7FF) << 1);
    if ((second >> 11) == 0x1F) {
        ctx->r[14] = (pc + 4) | 1;
        ctx->r[15] = target;
        return 0;
    }
    if ((second >> 11) == 0x1D && !(second & 1)) {
        ctx->r[14] = (pc + 4) | 1;
        ctx->r[15] = target & ~3u;
        ctx->thumb = 0;
        return 0;
    }
    ctx->r[15] = pc;
    return -1;
}

void decode_misc(InterpOp* op, u32 pc, u32 h) {
    (void)pc;
    u32 sub = (h >> 8) & 15;
    switch (sub) {
    case 0:  // ADD and SUB sp, #imm
        op->rd = 13;
        op->rn = 13;
        op->imm = (h & 0x80) ? u32(-i32((h & 0x7F) * 4)) : (h & 0x7F) * 4;
        op->fn = t_add_sp;
        op->fast = u16(fk_dp(op_add, 0, sh_imm));
        return;
    case 2: {  // SXTH SXTB UXTH UXTB: the ARM forms without accumulator or rotation
        static constexpr u32 arm_kinds[4] = {2, 1, 5, 4};
        op->a = (h >> 6) & 3;
        op->fn = t_misc;
        op->rn = 15;
        op->traits |= op_r15_ok;
        op->fast = u16(fk_extend(arm_kinds[op->a], 0));
        return;
    }
    case 4:
    case 5:  // PUSH: STMDB sp!
        op->imm = (h & 0xFF) | ((h & 0x100) << 6);
        if (!op->imm) return;
        op->fn = t_push;
        op->rn = 13;
        op->b = 2;
        op->c = 1;
        op->fast = u16(fk_stm);
        return;
    case 10: {  // REV REV16 REVSH
        u32 kind = (h >> 6) & 3;
        if (kind == 2) return;
        op->a = u8(4 + kind);
        op->fn = t_misc;
        if (kind == 0) op->fast = u16(fk_rev);
        return;
    }
    case 12:
    case 13:  // POP: LDMIA sp!
        op->imm = (h & 0xFF) | ((h & 0x100) << 7);
        if (!op->imm) return;
        op->fn = t_pop;
        op->rn = 13;
        op->b = 1;
        op->c = 1;
        op->fast = u16((op->imm & 0x8000) ? fk_ldm_pc : fk_ldm);
        if (op->imm & 0x8000) op->jumps = jump_any;
        return;
    default: return;  // CPS, SETEND, BKPT, the hint space and the rest
    }
}

}  // namespace

namespace {

// The kinds of the register operations, by the encoding's opcode (0 where
// the decoder sets the fields another way).
constexpr u32 alu_kinds[16] = {fk_dp(op_and, 1, sh_reg), fk_dp(op_eor, 1, sh_reg),
                               fk_movsh(1, sh_lsl_r),    fk_movsh(1, sh_lsr_r),
                               fk_movsh(1, sh_asr_r),    fk_dp(op_adc, 1, sh_reg),
                               fk_dp(op_sbc, 1, sh_reg), fk_movsh(1, sh_ror_r),
                               fk_dp(op_tst, 1, sh_reg), fk_dp(op_rsb, 1, sh_imm),
                               fk_dp(op_cmp, 1, sh_reg), fk_dp(op_cmn, 1, sh_reg),
                               fk_dp(op_orr, 1, sh_reg), fk_muls,
                               fk_dp(op_bic, 1, sh_reg), fk_dp(op_mvn, 1, sh_reg)};

// The register-offset transfers (STR STRH STRB LDRSB LDR LDRH LDRB LDRSH).
constexpr u32 ldst_reg_kinds[8] = {fk_ldst(0, 0, ix_offset, fo_reg), fk_extra(ex_strh, ix_offset, 1),
                                   fk_ldst(0, 1, ix_offset, fo_reg), fk_extra(ex_ldrsb, ix_offset, 1),
                                   fk_ldst(1, 0, ix_offset, fo_reg), fk_extra(ex_ldrh, ix_offset, 1),
                                   fk_ldst(1, 1, ix_offset, fo_reg), fk_extra(ex_ldrsh, ix_offset, 1)};

void decode_any(InterpOp* op, u32 pc, u32 h, u32 next) {
    op->rd = h & 7;
    op->rn = (h >> 3) & 7;
    op->rm = (h >> 3) & 7;
    switch (h >> 11) {
    case 0: {  // LSL #imm: MOVS rd, rm, LSL #imm
        u32 n = (h >> 6) & 31;
        op->imm = n;
        op->b = u8(n);
        op->fn = t_shift_imm<0>;
        op->fast = u16(fk_dp(op_mov, 1, n ? sh_lsl_i : sh_reg));
        return;
    }
    case 1: {  // LSR and ASR #imm, 0 meaning 32
        u32 n = (h >> 6) & 31;
        op->imm = n ? n : 32;
        op->b = u8(op->imm);
        op->fn = t_shift_imm<1>;
        op->fast = u16(fk_dp(op_mov, 1, sh_lsr_i));
        return;
    }
    case 2: {
        u32 n = (h >> 6) & 31;
        op->imm = n ? n : 32;
        op->b = u8(op->imm);
        op->fn = t_shift_imm<2>;
        op->fast = u16(fk_dp(op_mov, 1, sh_asr_i));
        return;
    }
    case 3: {  // ADD and SUB, register or 3-bit immediate
        bool sub = h & 0x200, imm = h & 0x400;
        op->rm = (h >> 6) & 7;
        op->imm = (h >> 6) & 7;
        op->fn = imm ? (sub ? t_addsub<true, true> : t_addsub<false, true>)
                     : (sub ? t_addsub<true, false> : t_addsub<false, false>);
        op->fast = u16(fk_dp(sub ? op_sub : op_add, 1, imm ? sh_imm : sh_reg));
        return;
    }
    case 4:
    case 5:
    case 6:
    case 7: {  // MOV CMP ADD SUB #imm8
        static constexpr ThumbFn fns[4] = {t_imm8<0>, t_imm8<1>, t_imm8<2>, t_imm8<3>};
        static constexpr u32 opcodes[4] = {op_mov, op_cmp, op_add, op_sub};
        op->rd = (h >> 8) & 7;
        op->rn = op->rd;
        op->imm = h & 0xFF;
        op->fn = fns[(h >> 11) & 3];
        op->fast = u16(fk_dp(opcodes[(h >> 11) & 3], 1, sh_imm));
        return;
    }
    case 8:
        if (!(h & 0x400)) {  // register operations
            u32 opcode = (h >> 6) & 15;
            op->fn = alu_fns[opcode];
            op->fast = u16(alu_kinds[opcode]);
            op->rn = op->rd;
            switch (opcode) {
            case 2:
            case 3:
            case 4:
            case 7:  // shifts: rd by rm
                op->rs = op->rm;
                op->rm = op->rd;
                break;
            case 9: op->rn = op->rm; break;   // NEG: RSBS rd, rm, #0
            case 13: op->rs = op->rd; break;  // MUL: rd = rm * rd
            default: break;
            }
            return;
        }
        // High registers and exchanges.
        op->rd = u8((h & 7) | ((h >> 4) & 8));
        op->rm = (h >> 3) & 15;
        op->rn = op->rd;
        switch ((h >> 8) & 3) {
        case 0:
            op->fn = t_hi_add;
            op->fast = u16(fk_dp(op_add, 0, sh_reg));
            break;
        case 1:
            op->fn = t_hi_cmp;
            op->fast = u16(fk_dp(op_cmp, 1, sh_reg));
            break;
        case 2:
            op->fn = t_hi_mov;
            op->fast = u16(fk_dp(op_mov, 0, sh_reg));
            break;
        default:
            if (h & 7) return;
            op->rd = 0;
            op->rn = 0;
            op->fn = (h & 0x80) ? t_blx : t_bx;
            op->fast = u16((h & 0x80) ? fk_blx : fk_bx);
            op->jumps = jump_any;
            break;
        }
        // r15 read here is the address + 4, written a branch: the handlers',
        // but for MOV pc, rm, a jump the loop runs itself.
        if (op->rd == 15 || op->rm == 15) op->fast = 0;
        if (op->fn == t_hi_mov && op->rd == 15 && op->rm != 15) op->fast = u16(fk_mov_pc);
        // BX pc (an interworking veneer into ARM code): a jump to a fixed address.
        if (op->fn == t_bx && op->rm == 15) {
            op->imm = (pc + 4) & ~3u;
            op->fast = u16(fk_bx_pc);
        }
        return;
    case 9:  // LDR literal, from the word-aligned pc
        op->rd = (h >> 8) & 7;
        op->imm = ((pc + 4) & ~3u) + (h & 0xFF) * 4;
        op->fn = t_ldr_literal;
        op->fast = u16(fk_ldr_abs);
        return;
    case 10:
    case 11:  // register offset
        op->rm = (h >> 6) & 7;
        op->fn = ldst_reg_fns[(h >> 9) & 7];
        op->fast = u16(ldst_reg_kinds[(h >> 9) & 7]);
        return;
    case 12:
    case 13:  // STR LDR #imm5 x 4
        op->imm = ((h >> 6) & 31) * 4;
        op->fn = (h & 0x800) ? t_ldst_imm<1> : t_ldst_imm<0>;
        op->fast = u16(fk_ldst((h >> 11) & 1, 0, ix_offset, fo_imm));
        return;
    case 14:
    case 15:  // STRB LDRB #imm5
        op->imm = (h >> 6) & 31;
        op->fn = (h & 0x800) ? t_ldst_imm<3> : t_ldst_imm<2>;
        op->fast = u16(fk_ldst((h >> 11) & 1, 1, ix_offset, fo_imm));
        return;
    case 16:
    case 17:  // STRH LDRH #imm5 x 2
        op->imm = ((h >> 6) & 31) * 2;
        op->fn = (h & 0x800) ? t_ldst_imm<5> : t_ldst_imm<4>;
        op->fast = u16(fk_extra((h & 0x800) ? ex_ldrh : ex_strh, ix_offset, 0));
        return;
    case 18:
    case 19:  // STR LDR sp-relative
        op->rd = (h >> 8) & 7;
        op->rn = 13;
        op->imm = (h & 0xFF) * 4;
        op->fn = (h & 0x800) ? t_ldst_imm<1> : t_ldst_imm<0>;
        op->fast = u16(fk_ldst((h >> 11) & 1, 0, ix_offset, fo_imm));
        return;
    case 20:  // ADR: MOV rd, #the address
        op->rd = (h >> 8) & 7;
        op->imm = ((pc + 4) & ~3u) + (h & 0xFF) * 4;
        op->fn = t_adr;
        op->fast = u16(fk_dp(op_mov, 0, sh_imm));
        return;
    case 21:  // ADD rd, sp, #imm
        op->rd = (h >> 8) & 7;
        op->rn = 13;
        op->imm = (h & 0xFF) * 4;
        op->fn = t_add_sp;
        op->fast = u16(fk_dp(op_add, 0, sh_imm));
        return;
    case 22:
    case 23: decode_misc(op, pc, h); return;
    case 24:
    case 25:  // STMIA LDMIA, with writeback
        op->rn = (h >> 8) & 7;
        op->imm = h & 0xFF;
        op->a = (h >> 11) & 1;
        if (!op->imm) return;
        op->fn = t_block;
        op->b = 1;
        op->c = 1;
        op->fast = u16(op->a ? fk_ldm : fk_stm);
        return;
    case 26:
    case 27: {  // conditional B, the undefined space, svc
        u32 cond = (h >> 8) & 15;
        if (cond == 15) {
            op->imm = h & 0xFF;
            op->fn = t_svc;
            op->traits |= op_exits | op_no_flags;
        } else if (cond != 14) {
            op->cond = u8(cond);
            op->imm = pc + 4 + u32(i32(i8(h & 0xFF)) * 2);
            op->fn = branch_to_imm;
            op->fast = u16(fk_bcc(cond));
            op->jumps = jump_direct;
        }
        return;
    }
    case 28:  // B
        op->imm = pc + 4 + u32((i32(h << 21) >> 21) * 2);
        op->fn = branch_to_imm;
        op->fast = u16(fk_b);
        op->jumps = jump_direct;
        return;
    case 30: {  // the first half of BL or BLX
        op->fn = t_bl_pair;
        op->jumps = jump_any;
        u32 target = pc + 4 + (u32(i32(h << 21) >> 21) << 12) + ((next & 0x7FF) << 1);
        if ((next >> 11) == 0x1F) {
            op->imm = target;
            op->fast = u16(fk_bl);
        } else if ((next >> 11) == 0x1D && !(next & 1)) {
            op->imm = target & ~3u;
            op->fast = u16(fk_bl_switch);
        }
        return;
    }
    default: return;  // a second half alone
    }
}

}  // namespace

void interp_decode_thumb(InterpOp* op, u32 pc, u32 h, u32 next) {
    *op = InterpOp{};
    op->tag = pc | 1;
    op->word = h;
    op->fn = interp_refuse;
    op->cond = interp_cond_always;
    decode_any(op, pc, h, next);
    if (!(op->traits & op_r15_ok) && (op->rd == 15 || op->rn == 15 || op->rm == 15 || op->rs == 15))
        op->jumps = jump_any;
}
