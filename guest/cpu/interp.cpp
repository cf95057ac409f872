// The fallback interpreter's entries: the stretch of instructions the run
// loop hands over, run as blocks of decoded instructions, the step that
// runs one instruction, and the one-instruction entry of the native code.
//
// Every guest instruction outside the native-code module runs through
// interp_run, so each host thread keeps the blocks it decoded: a block is
// the instructions from an address up to the first that jumps for certain
// or ends the stretch (an svc, a refusal), conditional jumps being side
// exits, decoded once, with a copy of the code bytes it was made from.
// Before a block runs its copy has been compared with guest memory in the
// current epoch, so that a block always follows the code as it is now,
// whoever changed it:
// - anything outside this stretch (the loader, the fs service reading a
//   file over it, native code, the kernel, another guest thread): each
//   stretch is a new epoch;
// - the emulation's own writers on other host threads (GX copies and
//   fills, the renderers' write-backs), which take guest memory's page
//   generations: a block's stamp holds the generation too;
// - the guest's own stores here, which take none: every store is noted
//   (interp::store* and the loop's own), and one into a line that holds
//   decoded code (interp_code_lines) ends the running block after that
//   instruction and begins a new epoch.
// Budget, ticks and native code are settled once per block: a block never
// reaches past an address that had native code when it was decoded (code
// changes only take native functions away; a newly loaded module changes
// native_code_generation, and the blocks are dropped).
//
// Inside a block the next instruction is the next array entry and its
// label is the body the loop runs in place (the kinds of interp_kinds.h),
// each body followed by its own dispatch of the next one, so that the host
// predicts every dispatch from the body before it; a jump to a fixed
// address follows a link to the block there, and an indirect one (BX, BLX,
// a load of r15: returns, mostly) first tries the block it led to the last
// time, through a link of the same kind, which moves to the new target
// when that differs (MOV pc, a computed jump whose target seldom repeats,
// goes to the table). The flags live in host
// registers until the block ends or a handler is called, each where its
// setters leave it at the least cost (LoopFlags); a conditional branch, and
// a comparison with the branch after it, test only the flags they read. A
// comparison moves down to its branch past plain instructions that leave
// its flags and registers alone (move_compare), and the commonest
// conditional data processing tests its own condition, so that neither pays
// a second dispatch. Two plain instructions where the second reads the
// first's result run as one too (dep_firsts, dep_seconds), the result
// handed on in a host register, and so do a load, a comparison of its value
// and the branch on that (cmp_firsts, cmp_seconds), the load moved down to
// the comparison past plain instructions that leave it alone (move_load).
#include "guest/cpu/interp.h"

#include <cstdlib>

#include "guest/cpu/interp_arm_ops.h"
#include "guest/cpu/interp_vfp_ops.h"
#include "guest/cpu/native.h"

using namespace interp;

thread_local constinit InterpWatch interp_watch = {0, 0};
u8 interp_code_lines[interp_code_line_count];

namespace {

// ---- The blocks of one thread

constexpr u32 block_ops_limit = 48;  // instructions in one block at most
static_assert(block_ops_limit <= 256, "a side exit's count of the instructions after it fits rs");
constexpr u32 table_bits = 14;
constexpr u32 table_entries = 1u << table_bits;
constexpr u32 arena_slots = 1u << 16;  // 2 MiB of 32-byte slots
constexpr u32 empty_key = 0xFFFFFFFF;  // no live block has it (see build)
constexpr u64 never = ~0ull;           // no stamp (see BlockCache)

// A block's head, in the slot before its instructions; after them comes
// the end instruction (fk_end), the handlers of the instructions the loop
// calls, and the copy of its code. Each instruction's label is the body the
// loop runs for it (the handlers' call for those it does not run in place,
// whose word is then the distance to its handler). The jumps to a fixed
// address (B, BL, B<cond>, the end instruction) keep in word where the
// block they last led to lies (its head's distance from the jump): the loop
// follows it, and a block that is no block (the arena's first slot, where
// every link begins, or one that has been replaced) sends the loop the
// long way, which links the jump again. A link never outlives the arena's
// blocks: a full arena starts again with none.
struct Block {
    u32 key;    // the address, with bit 0 set for Thumb code; empty_key once replaced
    u32 bytes;  // the code it was made from, from the address on
    u32 count;  // instructions, the end instruction not counted
    u32 native_at_start;
    u64 checked;    // the stamp under which its code was last found unchanged
    u32 code_slot;  // where the copy of its code begins, from the head
    u32 slots;      // it takes
};
static_assert(sizeof(Block) == sizeof(InterpOp), "a head fills one slot");

union Slot {
    Block head;
    InterpOp op;
    InterpFn fns[4];
    u8 bytes[32];
};
static_assert(sizeof(Slot) == 32, "slots are an instruction each");

constexpr u32 slots_of_code(u32 bytes) {
    return (bytes + sizeof(Slot) - 1) / sizeof(Slot);
}
// The most slots one block takes: head, instructions, end, handlers, code (a
// Thumb pair is two halfwords: 4 bytes at most per instruction).
constexpr u32 block_slots_limit =
    1 + block_ops_limit + 1 + (block_ops_limit + 3) / 4 + slots_of_code(block_ops_limit * 4);
static_assert(u64(arena_slots + 1) * sizeof(Slot) < 0xFFFFFFFF, "a link is an offset in a u32");

struct Entry {
    u32 key;
    u32 slot;  // of the block's head
};

// The blocks' code is known unchanged within one epoch: a new epoch begins
// with every stretch (anything may have run in between) and with every
// store into a marked line. A block found unchanged is stamped with the
// epoch (high half) and guest memory's generation (low half), so that a
// write the emulation marks there makes every stamp old too.
struct BlockCache {
    u32 generation;  // native_code_generation when the blocks were made
    u32 used;        // slots of the arena in use
    u64 epoch;
    Entry table[table_entries];
    Slot arena[arena_slots];
};

thread_local BlockCache* t_cache = nullptr;

struct CacheOwner {
    BlockCache* cache = nullptr;
    ~CacheOwner() {
        std::free(cache);
        t_cache = nullptr;
    }
};

void clear(BlockCache* c) {
    c->generation = native_code_generation();
    c->arena[0].head = Block{empty_key, 0, 0, 0, never, 0, 1};
    c->used = 1;
    for (Entry& e : c->table) e = {empty_key, 0};
}

// The thread's blocks, made on its first use; null without memory for them.
__attribute__((noinline)) BlockCache* make_cache() {
    auto* c = static_cast<BlockCache*>(std::malloc(sizeof(BlockCache)));
    if (!c) return nullptr;
    c->epoch = 1;
    clear(c);
    static thread_local CacheOwner owner;
    owner.cache = c;
    t_cache = c;
    return c;
}

inline u32 table_index(u32 key) {
    return (key * 0x9E3779B1u) >> (32 - table_bits);
}

inline InterpOp* ops_of(Block* b) {
    return &reinterpret_cast<Slot*>(b + 1)->op;
}
inline const u8* code_of(const Block* b) {
    return reinterpret_cast<const Slot*>(b)[b->code_slot].bytes;
}
inline const u8* host(u32 address) {
    return guest_mem_base + address;
}
inline u32 slot_of(const BlockCache* c, const Block* b) {
    return u32(reinterpret_cast<const Slot*>(b) - c->arena);
}
inline Block* block_at(BlockCache* c, u32 slot) {
    return &c->arena[slot].head;
}
// The link of a jump that leads nowhere yet: to the arena's first slot.
inline u32 unlinked(BlockCache* c, const InterpOp* op) {
    return u32(c->arena[0].bytes - reinterpret_cast<const u8*>(op));
}
// A block replaced by another: links to it lead the long way.
inline void retire(Block* b) {
    b->key = empty_key;
    b->checked = never;
}

// Marks the lines of the block's code, from 8 bytes before it (a store that
// begins there may reach it).
void mark_lines(const Block* b) {
    u32 start = b->key & ~1u;
    u32 from = (start < 8 ? 0 : start - 8) >> interp_code_line_shift;
    u32 to = (start + b->bytes - 1) >> interp_code_line_shift;
    for (u32 l = from; l <= to; l++) interp_code_lines[l] = 1;
}

// Whether guest memory still holds the code the block was made from.
bool same_code(const Block* b) {
    return std::memcmp(host(b->key & ~1u), code_of(b), b->bytes) == 0;
}

// The kinds that leave the block by themselves.
constexpr bool jump_kind(u32 k) {
    return k == fk_end || k == fk_ldm_pc || k == fk_b || k == fk_bl || k == fk_bl_switch ||
           (k >= fk_bcc(0) && k <= fk_bcc(13)) || k == fk_bx || k == fk_blx || k == fk_mov_pc || k == fk_bx_pc ||
           (k >= fk_pop_pc(0) && k <= fk_pop_pc(fk_transfer_limit));
}

// An instruction after which nothing of its block runs.
inline bool ends_block(const InterpOp* op) {
    return op->jumps != jump_none || (op->traits & op_exits) || op->fn == interp_refuse;
}

// A conditional jump that the loop runs in place leaves its block only when
// taken: the block goes on after it (a side exit). Its rs then holds how
// many of the block's instructions follow it, which a taken jump gives back
// to the budget (the jump kinds read no rs of their own).
inline bool side_exit(const InterpOp* op, u32 kind) {
    return op->cond < interp_cond_always && kind != fk_call && kind != fk_end && jump_kind(kind) &&
           !(op->traits & op_exits);
}

// Decodes the instruction at address into op: its width in bytes (a Thumb
// BL or BLX pair is one instruction of 4).
u32 decode_at(InterpOp* op, u32 address, u32 thumb) {
    if (!thumb) {
        interp_decode_arm(op, address, load32(address));
        return 4;
    }
    u32 half = load16(address);
    interp_decode_thumb(op, address, half, load16(address + 2));
    if ((half >> 11) != 30) return 2;
    // A pair at the very end of the space: its second half is not the block's.
    if (address == 0xFFFFFFFE) {
        op->fast = fk_call;
        return 2;
    }
    return 4;
}

// The conditional data processing that runs with its own test, without a
// second dispatch, as X(..., name, opcode, S, operand form): the commonest
// forms, and those of the compiler's unrolled division routines, where most
// instructions are conditional (SUB and ORR of a register, shifted right or
// not, under the carry; shifts under the condition of a loop's test).
#define TDW_COND_FORMS(X, ...)                   \
    X(__VA_ARGS__, mov_imm, op_mov, 0, sh_imm)   \
    X(__VA_ARGS__, mov_reg, op_mov, 0, sh_reg)   \
    X(__VA_ARGS__, add_imm, op_add, 0, sh_imm)   \
    X(__VA_ARGS__, add_reg, op_add, 0, sh_reg)   \
    X(__VA_ARGS__, sub_imm, op_sub, 0, sh_imm)   \
    X(__VA_ARGS__, sub_reg, op_sub, 0, sh_reg)   \
    X(__VA_ARGS__, orr_imm, op_orr, 0, sh_imm)   \
    X(__VA_ARGS__, and_imm, op_and, 0, sh_imm)   \
    X(__VA_ARGS__, orr_reg, op_orr, 0, sh_reg)   \
    X(__VA_ARGS__, orr_lsr, op_orr, 0, sh_lsr_i) \
    X(__VA_ARGS__, sub_lsr, op_sub, 0, sh_lsr_i) \
    X(__VA_ARGS__, mov_lsl, op_mov, 0, sh_lsl_i) \
    X(__VA_ARGS__, mov_lsr, op_mov, 0, sh_lsr_i)
constexpr u32 cond_forms[] = {
#define TDW_KIND_OF(UNUSED, NAME, OPC, S, SH) fk_dp(OPC, S, SH),
    TDW_COND_FORMS(TDW_KIND_OF, 0)
#undef TDW_KIND_OF
};
constexpr u32 cond_form_count = sizeof cond_forms / sizeof cond_forms[0];

// The flag setters that run together with the B<cond> after them.
constexpr u32 pair_forms[] = {fk_dp(op_cmp, 1, sh_reg), fk_dp(op_cmp, 1, sh_imm), fk_dp(op_cmn, 1, sh_imm),
                              fk_dp(op_tst, 1, sh_reg), fk_dp(op_tst, 1, sh_imm), fk_dp(op_sub, 1, sh_imm)};
constexpr u32 pair_form_count = sizeof pair_forms / sizeof pair_forms[0];

// Pairs of plain instructions that run as one where the second reads the
// first's result (chains of them are common in compiled code, Thumb code's
// above all), which it takes from a host register in place of reading it
// back from the context: the first forms, as X(name, kind, body), and the
// second, as X(..., name, kind, its body given that value, the field that
// names the register it takes it for), the first's fields in front. A kind
// is listed once for each field it may take the value for.
#define TDW_DEP_FIRSTS(X)                                                                         \
    X(mov_reg, fk_dp(op_mov, 0, sh_reg), (arm_dp_with<op_mov, false, sh_reg>))                    \
    X(mov_lsl, fk_dp(op_mov, 0, sh_lsl_i), (arm_dp_with<op_mov, false, sh_lsl_i>))                \
    X(mov_lsr, fk_dp(op_mov, 0, sh_lsr_i), (arm_dp_with<op_mov, false, sh_lsr_i>))                \
    X(add_imm, fk_dp(op_add, 0, sh_imm), (arm_dp_with<op_add, false, sh_imm>))                    \
    X(sub_imm, fk_dp(op_sub, 0, sh_imm), (arm_dp_with<op_sub, false, sh_imm>))                    \
    X(add_reg, fk_dp(op_add, 0, sh_reg), (arm_dp_with<op_add, false, sh_reg>))                    \
    X(sub_reg, fk_dp(op_sub, 0, sh_reg), (arm_dp_with<op_sub, false, sh_reg>))                    \
    X(eor_reg, fk_dp(op_eor, 0, sh_reg), (arm_dp_with<op_eor, false, sh_reg>))                    \
    X(and_reg, fk_dp(op_and, 0, sh_reg), (arm_dp_with<op_and, false, sh_reg>))                    \
    X(orr_reg, fk_dp(op_orr, 0, sh_reg), (arm_dp_with<op_orr, false, sh_reg>))                    \
    X(ldr_imm, fk_ldst(1, 0, ix_offset, fo_imm), (arm_ldst_with<true, false, 0, sh_imm, true>))   \
    X(ldrb_imm, fk_ldst(1, 1, ix_offset, fo_imm), (arm_ldst_with<true, true, 0, sh_imm, true>))   \
    X(ldr_lsl, fk_ldst(1, 0, ix_offset, fo_lsl), (arm_ldst_with<true, false, 0, sh_lsl_i, true>)) \
    X(add_lsl, fk_dp(op_add, 0, sh_lsl_i), (arm_dp_with<op_add, false, sh_lsl_i>))                \
    X(eor_lsr, fk_dp(op_eor, 0, sh_lsr_i), (arm_dp_with<op_eor, false, sh_lsr_i>))                \
    X(uxtb, fk_extend(4, 0), (arm_extend_with<4, false>))                                         \
    X(ldrb_pre, fk_ldst(1, 1, ix_pre, fo_imm), (arm_ldst_with<true, true, ix_pre, sh_imm, true>))
#define TDW_DEP_SECONDS(X, ...)                                                                         \
    X(__VA_ARGS__, add_imm, fk_dp(op_add, 0, sh_imm), (dp_given<op_add, sh_imm, false>), rn)            \
    X(__VA_ARGS__, sub_imm, fk_dp(op_sub, 0, sh_imm), (dp_given<op_sub, sh_imm, false>), rn)            \
    X(__VA_ARGS__, add_reg, fk_dp(op_add, 0, sh_reg), (dp_given<op_add, sh_reg, false>), rn)            \
    X(__VA_ARGS__, add_reg_m, fk_dp(op_add, 0, sh_reg), (dp_given<op_add, sh_reg, true>), rm)           \
    X(__VA_ARGS__, sub_reg, fk_dp(op_sub, 0, sh_reg), (dp_given<op_sub, sh_reg, false>), rn)            \
    X(__VA_ARGS__, eor_reg, fk_dp(op_eor, 0, sh_reg), (dp_given<op_eor, sh_reg, false>), rn)            \
    X(__VA_ARGS__, and_reg, fk_dp(op_and, 0, sh_reg), (dp_given<op_and, sh_reg, false>), rn)            \
    X(__VA_ARGS__, orr_reg, fk_dp(op_orr, 0, sh_reg), (dp_given<op_orr, sh_reg, false>), rn)            \
    X(__VA_ARGS__, mov_reg, fk_dp(op_mov, 0, sh_reg), (dp_given<op_mov, sh_reg, true>), rm)             \
    X(__VA_ARGS__, mov_lsl, fk_dp(op_mov, 0, sh_lsl_i), (dp_given<op_mov, sh_lsl_i, true>), rm)         \
    X(__VA_ARGS__, mov_lsr, fk_dp(op_mov, 0, sh_lsr_i), (dp_given<op_mov, sh_lsr_i, true>), rm)         \
    X(__VA_ARGS__, ldr_imm, fk_ldst(1, 0, ix_offset, fo_imm), (ldr_given<false, sh_imm, false>), rn)    \
    X(__VA_ARGS__, ldrb_imm, fk_ldst(1, 1, ix_offset, fo_imm), (ldr_given<true, sh_imm, false>), rn)    \
    X(__VA_ARGS__, ldr_reg, fk_ldst(1, 0, ix_offset, fo_reg), (ldr_given<false, sh_reg, false>), rn)    \
    X(__VA_ARGS__, ldr_reg_m, fk_ldst(1, 0, ix_offset, fo_reg), (ldr_given<false, sh_reg, true>), rm)   \
    X(__VA_ARGS__, ldr_lsl, fk_ldst(1, 0, ix_offset, fo_lsl), (ldr_given<false, sh_lsl_i, false>), rn)  \
    X(__VA_ARGS__, add_lsl, fk_dp(op_add, 0, sh_lsl_i), (dp_given<op_add, sh_lsl_i, false>), rn)        \
    X(__VA_ARGS__, eor_lsr, fk_dp(op_eor, 0, sh_lsr_i), (dp_given<op_eor, sh_lsr_i, false>), rn)        \
    X(__VA_ARGS__, ldr_lsl_m, fk_ldst(1, 0, ix_offset, fo_lsl), (ldr_given<false, sh_lsl_i, true>), rm) \
    X(__VA_ARGS__, uxtb, fk_extend(4, 0), uxtb_given, rm)
struct DepSecond {
    u32 kind;
    bool by_rm;  // the value is its rm, else its rn
};
constexpr u32 dep_firsts[] = {
#define TDW_KIND_OF(NAME, KIND, BODY) KIND,
    TDW_DEP_FIRSTS(TDW_KIND_OF)
#undef TDW_KIND_OF
};
constexpr DepSecond dep_seconds[] = {
#define TDW_KIND_OF(UNUSED, NAME, KIND, BODY, FIELD) {KIND, sizeof #FIELD == 3 && #FIELD[1] == 'm'},
    TDW_DEP_SECONDS(TDW_KIND_OF, 0)
#undef TDW_KIND_OF
};
constexpr u32 dep_first_count = sizeof dep_firsts / sizeof dep_firsts[0];
constexpr u32 dep_second_count = sizeof dep_seconds / sizeof dep_seconds[0];

// Loads whose value a comparison with a B<cond> after it reads (a loop's
// test of what it loaded), run as one: the loads, as X(..., name, kind,
// body), and the comparisons, as X(..., name, kind, its body given the
// value, the field that names the register it takes it for). A load moves
// down to its comparison past plain instructions where nothing in between
// reads what it writes or writes what it reads (move_load).
#define TDW_CMP_FIRSTS(X, ...)                                                                                 \
    X(__VA_ARGS__, ldr_imm, fk_ldst(1, 0, ix_offset, fo_imm), (arm_ldst_with<true, false, 0, sh_imm, true>))   \
    X(__VA_ARGS__, ldrb_imm, fk_ldst(1, 1, ix_offset, fo_imm), (arm_ldst_with<true, true, 0, sh_imm, true>))   \
    X(__VA_ARGS__, ldr_reg, fk_ldst(1, 0, ix_offset, fo_reg), (arm_ldst_with<true, false, 0, sh_reg, true>))   \
    X(__VA_ARGS__, ldr_lsl, fk_ldst(1, 0, ix_offset, fo_lsl), (arm_ldst_with<true, false, 0, sh_lsl_i, true>)) \
    X(__VA_ARGS__, ldr_post, fk_ldst(1, 0, ix_post, fo_imm), (arm_ldst_with<true, false, ix_post, sh_imm, true>))
#define TDW_CMP_SECONDS(X, ...)                                                     \
    X(__VA_ARGS__, reg_n, fk_dp(op_cmp, 1, sh_reg), (cmp_given<sh_reg, false>), rn) \
    X(__VA_ARGS__, reg_m, fk_dp(op_cmp, 1, sh_reg), (cmp_given<sh_reg, true>), rm)  \
    X(__VA_ARGS__, imm, fk_dp(op_cmp, 1, sh_imm), (cmp_given<sh_imm, false>), rn)
constexpr u32 cmp_firsts[] = {
#define TDW_KIND_OF(UNUSED, NAME, KIND, BODY) KIND,
    TDW_CMP_FIRSTS(TDW_KIND_OF, 0)
#undef TDW_KIND_OF
};
constexpr DepSecond cmp_seconds[] = {
#define TDW_KIND_OF(UNUSED, NAME, KIND, BODY, FIELD) {KIND, sizeof #FIELD == 3 && #FIELD[1] == 'm'},
    TDW_CMP_SECONDS(TDW_KIND_OF, 0)
#undef TDW_KIND_OF
};
// The comparisons are among the flag setters of pair_forms.
constexpr u32 pair_form_of(u32 kind) {
    u32 f = 0;
    while (f < pair_form_count && pair_forms[f] != kind) f++;
    return f;
}
static_assert(pair_form_of(fk_dp(op_cmp, 1, sh_reg)) < pair_form_count &&
                  pair_form_of(fk_dp(op_cmp, 1, sh_imm)) < pair_form_count,
              "each comparison runs with its branch");
constexpr u32 cmp_first_count = sizeof cmp_firsts / sizeof cmp_firsts[0];
constexpr u32 cmp_second_count = sizeof cmp_seconds / sizeof cmp_seconds[0];

// The labels of the loop: the body of every kind, and the conditional
// forms, which test the condition and then run the kind in fast.
struct Labels {
    const void* const* kinds;       // fk_count of them
    const void* const* conditions;  // for conditions 0-13
    // A flag setter (the forms of pair_forms) run together with the B<cond>
    // after it, by form and condition.
    const void* const (*compare_branch)[14];
    // The conditional forms of cond_forms, each with its test, by form and
    // condition.
    const void* const (*cond_dp)[14];
    // A form of dep_firsts and a form of dep_seconds after it that reads
    // its result, by the two forms.
    const void* const (*dep_pair)[dep_second_count];
    // A load of cmp_firsts, a comparison of cmp_seconds that reads its value
    // and the B<cond> after it, by the two forms and the condition.
    const void* const (*load_compare_branch)[cmp_second_count][14];
};

constexpr bool bcc_kind(u32 k) {
    return k >= fk_bcc(0) && k <= fk_bcc(13);
}

// The kind the loop runs: none where the loop could not run the body in
// place.
u32 settle_kind(const InterpOp* op) {
    u32 k = op->fast;
    if (op->fn == interp_refuse || (op->jumps != jump_none && !jump_kind(k))) k = fk_call;
    return k;
}

// ---- Flags nobody reads

// The flags N Z C V as bits 3 to 0.
constexpr u32 flag_nz = 0xC, flag_c = 0x2, flag_nzcv = 0xF;

// What a kind the loop runs does with the flags: the ones it reads, the ones
// it always writes, the ones it may write, and whether it is plain (it reads
// and writes registers and loads, but neither stores, calls, jumps nor ends
// the block, so that the block runs on past it for certain).
struct FlagUse {
    u32 reads, writes, may_write;
    bool plain;
};

FlagUse flag_use(u32 k) {
    if (k >= fk_dp_first && k < fk_dpsh_first) {
        const u32 rel = k - fk_dp_first, sh = rel % fk_dp_shifts, opc = rel / fk_dp_shifts / 2;
        const bool s = (rel / fk_dp_shifts) & 1;
        const u32 carry_in = opc == op_adc || opc == op_sbc || opc == op_rsc ? flag_c : 0;
        if (!s) return {carry_in, 0, 0, true};
        if (dp_logical(opc)) {
            // A register as it is hands the carry on (leaves it as it is:
            // no read); an immediate sets it when it has a rotation, else
            // leaves it; a shift by an amount sets it.
            if (sh == sh_reg) return {0, flag_nz, flag_nz, true};
            if (sh == sh_imm) return {0, flag_nz, flag_nz | flag_c, true};
            return {0, flag_nz | flag_c, flag_nz | flag_c, true};
        }
        return {carry_in, flag_nzcv, flag_nzcv, true};
    }
    if (k >= fk_dpsh_first && k < fk_ldst_first) {
        const u32 rel = k - fk_dpsh_first, opc = rel / 4 / 2;
        const bool s = (rel / 4) & 1;
        const u32 carry_in = opc == op_adc || opc == op_sbc || opc == op_rsc ? flag_c : 0;
        if (!s) return {carry_in, 0, 0, true};
        // A logical form's shift may be by 0 and leave the carry.
        if (dp_logical(opc)) return {0, flag_nz, flag_nz | flag_c, true};
        return {carry_in, flag_nzcv, flag_nzcv, true};
    }
    if (k >= fk_ldst_first && k < fk_extra_first) {
        const u32 load = (k - fk_ldst_first) / fo_count / 3 / 2;
        return {0, 0, 0, load == 1};
    }
    if (k >= fk_extra_first && k < fk_ldr_abs) {
        const u32 kind = (k - fk_extra_first) / 2 / 3;
        return {0, 0, 0, kind == ex_ldrh || kind == ex_ldrsb || kind == ex_ldrsh || kind == ex_ldrd};
    }
    if (k == fk_ldr_abs || k == fk_ldm || k == fk_mul || k == fk_mla || (k >= fk_mull_first && k <= fk_mull(7)) ||
        (k >= fk_extend_first && k <= fk_extend(5, 1)) || k == fk_rev || k == fk_clz || k == fk_smla || k == fk_smul)
        return {0, 0, 0, true};
    if (k == fk_muls) return {0, flag_nz, flag_nz, true};
    return {flag_nzcv, 0, flag_nzcv, false};
}

// The flags that instruction i of a block (kinds as the loop runs them
// unconditionally, fk_call otherwise) writes and that no instruction reads
// before one after it in the block writes them again: its result is the
// same without them. A block is left only after an instruction that is not
// plain (a store into guest code, a handler, a side exit), and a budget that
// ends inside a block runs its instructions anew from their handlers, so
// the flags are right wherever the block is left.
bool flags_unread(const u32* kinds, u32 count, u32 i) {
    u32 live = flag_use(kinds[i]).may_write;
    for (u32 j = i + 1; j < count && live; j++) {
        const FlagUse u = flag_use(kinds[j]);
        if (!u.plain || (u.reads & live)) return false;
        live &= ~u.writes;
    }
    return live == 0;
}

// The core registers (as bits) that a plain kind writes, with the fields of
// op; all of them for a kind not named here.
u32 regs_written(const InterpOp& op, u32 k) {
    const u32 rd = 1u << op.rd, rn = 1u << op.rn;
    if (k >= fk_dp_first && k < fk_dpsh_first) {
        const u32 opc = (k - fk_dp_first) / fk_dp_shifts / 2;
        return dp_compare(opc) ? 0 : rd;
    }
    if (k >= fk_dpsh_first && k < fk_ldst_first) return dp_compare((k - fk_dpsh_first) / 4 / 2) ? 0 : rd;
    if (k >= fk_ldst_first && k < fk_extra_first) {
        const u32 rel = k - fk_ldst_first, mode = (rel / fo_count) % 3, load = rel / fo_count / 3 / 2;
        return load ? rd | (mode != ix_offset ? rn : 0) : ~0u;
    }
    if (k >= fk_extra_first && k < fk_ldr_abs) {
        const u32 rel = k - fk_extra_first, mode = (rel / 2) % 3, kind = rel / 6;
        const u32 back = mode != ix_offset ? rn : 0;
        if (kind == ex_ldrh || kind == ex_ldrsb || kind == ex_ldrsh) return rd | back;
        if (kind == ex_ldrd) return rd | (rd << 1) | back;
        return ~0u;
    }
    if (k == fk_ldr_abs || k == fk_mul || k == fk_mla || k == fk_muls ||
        (k >= fk_extend_first && k <= fk_extend(5, 1)) || k == fk_rev || k == fk_clz || k == fk_smla || k == fk_smul)
        return rd;
    if (k >= fk_mull_first && k <= fk_mull(7)) return rd | rn;
    return ~0u;
}

// The registers a comparison the loop may move reads; none for a kind that
// is no such comparison.
u32 compare_reads(const InterpOp& op, u32 k) {
    if (k == fk_dp(op_cmp, 1, sh_imm) || k == fk_dp(op_cmn, 1, sh_imm) || k == fk_dp(op_tst, 1, sh_imm))
        return 1u << op.rn;
    if (k == fk_dp(op_cmp, 1, sh_reg) || k == fk_dp(op_tst, 1, sh_reg)) return 1u << op.rn | 1u << op.rm;
    return 0;
}

// A comparison followed, before the conditional branch that reads its flags,
// by plain instructions that neither read nor write flags nor write what it
// reads, moves down to the branch, so that the two run as one (the block
// cannot be left between them, and a store into code resumes after the
// storing instruction's own address). Answers whether ops[i] moved.
bool move_compare(InterpOp* ops, u32* kinds, u32 count, u32 i) {
    const u32 reads = compare_reads(ops[i], kinds[i]);
    if (!reads) return false;
    u32 j = i + 1;
    for (; j < count; j++) {
        const FlagUse u = flag_use(kinds[j]);
        if (!u.plain || u.reads || u.may_write || (regs_written(ops[j], kinds[j]) & reads)) break;
    }
    if (j == i + 1 || j == count || !bcc_kind(kinds[j])) return false;
    const InterpOp moved = ops[i];
    const u32 kind = kinds[i];
    for (u32 m = i; m + 1 < j; m++) {
        ops[m] = ops[m + 1];
        kinds[m] = kinds[m + 1];
    }
    ops[j - 1] = moved;
    kinds[j - 1] = kind;
    return true;
}

// The core registers (as bits) that a plain kind reads, with the fields of
// op; all of them for a kind not named here.
u32 regs_read(const InterpOp& op, u32 k) {
    const u32 rn = 1u << op.rn, rm = 1u << op.rm, rs = 1u << op.rs;
    if (k >= fk_dp_first && k < fk_dpsh_first) {
        const u32 rel = k - fk_dp_first, sh = rel % fk_dp_shifts, opc = rel / fk_dp_shifts / 2;
        return (opc == op_mov || opc == op_mvn ? 0 : rn) | (sh == sh_imm ? 0 : rm);
    }
    if (k >= fk_dpsh_first && k < fk_ldst_first) {
        const u32 opc = (k - fk_dpsh_first) / 4 / 2;
        return (opc == op_mov || opc == op_mvn ? 0 : rn) | rm | rs;
    }
    if (k >= fk_ldst_first && k < fk_extra_first) {
        const u32 rel = k - fk_ldst_first, load = rel / fo_count / 3 / 2;
        return load ? rn | (rel % fo_count != fo_imm ? rm : 0) : ~0u;
    }
    if (k >= fk_extend_first && k <= fk_extend(5, 1)) return rm | ((k - fk_extend_first) % 2 ? rn : 0);
    if (k == fk_mul || k == fk_muls) return rm | rs;
    if (k == fk_mla || k == fk_smla) return rm | rs | rn;
    if (k == fk_smul) return rm | rs;
    if (k == fk_rev || k == fk_clz) return rm;
    if (k == fk_ldr_abs) return 0;
    return ~0u;
}

// A load of cmp_firsts whose value the comparison at ops[j] reads, with the
// branch on it after it (see move_compare), moves down to just before it
// past plain instructions that neither read what it writes nor write what it
// reads, so that the three run as one. A base register that an ADD or SUB
// of an immediate moves in between is allowed for an immediate offset,
// which takes the move back. Answers whether a load moved.
bool move_load(InterpOp* ops, u32* kinds, u32 j) {
    const u32 k = kinds[j];
    if (k != fk_dp(op_cmp, 1, sh_reg) && k != fk_dp(op_cmp, 1, sh_imm)) return false;
    const u32 reads = compare_reads(ops[j], k);
    u32 p = j;
    while (p > 0) {
        p--;
        const u32 w = regs_written(ops[p], kinds[p]);
        if (!(w & reads)) continue;
        bool load = false;
        for (u32 f = 0; f < cmp_first_count; f++) load |= kinds[p] == cmp_firsts[f];
        if (!load || !(reads & (1u << ops[p].rd))) return false;
        break;
    }
    if (p + 1 >= j || !(regs_written(ops[p], kinds[p]) & reads)) return false;
    InterpOp load = ops[p];
    const u32 lk = kinds[p];
    const bool by_imm = lk == fk_ldst(1, 0, ix_offset, fo_imm) || lk == fk_ldst(1, 1, ix_offset, fo_imm);
    const u32 written = regs_written(load, lk), base = 1u << load.rn;
    const u32 read =
        lk == fk_ldst(1, 0, ix_offset, fo_reg) || lk == fk_ldst(1, 0, ix_offset, fo_lsl) ? base | 1u << load.rm : base;
    u32 offset = load.imm;
    for (u32 m = p + 1; m < j; m++) {
        const FlagUse u = flag_use(kinds[m]);
        const u32 mw = regs_written(ops[m], kinds[m]), mr = regs_read(ops[m], kinds[m]);
        // Nothing in between writes the value (the search above stops at
        // what does), and a write of a post-indexed base is one of what it
        // reads, below.
        if (!u.plain || (mr & written) || mw == ~0u || mr == ~0u) return false;
        if (!(mw & read)) continue;
        // The base moved by an immediate: the offset takes it back.
        const bool add = kinds[m] == fk_dp(op_add, 0, sh_imm) || kinds[m] == fk_dp(op_add, 1, sh_imm);
        const bool sub = kinds[m] == fk_dp(op_sub, 0, sh_imm) || kinds[m] == fk_dp(op_sub, 1, sh_imm);
        if (!by_imm || mw != base || ops[m].rn != load.rn || !(add || sub)) return false;
        offset = add ? offset - ops[m].imm : offset + ops[m].imm;
    }
    load.imm = offset;
    for (u32 m = p; m + 1 < j; m++) {
        ops[m] = ops[m + 1];
        kinds[m] = kinds[m + 1];
    }
    ops[j - 1] = load;
    kinds[j - 1] = lk;
    return true;
}

// The kind an LDM or STM (k) runs as in the loop: one of the unrolled forms
// with op's fields set for it, or k itself with the registers' count in rm.
u32 unrolled_transfer(InterpOp* op, u32 k) {
    const u32 list = op->imm, regs = list & 0x7FFF, n = list_count(regs), pu = op->b;
    const bool load = k != fk_stm, writeback = op->c, ia = pu == 1, db = pu == 2;
    u32 unrolled = k;
    if (n > fk_transfer_limit || (load && writeback && ((list >> op->rn) & 1))) {
        // Too many registers, or a base loaded anew.
    } else if (k == fk_ldm_pc) {
        if (ia && writeback) unrolled = fk_pop_pc(n);
    } else if (ia || db) {
        unrolled = load ? fk_ldm_n(db, writeback, n) : fk_stm_n(db, writeback, n);
    }
    if (unrolled == k) {
        op->rm = u8(n + (list >> 15));
        return k;
    }
    u32 i = 0;
    for (u32 l = regs; l; l &= l - 1) set_transfer_reg(op, i++, u32(__builtin_ctz(l)));
    return unrolled;
}

// Decodes a new block at pc in the given state, found unchanged under stamp,
// and enters it in the table.
__attribute__((noinline)) Block* build(BlockCache* c, u32 pc, u32 thumb, u64 stamp, const Labels& labels) {
    if (c->used + block_slots_limit > arena_slots) {
        // Full: start again (the blocks are made again as they are met; no
        // link leads into the old ones, which are all gone).
        clear(c);
    }
    Block* b = block_at(c, c->used);
    InterpOp* ops = ops_of(b);
    InterpFn fns[block_ops_limit];
    bool exits[block_ops_limit];
    u32 kinds[block_ops_limit];  // the kind each instruction runs unconditionally, else fk_call
    u32 address = pc, count = 0, calls = 0;
    for (;;) {
        InterpOp* op = &ops[count++];
        u32 next = address + decode_at(op, address, thumb);
        u32 k = settle_kind(op);
        kinds[count - 1] = op->cond < interp_cond_always && !(k >= fk_bcc(0) && k <= fk_bcc(13)) ? fk_call : k;
        exits[count - 1] = side_exit(op, k);
        // A jump the loop runs gives back to the budget the instructions
        // after it in rs: none but for a side exit (set below).
        if (jump_kind(k)) op->rs = 0;
        bool ends = ends_block(op) && !exits[count - 1];
        // The kinds above stand for the block's own reckoning (of flags,
        // registers and moves); a block transfer runs as one of its
        // unrolled forms where it can.
        if (k == fk_stm || k == fk_ldm || k == fk_ldm_pc) k = unrolled_transfer(op, k);
        op->word = unlinked(c, op);  // a jump's link
        if (k == fk_call) {
            op->word = calls;  // for now: which handler
            fns[calls++] = op->fn;
            op->label = labels.kinds[fk_call];
        } else if (op->cond < interp_cond_always && !(k >= fk_bcc(0) && k <= fk_bcc(13))) {
            op->fast = u16(k);
            op->label = labels.conditions[op->cond];
            for (u32 f = 0; f < cond_form_count; f++)
                if (k == cond_forms[f]) op->label = labels.cond_dp[f][op->cond];
        } else {
            op->label = labels.kinds[k];
        }
        if (ends || count == block_ops_limit || next == native_stop_marker || next < address ||
            native_lookup(next, thumb)) {
            address = next;
            break;
        }
        address = next;
    }
    for (u32 i = 0; i + 2 < count; i++) move_compare(ops, kinds, count, i);
    for (u32 j = 1; j + 1 < count; j++)
        if (bcc_kind(kinds[j + 1])) move_load(ops, kinds, j);
    // Data processing whose flags nobody reads runs without them (ARM
    // code rarely sets flags it does not read, Thumb code nearly always).
    // From the first instruction on: a later one dropping its own flags
    // drops only what yet another writes again before any read.
    for (u32 i = 0; i + 1 < count; i++) {
        const u32 k = kinds[i];
        // Thumb's MUL sets N and Z.
        if (k == fk_muls && ops[i].label == labels.kinds[k] && flags_unread(kinds, count, i)) {
            ops[i].fast = u16(fk_mul);
            ops[i].label = labels.kinds[fk_mul];
        }
        if (k < fk_dp_first || k >= fk_ldst_first) continue;
        const bool by_reg = k >= fk_dpsh_first;
        const u32 forms = by_reg ? 4 : fk_dp_shifts, rel = k - (by_reg ? fk_dpsh_first : fk_dp_first);
        const u32 opc = rel / forms / 2;
        if (!((rel / forms) & 1) || dp_compare(opc) || ops[i].label != labels.kinds[k]) continue;
        if (!flags_unread(kinds, count, i)) continue;
        const u32 plain = by_reg ? fk_dpsh(opc, 0, sh_lsl_r + rel % forms) : fk_dp(opc, 0, rel % forms);
        ops[i].fast = u16(plain);
        ops[i].label = labels.kinds[plain];
    }
    for (u32 i = 0; i < count; i++) {
        if (exits[i]) ops[i].rs = u8(count - i - 1);
        // A comparison and the branch on it: one dispatch for the two.
        if (i + 1 < count && bcc_kind(kinds[i + 1]) && ops[i].label == labels.kinds[kinds[i]]) {
            u32 cond = kinds[i + 1] - fk_bcc(0);
            for (u32 f = 0; f < pair_form_count; f++)
                if (kinds[i] == pair_forms[f]) ops[i].label = labels.compare_branch[f][cond];
        }
    }
    // A load, a comparison of its value and the branch on that: one
    // dispatch for the three.
    for (u32 i = 0; i + 2 < count; i++) {
        u32 f = 0, g = 0;
        while (f < cmp_first_count && ops[i].label != labels.kinds[cmp_firsts[f]]) f++;
        if (f == cmp_first_count || !bcc_kind(kinds[i + 2])) continue;
        const u32 cond = kinds[i + 2] - fk_bcc(0);
        for (; g < cmp_second_count; g++) {
            if (ops[i + 1].label != labels.compare_branch[pair_form_of(cmp_seconds[g].kind)][cond]) continue;
            if ((cmp_seconds[g].by_rm ? ops[i + 1].rm : ops[i + 1].rn) == ops[i].rd) break;
        }
        if (g == cmp_second_count) continue;
        ops[i].label = labels.load_compare_branch[f][g][cond];
        i += 2;
    }
    // A plain instruction and one after it that reads its result: one
    // dispatch for the two, the result handed on in a host register (both
    // are plain: the block is never left between them).
    for (u32 i = 0; i + 1 < count; i++) {
        u32 f = 0, g = 0;
        while (f < dep_first_count && ops[i].label != labels.kinds[dep_firsts[f]]) f++;
        if (f == dep_first_count) continue;
        for (; g < dep_second_count; g++) {
            if (ops[i + 1].label != labels.kinds[dep_seconds[g].kind]) continue;
            if ((dep_seconds[g].by_rm ? ops[i + 1].rm : ops[i + 1].rn) == ops[i].rd) break;
        }
        if (g == dep_second_count) continue;
        ops[i++].label = labels.dep_pair[f][g];
    }
    InterpOp* end = &ops[count];
    *end = InterpOp{};
    end->label = labels.kinds[fk_end];
    end->tag = address | thumb;
    end->imm = address;
    end->cond = interp_cond_always;
    end->fast = u16(fk_end);
    end->word = unlinked(c, end);
    // The handlers, after the end instruction; each calling instruction
    // finds its own at word bytes from it.
    auto* handlers = reinterpret_cast<Slot*>(end + 1)->fns;
    for (u32 i = 0; i < count; i++) {
        if (ops[i].label != labels.kinds[fk_call]) continue;
        InterpFn* at = &handlers[ops[i].word];
        *at = fns[ops[i].word];
        ops[i].word = u32(reinterpret_cast<u8*>(at) - reinterpret_cast<u8*>(&ops[i]));
    }
    b->key = pc | thumb;
    b->bytes = address - pc;
    b->count = count;
    b->native_at_start = native_lookup(pc, thumb) != nullptr;
    b->checked = stamp;
    b->code_slot = 2 + count + (calls + 3) / 4;
    b->slots = b->code_slot + slots_of_code(b->bytes);
    std::memcpy(const_cast<u8*>(code_of(b)), host(pc), b->bytes);
    c->used += b->slots;
    if (b->key != empty_key) {
        Entry& e = c->table[table_index(b->key)];
        // The block this one replaces: links to it fail from now on.
        if (e.key == b->key) retire(block_at(c, e.slot));
        e = {b->key, slot_of(c, b)};
    }
    mark_lines(b);
    return b;
}

inline Block* find(BlockCache* c, u32 key) {
    const Entry& e = c->table[table_index(key)];
    return e.key == key ? block_at(c, e.slot) : nullptr;
}

// Native code at pc ends a stretch before the instruction there.
inline bool native_at(const CpuContext* ctx, u32 pc) {
    return native_lookup(pc, ctx->thumb) != nullptr;
}

// What reading r15 gives to the handler of op.
inline u32 r15_of(const InterpOp* op) {
    u32 t = op->tag;
    return (t & ~1u) + ((t & 1) ? 4 : 8);
}

// A new epoch: every block is checked again before it runs. After 2^32 of
// them the stamps start again from nothing.
void new_epoch(BlockCache* c) {
    if (++c->epoch == u64(1) << 32) {
        clear(c);
        c->epoch = 1;
    }
}

// A store hit a marked line: the line is no longer taken for code unless a
// block there is found unchanged again, and a new epoch begins.
__attribute__((noinline)) void code_stored(BlockCache* c) {
    interp_code_lines[interp_watch.address >> interp_code_line_shift] = 0;
    interp_watch.hit = 0;
    new_epoch(c);
}

// ---- One instruction at a time

// Runs a decoded instruction; r[15] still holds its address.
inline int run(CpuContext* ctx, const InterpOp* op, u32 pc) {
    u32 width = (op->tag & 1) ? 2 : 4;
    if (op->cond != interp_cond_always && !interp::cond_passed(ctx, op->cond)) {
        ctx->r[15] = pc + width;
        return 0;
    }
    ctx->r[15] = pc + 2 * width;
    return op->fn(ctx, op);
}

int step(CpuContext* ctx) {
    InterpOp op;
    u32 pc = ctx->r[15];
    if (ctx->thumb)
        interp_decode_thumb(&op, pc, load16(pc), load16(pc + 2));
    else
        interp_decode_arm(&op, pc, load32(pc));
    return run(ctx, &op, pc);
}

// Without memory for blocks: one instruction after the other, one lookup
// after every one.
__attribute__((noinline)) int run_uncached(CpuContext* ctx, u64 max_steps, u64* steps) {
    u64 n = 0;
    int r;
    for (;;) {
        r = step(ctx);
        if (r != 0 || ctx->r[15] == native_stop_marker || native_at(ctx, ctx->r[15])) break;
        if (++n >= max_steps) break;
    }
    *steps = n;
    return r;
}

// ---- The bodies the loop runs in place that are not handlers' own

template <class F>
inline void ldr_abs_body(CpuContext* ctx, const InterpOp* op, F& fl) {
    ctx->r[op->rd] = load32(fl.mem(), op->imm);
}
template <class F>
inline void stm_body(CpuContext* ctx, const InterpOp* op, F& fl) {
    arm_stm_body<false>(ctx, op, fl);
}
template <class F>
inline void ldm_body(CpuContext* ctx, const InterpOp* op, F& fl) {
    arm_ldm_body<false>(ctx, op, fl.mem());
}
// The unrolled block transfers (see fk_stm_n): N registers from the base
// (DB: below it), the base moved past them with WRITEBACK.
template <bool DB, bool WRITEBACK, u32 N, class F>
inline void stm_n_body(CpuContext* ctx, const InterpOp* op, F& fl) {
    const u32 base = ctx->r[op->rn], start = DB ? base - 4 * N : base;
#pragma GCC unroll 8
    for (u32 i = 0; i < N; i++) put32(fl.mem(), start + 4 * i, ctx->r[transfer_reg(op, i)]);
    // The words lie in at most two of the lines the loop watches.
    fl.stored(start);
    if (N > 1) fl.stored(start + 4 * (N - 1));
    if (WRITEBACK) ctx->r[op->rn] = DB ? start : base + 4 * N;
}
template <bool DB, bool WRITEBACK, u32 N, class F>
inline void ldm_n_body(CpuContext* ctx, const InterpOp* op, F& fl) {
    const u32 base = ctx->r[op->rn], start = DB ? base - 4 * N : base;
#pragma GCC unroll 8
    for (u32 i = 0; i < N; i++) ctx->r[transfer_reg(op, i)] = load32(fl.mem(), start + 4 * i);
    if (WRITEBACK) ctx->r[op->rn] = DB ? start : base + 4 * N;
}
// POP of N registers and r15: the value for r15.
template <u32 N>
inline u32 pop_pc_body(CpuContext* ctx, const InterpOp* op, const u8* mem) {
    const u32 base = ctx->r[op->rn];
#pragma GCC unroll 8
    for (u32 i = 0; i < N; i++) ctx->r[transfer_reg(op, i)] = load32(mem, base + 4 * i);
    const u32 target = load32(mem, base + 4 * N);
    ctx->r[op->rn] = base + 4 * (N + 1);
    return target;
}
template <class F>
inline void muls_body(CpuContext* ctx, const InterpOp* op, F& fl) {
    u32 r = ctx->r[op->rm] * ctx->r[op->rs];
    fl.nz(r);
    ctx->r[op->rd] = r;
}
template <class F>
inline void rev_body(CpuContext* ctx, const InterpOp* op, F&) {
    ctx->r[op->rd] = __builtin_bswap32(ctx->r[op->rm]);
}
template <class F>
inline void clz_body(CpuContext* ctx, const InterpOp* op, F&) {
    u32 v = ctx->r[op->rm];
    ctx->r[op->rd] = v ? u32(__builtin_clz(v)) : 32;
}
template <u32 WORDS, bool ABS, class F>
inline void vldr_body(CpuContext* ctx, const InterpOp* op, F& fl) {
    vfp_transfer<true>(ctx, op, ABS ? op->imm : ctx->r[op->rn] + op->imm, WORDS, fl);
}
template <u32 WORDS, class F>
inline void vstr_body(CpuContext* ctx, const InterpOp* op, F& fl) {
    vfp_transfer<false>(ctx, op, ctx->r[op->rn] + op->imm, WORDS, fl);
}
template <bool L, class F>
inline void vblock_body(CpuContext* ctx, const InterpOp* op, F& fl) {
    vfp_block<L, false>(ctx, op, fl);
}
template <class T, u32 OP, class F>
inline void varith_body(CpuContext* ctx, const InterpOp* op, F&) {
    vfp_arith<T, OP>(ctx, op);
}
template <class T, u32 WHICH, class F>
inline void vunary_body(CpuContext* ctx, const InterpOp* op, F&) {
    vfp_unary<T, WHICH>(ctx, op);
}
template <class T, class F>
inline void vcmp_body(CpuContext* ctx, const InterpOp* op, F&) {
    vfp_compare<T>(ctx, op);
}
// VMRS APSR_nzcv: FPSCR's N Z C V (bits 31-28) become the core's.
template <class F>
inline void vmrs_apsr_body(CpuContext* ctx, const InterpOp*, F& fl) {
    u32 f = ctx->fpscr;
    fl.nzw = u64(f >> 31) << 63 | (((f >> 30) & 1) ^ 1);
    fl.c_ = u8((f >> 29) & 1);
    fl.v = u8((f >> 28) & 1);
}
template <class F>
inline void vmov_to_core_body(CpuContext* ctx, const InterpOp* op, F&) {
    ctx->r[op->rd] = vword(ctx, op->rn);
}
template <class F>
inline void vmov_from_core_body(CpuContext* ctx, const InterpOp* op, F&) {
    vset_word(ctx, op->rn, ctx->r[op->rd]);
}
template <class F>
inline void vmov_to_core2_body(CpuContext* ctx, const InterpOp* op, F&) {
    u32 lo = vword(ctx, op->rm), hi = vword(ctx, op->rm + 1);
    ctx->r[op->rd] = lo;
    ctx->r[op->rs] = hi;
}
template <class F>
inline void vmov_from_core2_body(CpuContext* ctx, const InterpOp* op, F&) {
    vset_word(ctx, op->rm, ctx->r[op->rd]);
    vset_word(ctx, op->rm + 1, ctx->r[op->rs]);
}
template <class FROM, class TO, class F>
inline void vcvt_body(CpuContext* ctx, const InterpOp* op, F&) {
    vfp_convert<FROM, TO>(ctx, op);
}
template <class T, bool SIGNED, class F>
inline void vcvt_int_body(CpuContext* ctx, const InterpOp* op, F&) {
    vfp_from_int<T, SIGNED>(ctx, op);
}

// The second of a pair of dep_seconds, given the first's result v, which
// is in its rm (BY_RM) or else its rn: data processing without flags.
template <u32 OPC, u32 SH, bool BY_RM>
inline void dp_given(CpuContext* ctx, const InterpOp* op, const LoopFlags& fl, u32 v) {
    static_assert(!BY_RM || SH == sh_reg || SH == sh_lsl_i || SH == sh_lsr_i, "a shift of v by an immediate");
    u32 b;
    if constexpr (!BY_RM)
        b = shifter<SH, false>(ctx, op, fl, nullptr);
    else if constexpr (SH == sh_lsl_i)
        b = v << op->b;
    else if constexpr (SH == sh_lsr_i)
        b = u32(u64(v) >> op->b);
    else
        b = v;
    const u32 a = OPC == op_mov ? 0 : BY_RM ? ctx->r[op->rn] : v;
    u32 r = 0;
    switch (OPC) {
    case op_and: r = a & b; break;
    case op_eor: r = a ^ b; break;
    case op_orr: r = a | b; break;
    case op_mov: r = b; break;
    case op_sub: r = a - b; break;
    case op_add: r = a + b; break;
    }
    ctx->r[op->rd] = r;
}
// LDR and LDRB at an offset, given the base (or, BY_RM, the offset
// register) v.
template <bool BYTE, u32 SH, bool BY_RM>
inline void ldr_given(CpuContext* ctx, const InterpOp* op, const LoopFlags& fl, u32 v) {
    static_assert(!BY_RM || SH == sh_reg || SH == sh_lsl_i, "v as the offset, perhaps shifted left");
    const u32 base = BY_RM ? ctx->r[op->rn] : v;
    const u32 off = BY_RM          ? (SH == sh_lsl_i ? v << op->b : v)
                    : SH == sh_imm ? op->imm
                                   : shifter<SH, false>(ctx, op, fl, nullptr);
    const u32 address = base + off;
    ctx->r[op->rd] = BYTE ? load8(fl.mem(), address) : load32(fl.mem(), address);
}
// CMP given the value v of its rm (BY_RM) or else of its rn.
template <u32 SH, bool BY_RM>
inline void cmp_given(CpuContext* ctx, const InterpOp* op, LoopFlags& fl, u32 v) {
    static_assert(SH == sh_reg || (SH == sh_imm && !BY_RM), "a register or an immediate");
    const u32 a = BY_RM ? ctx->r[op->rn] : v;
    const u32 b = BY_RM ? v : SH == sh_imm ? op->imm : ctx->r[op->rm];
    sub_plain(fl, a, b);
}
// UXTB given rm's value v.
inline void uxtb_given(CpuContext* ctx, const InterpOp* op, const LoopFlags&, u32 v) {
    ctx->r[op->rd] = ror(v, op->b) & 0xFF;
}

// ---- The list of kinds, in their order (interp_kinds.h), as
// TDW_S(label, kind, body) for a body that runs on to the next instruction,
// TDW_T(label, kind, body) for one that stores (and may hit its own block),
// TDW_J(label, kind) for one the loop spells out (it jumps).

#define TDW_DP_S(OPC, S)                                                                    \
    TDW_S(k_dp_##OPC##_##S##_imm, fk_dp(OPC, S, sh_imm), (arm_dp_with<OPC, S, sh_imm>))     \
    TDW_S(k_dp_##OPC##_##S##_reg, fk_dp(OPC, S, sh_reg), (arm_dp_with<OPC, S, sh_reg>))     \
    TDW_S(k_dp_##OPC##_##S##_lsl, fk_dp(OPC, S, sh_lsl_i), (arm_dp_with<OPC, S, sh_lsl_i>)) \
    TDW_S(k_dp_##OPC##_##S##_lsr, fk_dp(OPC, S, sh_lsr_i), (arm_dp_with<OPC, S, sh_lsr_i>)) \
    TDW_S(k_dp_##OPC##_##S##_asr, fk_dp(OPC, S, sh_asr_i), (arm_dp_with<OPC, S, sh_asr_i>))
#define TDW_DP(OPC) TDW_DP_S(OPC, false) TDW_DP_S(OPC, true)
#define TDW_DPSH_S(OPC, S)                                                                      \
    TDW_S(k_dpsh_##OPC##_##S##_lsl, fk_dpsh(OPC, S, sh_lsl_r), (arm_dp_with<OPC, S, sh_lsl_r>)) \
    TDW_S(k_dpsh_##OPC##_##S##_lsr, fk_dpsh(OPC, S, sh_lsr_r), (arm_dp_with<OPC, S, sh_lsr_r>)) \
    TDW_S(k_dpsh_##OPC##_##S##_asr, fk_dpsh(OPC, S, sh_asr_r), (arm_dp_with<OPC, S, sh_asr_r>)) \
    TDW_S(k_dpsh_##OPC##_##S##_ror, fk_dpsh(OPC, S, sh_ror_r), (arm_dp_with<OPC, S, sh_ror_r>))
#define TDW_DPSH(OPC) TDW_DPSH_S(OPC, false) TDW_DPSH_S(OPC, true)
#define TDW_LDST_M(X, L, B, M)                                                                        \
    X(k_ldst_##L##_##B##_##M##_imm, fk_ldst(L, B, M, fo_imm), (arm_ldst_with<L, B, M, sh_imm, true>)) \
    X(k_ldst_##L##_##B##_##M##_reg, fk_ldst(L, B, M, fo_reg), (arm_ldst_with<L, B, M, sh_reg, true>)) \
    X(k_ldst_##L##_##B##_##M##_lsl, fk_ldst(L, B, M, fo_lsl), (arm_ldst_with<L, B, M, sh_lsl_i, true>))
#define TDW_LDST(X, L, B) TDW_LDST_M(X, L, B, 0) TDW_LDST_M(X, L, B, 1) TDW_LDST_M(X, L, B, 2)
#define TDW_EXTRA_M(X, K, M)                                                           \
    X(k_extra_##K##_##M##_imm, fk_extra(K, M, 0), (arm_extra_with<K, M, false, true>)) \
    X(k_extra_##K##_##M##_reg, fk_extra(K, M, 1), (arm_extra_with<K, M, true, true>))
#define TDW_EXTRA(X, K) TDW_EXTRA_M(X, K, 0) TDW_EXTRA_M(X, K, 1) TDW_EXTRA_M(X, K, 2)
#define TDW_BCC(C) TDW_J(k_bcc_##C, fk_bcc(C))
#define TDW_VARITH(D, T)                                               \
    TDW_S(k_varith_##D##_0, fk_varith(D, 0), (varith_body<T, v_mla>))  \
    TDW_S(k_varith_##D##_1, fk_varith(D, 1), (varith_body<T, v_mls>))  \
    TDW_S(k_varith_##D##_2, fk_varith(D, 2), (varith_body<T, v_nmls>)) \
    TDW_S(k_varith_##D##_3, fk_varith(D, 3), (varith_body<T, v_nmla>)) \
    TDW_S(k_varith_##D##_4, fk_varith(D, 4), (varith_body<T, v_mul>))  \
    TDW_S(k_varith_##D##_5, fk_varith(D, 5), (varith_body<T, v_nmul>)) \
    TDW_S(k_varith_##D##_6, fk_varith(D, 6), (varith_body<T, v_add>))  \
    TDW_S(k_varith_##D##_7, fk_varith(D, 7), (varith_body<T, v_sub>))  \
    TDW_S(k_varith_##D##_8, fk_varith(D, 8), (varith_body<T, v_div>))
#define TDW_EXTEND(A)                                                     \
    TDW_S(k_extend_##A##_0, fk_extend(A, 0), (arm_extend_with<A, false>)) \
    TDW_S(k_extend_##A##_1, fk_extend(A, 1), (arm_extend_with<A, true>))
#define TDW_VUNARY(D, T)                                          \
    TDW_S(k_vunary_##D##_0, fk_vunary(D, 0), (vunary_body<T, 0>)) \
    TDW_S(k_vunary_##D##_1, fk_vunary(D, 1), (vunary_body<T, 1>)) \
    TDW_S(k_vunary_##D##_2, fk_vunary(D, 2), (vunary_body<T, 2>))

#define TDW_TRANSFER(X, BODY, NAME, DB, WB, N) \
    X(k_##NAME##_##DB##_##WB##_##N, fk_##NAME##_n(DB, WB, N), (BODY<DB, WB, N>))
// clang-format off
#define TDW_TRANSFERS(X, BODY, NAME, DB, WB) \
    TDW_TRANSFER(X, BODY, NAME, DB, WB, 1) \
    TDW_TRANSFER(X, BODY, NAME, DB, WB, 2) \
    TDW_TRANSFER(X, BODY, NAME, DB, WB, 3) \
    TDW_TRANSFER(X, BODY, NAME, DB, WB, 4) \
    TDW_TRANSFER(X, BODY, NAME, DB, WB, 5) \
    TDW_TRANSFER(X, BODY, NAME, DB, WB, 6) \
    TDW_TRANSFER(X, BODY, NAME, DB, WB, 7) \
    TDW_TRANSFER(X, BODY, NAME, DB, WB, 8)
// clang-format on
// The POPs with r15, as X(N) for N registers besides it.
#define TDW_POPS_PC(X) X(0) X(1) X(2) X(3) X(4) X(5) X(6) X(7) X(8)
#define TDW_POP_PC_KIND(N) TDW_J(k_pop_pc_##N, fk_pop_pc(N))

// clang-format off
#define TDW_KINDS \
    TDW_J(k_call, fk_call) TDW_J(k_end, fk_end) \
    TDW_DP(0) TDW_DP(1) TDW_DP(2) TDW_DP(3) TDW_DP(4) TDW_DP(5) TDW_DP(6) TDW_DP(7) \
    TDW_DP(8) TDW_DP(9) TDW_DP(10) TDW_DP(11) TDW_DP(12) TDW_DP(13) TDW_DP(14) TDW_DP(15) \
    TDW_DPSH(0) TDW_DPSH(1) TDW_DPSH(2) TDW_DPSH(3) TDW_DPSH(4) TDW_DPSH(5) TDW_DPSH(6) TDW_DPSH(7) \
    TDW_DPSH(8) TDW_DPSH(9) TDW_DPSH(10) TDW_DPSH(11) TDW_DPSH(12) TDW_DPSH(13) TDW_DPSH(14) TDW_DPSH(15) \
    TDW_LDST(TDW_T, false, false) TDW_LDST(TDW_T, false, true) TDW_LDST(TDW_S, true, false) \
    TDW_LDST(TDW_S, true, true) \
    TDW_EXTRA(TDW_T, 0) TDW_EXTRA(TDW_S, 1) TDW_EXTRA(TDW_S, 2) TDW_EXTRA(TDW_S, 3) \
    TDW_EXTRA(TDW_S, 4) TDW_EXTRA(TDW_T, 5) \
    TDW_S(k_ldr_abs, fk_ldr_abs, ldr_abs_body) \
    TDW_T(k_stm, fk_stm, stm_body) TDW_S(k_ldm, fk_ldm, ldm_body) TDW_J(k_ldm_pc, fk_ldm_pc) \
    TDW_J(k_b, fk_b) TDW_J(k_bl, fk_bl) TDW_J(k_bl_switch, fk_bl_switch) \
    TDW_BCC(0) TDW_BCC(1) TDW_BCC(2) TDW_BCC(3) TDW_BCC(4) TDW_BCC(5) TDW_BCC(6) \
    TDW_BCC(7) TDW_BCC(8) TDW_BCC(9) TDW_BCC(10) TDW_BCC(11) TDW_BCC(12) TDW_BCC(13) \
    TDW_J(k_bx, fk_bx) TDW_J(k_blx, fk_blx) TDW_J(k_mov_pc, fk_mov_pc) TDW_J(k_bx_pc, fk_bx_pc) \
    TDW_S(k_mul, fk_mul, (arm_mul_with<false>)) TDW_S(k_mla, fk_mla, (arm_mul_with<true>)) \
    TDW_S(k_muls, fk_muls, muls_body) \
    TDW_S(k_mull_4, fk_mull(4), (arm_mull_with<4>)) TDW_S(k_mull_5, fk_mull(5), (arm_mull_with<5>)) \
    TDW_S(k_mull_6, fk_mull(6), (arm_mull_with<6>)) TDW_S(k_mull_7, fk_mull(7), (arm_mull_with<7>)) \
    TDW_EXTEND(0) TDW_EXTEND(1) TDW_EXTEND(2) TDW_EXTEND(3) TDW_EXTEND(4) TDW_EXTEND(5) \
    TDW_S(k_rev, fk_rev, rev_body) TDW_S(k_clz, fk_clz, clz_body) \
    TDW_S(k_smla, fk_smla, (arm_smul16_with<true>)) TDW_S(k_smul, fk_smul, (arm_smul16_with<false>)) \
    TDW_S(k_vldr_s, fk_vldr_s, (vldr_body<1, false>)) TDW_S(k_vldr_d, fk_vldr_d, (vldr_body<2, false>)) \
    TDW_S(k_vldr_s_abs, fk_vldr_s_abs, (vldr_body<1, true>)) \
    TDW_S(k_vldr_d_abs, fk_vldr_d_abs, (vldr_body<2, true>)) \
    TDW_T(k_vstr_s, fk_vstr_s, (vstr_body<1>)) TDW_T(k_vstr_d, fk_vstr_d, (vstr_body<2>)) \
    TDW_S(k_vldm, fk_vldm, (vblock_body<true>)) TDW_T(k_vstm, fk_vstm, (vblock_body<false>)) \
    TDW_VARITH(0, float) TDW_VARITH(1, double) TDW_VUNARY(0, float) TDW_VUNARY(1, double) \
    TDW_S(k_vcmp_s, fk_vcmp_s, (vcmp_body<float>)) TDW_S(k_vcmp_d, fk_vcmp_d, (vcmp_body<double>)) \
    TDW_S(k_vmrs_apsr, fk_vmrs_apsr, vmrs_apsr_body) \
    TDW_S(k_vmov_to_core, fk_vmov_to_core, vmov_to_core_body) \
    TDW_S(k_vmov_from_core, fk_vmov_from_core, vmov_from_core_body) \
    TDW_S(k_vmov_to_core2, fk_vmov_to_core2, vmov_to_core2_body) \
    TDW_S(k_vmov_from_core2, fk_vmov_from_core2, vmov_from_core2_body) \
    TDW_S(k_vcvt_d_s, fk_vcvt_d_s, (vcvt_body<float, double>)) \
    TDW_S(k_vcvt_s_d, fk_vcvt_s_d, (vcvt_body<double, float>)) \
    TDW_S(k_vcvt_int_0_0, fk_vcvt_from_int(0, 0), (vcvt_int_body<float, false>)) \
    TDW_S(k_vcvt_int_0_1, fk_vcvt_from_int(0, 1), (vcvt_int_body<float, true>)) \
    TDW_S(k_vcvt_int_1_0, fk_vcvt_from_int(1, 0), (vcvt_int_body<double, false>)) \
    TDW_S(k_vcvt_int_1_1, fk_vcvt_from_int(1, 1), (vcvt_int_body<double, true>)) \
    TDW_TRANSFERS(TDW_T, stm_n_body, stm, 0, 0) TDW_TRANSFERS(TDW_T, stm_n_body, stm, 0, 1) \
    TDW_TRANSFERS(TDW_T, stm_n_body, stm, 1, 0) TDW_TRANSFERS(TDW_T, stm_n_body, stm, 1, 1) \
    TDW_TRANSFERS(TDW_S, ldm_n_body, ldm, 0, 0) TDW_TRANSFERS(TDW_S, ldm_n_body, ldm, 0, 1) \
    TDW_TRANSFERS(TDW_S, ldm_n_body, ldm, 1, 0) TDW_TRANSFERS(TDW_S, ldm_n_body, ldm, 1, 1) \
    TDW_POPS_PC(TDW_POP_PC_KIND)
// clang-format on

// The list names every kind once, in order.
constexpr bool kinds_in_order() {
    const u32 kinds[] = {
#define TDW_S(LABEL, KIND, BODY) KIND,
#define TDW_T(LABEL, KIND, BODY) KIND,
#define TDW_J(LABEL, KIND) KIND,
        TDW_KINDS
#undef TDW_S
#undef TDW_T
#undef TDW_J
    };
    for (u32 i = 0; i < sizeof kinds / sizeof kinds[0]; i++)
        if (kinds[i] != i) return false;
    return sizeof kinds / sizeof kinds[0] == fk_count;
}
static_assert(kinds_in_order(), "the loop's labels follow the kinds");

// The end of a stretch: the flags and pc back into the context. Out of
// line, so that no body's tail makes ready for it.
__attribute__((noinline)) void leave(CpuContext* ctx, const LoopFlags& fl, u32 pc) {
    fl.store(ctx);
    ctx->r[15] = pc;
}

// Blocks from pc until an svc (1) or a refusal (-1), the budget, the stop
// marker or native code; *steps gets the ticks (see interp_run).
__attribute__((optimize("no-crossjumping"), aligned(64))) int run_blocks(CpuContext* ctx, BlockCache* cache,
                                                                         u64 max_steps, u64* steps) {
    static const void* const labels[fk_count] = {
#define TDW_S(LABEL, KIND, BODY) &&LABEL,
#define TDW_T(LABEL, KIND, BODY) &&LABEL,
#define TDW_J(LABEL, KIND) &&LABEL,
        TDW_KINDS
#undef TDW_S
#undef TDW_T
#undef TDW_J
    };
    static const void* const conditions[14] = {&&k_cond_0,  &&k_cond_1,  &&k_cond_2,  &&k_cond_3, &&k_cond_4,
                                               &&k_cond_5,  &&k_cond_6,  &&k_cond_7,  &&k_cond_8, &&k_cond_9,
                                               &&k_cond_10, &&k_cond_11, &&k_cond_12, &&k_cond_13};
#define TDW_CMPB(FORM)                                                                                               \
    {                                                                                                                \
        &&k_cmpb_##FORM##_0, &&k_cmpb_##FORM##_1, &&k_cmpb_##FORM##_2, &&k_cmpb_##FORM##_3, &&k_cmpb_##FORM##_4,     \
            &&k_cmpb_##FORM##_5, &&k_cmpb_##FORM##_6, &&k_cmpb_##FORM##_7, &&k_cmpb_##FORM##_8, &&k_cmpb_##FORM##_9, \
            &&k_cmpb_##FORM##_10, &&k_cmpb_##FORM##_11, &&k_cmpb_##FORM##_12, &&k_cmpb_##FORM##_13                   \
    }
    static const void* const compare_branch[pair_form_count][14] = {TDW_CMPB(cmp_reg), TDW_CMPB(cmp_imm),
                                                                    TDW_CMPB(cmn_imm), TDW_CMPB(tst_reg),
                                                                    TDW_CMPB(tst_imm), TDW_CMPB(subs_imm)};
#undef TDW_CMPB
#define TDW_CDP(UNUSED, FORM, OPC, S, SH)                                                                   \
    {&&k_cdp_##FORM##_0,  &&k_cdp_##FORM##_1,  &&k_cdp_##FORM##_2,  &&k_cdp_##FORM##_3, &&k_cdp_##FORM##_4, \
     &&k_cdp_##FORM##_5,  &&k_cdp_##FORM##_6,  &&k_cdp_##FORM##_7,  &&k_cdp_##FORM##_8, &&k_cdp_##FORM##_9, \
     &&k_cdp_##FORM##_10, &&k_cdp_##FORM##_11, &&k_cdp_##FORM##_12, &&k_cdp_##FORM##_13},
    static const void* const cond_dp[cond_form_count][14] = {TDW_COND_FORMS(TDW_CDP, 0)};
#undef TDW_CDP
#define TDW_DEP_LABEL(FN, SN, SK, SB, FIELD) &&k_dep_##FN##_##SN,
#define TDW_DEP_ROW(FN, FK, FB) {TDW_DEP_SECONDS(TDW_DEP_LABEL, FN)},
    static const void* const dep_pair[dep_first_count][dep_second_count] = {TDW_DEP_FIRSTS(TDW_DEP_ROW)};
#undef TDW_DEP_ROW
#undef TDW_DEP_LABEL
#define TDW_LCB_CONDS(FN, SN)                                                                                     \
    {                                                                                                             \
        &&k_lcb_##FN##_##SN##_0, &&k_lcb_##FN##_##SN##_1, &&k_lcb_##FN##_##SN##_2, &&k_lcb_##FN##_##SN##_3,       \
            &&k_lcb_##FN##_##SN##_4, &&k_lcb_##FN##_##SN##_5, &&k_lcb_##FN##_##SN##_6, &&k_lcb_##FN##_##SN##_7,   \
            &&k_lcb_##FN##_##SN##_8, &&k_lcb_##FN##_##SN##_9, &&k_lcb_##FN##_##SN##_10, &&k_lcb_##FN##_##SN##_11, \
            &&k_lcb_##FN##_##SN##_12, &&k_lcb_##FN##_##SN##_13                                                    \
    }
#define TDW_LCB_LABEL(FN, FK, FB, SN, SK, SB, FIELD) TDW_LCB_CONDS(FN, SN),
#define TDW_LCB_ROW(UNUSED, FN, FK, FB) {TDW_CMP_SECONDS(TDW_LCB_LABEL, FN, FK, FB)},
    static const void* const load_compare_branch[cmp_first_count][cmp_second_count][14] = {
        TDW_CMP_FIRSTS(TDW_LCB_ROW, 0)};
#undef TDW_LCB_ROW
#undef TDW_LCB_LABEL
#undef TDW_LCB_CONDS
    const Labels kinds{labels, conditions, compare_branch, cond_dp, dep_pair, load_compare_branch};
#if defined(__x86_64__)
    // The bodies at a fixed place within the host's cache lines, whatever
    // moves around the loop in the program: the same bodies ran up to a
    // tenth slower at some of the four places 16 bytes apart than at others,
    // and this one was the fastest or as fast.
    asm volatile(".p2align 6\n\t.nops 16");
#endif
    // At most 2^62 (a century of guest code), so that the budget left
    // compares as a signed number with what a linked jump takes.
    const u64 max = max_steps ? (max_steps < (u64(1) << 62) ? max_steps : u64(1) << 62) : 1;
    u64 left = max;  // of the budget: the instructions of the running block are all counted
    new_epoch(cache);
    u64 epoch = cache->epoch << 32;  // the high half of the stamps of this epoch
    u32 pc = ctx->r[15];
    LoopFlags fl = LoopFlags::of(ctx, guest_mem_base);
    InterpWatch& watch = interp_watch;
    Block* blk;
    InterpOp* op;
    InterpOp* link_from = nullptr;  // the jump whose link the block found the long way fills
    int r = 0;
    watch.hit = 0;

#define TDW_DISPATCH() goto * op->label
#define TDW_NEXT()      \
    do {                \
        op++;           \
        TDW_DISPATCH(); \
    } while (0)
    // A jump to the imm of LINKER (pc is set only the long way), through its
    // link.
#define TDW_JUMP(LINKER)                                                                         \
    do {                                                                                         \
        link_from = (LINKER);                                                                    \
        blk = reinterpret_cast<Block*>(reinterpret_cast<u8*>(link_from) + i32(link_from->word)); \
        TDW_ENTER_LINKED(check_linked);                                                          \
    } while (0)
    // Into blk, the block at pc, found the long way, checking it at CHECK.
#define TDW_ENTER_CHECKED_AT(CHECK)                                                            \
    do {                                                                                       \
        if (__builtin_expect(blk->checked != (epoch | guest_mem_generation()), 0)) goto CHECK; \
        if (__builtin_expect(blk->count > left, 0)) goto partial;                              \
        left -= blk->count;                                                                    \
        op = ops_of(blk);                                                                      \
        TDW_DISPATCH();                                                                        \
    } while (0)
    // Into blk, the block link_from's link leads to (or no block: a link
    // not made yet, or to a block replaced since), checking it at CHECK:
    // each jump has its own copy, so that the host predicts the block's
    // first dispatch from the jump that leads there. A linked jump keeps in
    // link_count what entering its block takes from the budget, the block's
    // count less the instructions after the jump that it gives back (its
    // rs), which the long ways give back first.
#define TDW_ENTER_LINKED(CHECK)                                                                \
    do {                                                                                       \
        if (__builtin_expect(blk->checked != (epoch | guest_mem_generation()), 0)) goto CHECK; \
        const i64 taken_ = link_from->link_count;                                              \
        if (__builtin_expect(i64(left) < taken_, 0)) goto partial_linked;                      \
        left -= u64(taken_);                                                                   \
        op = ops_of(blk);                                                                      \
        TDW_DISPATCH();                                                                        \
    } while (0)

    // An indirect jump to pc in the state ctx->thumb, through the link of
    // LINKER: the block it led to the last time, when that is the block at
    // pc (a small cache of one target at each jump, before the table).
#define TDW_JUMP_INDIRECT(LINKER)                                                                \
    do {                                                                                         \
        link_from = (LINKER);                                                                    \
        blk = reinterpret_cast<Block*>(reinterpret_cast<u8*>(link_from) + i32(link_from->word)); \
        if (__builtin_expect(blk->key != (pc | ctx->thumb), 0)) goto dispatch_given_back;        \
        TDW_ENTER_LINKED(check_at_pc_given_back);                                                \
    } while (0)

dispatch:
    link_from = nullptr;
dispatch_linked:
    // pc and ctx->thumb name the next instruction.
    if (__builtin_expect(pc == native_stop_marker, 0)) goto out;
    if (__builtin_expect(left == 0, 0)) goto budget;
    {
        u32 key = pc | ctx->thumb;
        blk = find(cache, key);
        if (!blk) {
            // Nothing is counted before the first instruction, which the
            // caller found without native code.
            if (left != max && native_at(ctx, pc)) goto out;
            u32 used = cache->used;
            blk = build(cache, pc, ctx->thumb, epoch | guest_mem_generation(), kinds);
            // After a fresh start of the arena, the jump's block is gone.
            if (cache->used < used) link_from = nullptr;
        } else if (__builtin_expect(blk->native_at_start, 0)) {
            if (left != max && native_at(ctx, pc)) goto out;
            link_from = nullptr;
        }
        if (link_from) {
            link_from->word = u32(reinterpret_cast<u8*>(blk) - reinterpret_cast<u8*>(link_from));
            link_from->link_count = i8(i32(blk->count) - link_from->rs);
        }
    }
    TDW_ENTER_CHECKED_AT(check_at_pc);
check:
    // The block's code is checked again, or there is no block there yet.
    if (link_from) pc = link_from->imm;
check_at_pc : {
    if (blk->key == empty_key) goto dispatch_linked;
    u64 stamp = epoch | guest_mem_generation();
    if (same_code(blk)) {
        blk->checked = stamp;
        mark_lines(blk);
    } else {
        retire(blk);
        blk = build(cache, pc, ctx->thumb, stamp, kinds);
    }
    TDW_ENTER_CHECKED_AT(check_at_pc);
}

    // The long ways of a linked jump (link_from), which first give back
    // the instructions after it.
dispatch_given_back:
    left += link_from->rs;
    goto dispatch_linked;
check_linked:
    left += link_from->rs;
    goto check;
check_at_pc_given_back:
    left += link_from->rs;
    goto check_at_pc;
partial_linked:
    left += link_from->rs;
    goto partial;

#define TDW_S(LABEL, KIND, BODY) \
    LABEL:                       \
    BODY(ctx, op, fl);           \
    TDW_NEXT();
#define TDW_T(LABEL, KIND, BODY)             \
    LABEL : {                                \
        StoreWatch w{fl};                    \
        BODY(ctx, op, w);                    \
        if (__builtin_expect(w.hit, 0)) {    \
            interp_watch.address = w.hit_at; \
            goto hit;                        \
        }                                    \
    }                                        \
    TDW_NEXT();
#define TDW_J(LABEL, KIND)
    TDW_KINDS
#undef TDW_S
#undef TDW_T
#undef TDW_J

    // Each condition (0-13) as TDW_PASSES(C, test of the loop's flags).
#define TDW_CONDITIONS                     \
    TDW_PASSES(0, fl.z())                  \
    TDW_PASSES(1, !fl.z())                 \
    TDW_PASSES(2, fl.c_ != 0)              \
    TDW_PASSES(3, fl.c_ == 0)              \
    TDW_PASSES(4, fl.n())                  \
    TDW_PASSES(5, !fl.n())                 \
    TDW_PASSES(6, fl.v != 0)               \
    TDW_PASSES(7, fl.v == 0)               \
    TDW_PASSES(8, fl.c_ != 0 && !fl.z())   \
    TDW_PASSES(9, fl.c_ == 0 || fl.z())    \
    TDW_PASSES(10, fl.n_is_v())            \
    TDW_PASSES(11, !fl.n_is_v())           \
    TDW_PASSES(12, !fl.z() && fl.n_is_v()) \
    TDW_PASSES(13, fl.z() || !fl.n_is_v())

    // The conditional forms: run the kind in fast, or go on to the next
    // instruction.
#define TDW_PASSES(C, PASSES)               \
    k_cond_##C : if (!(PASSES)) TDW_NEXT(); \
    goto* labels[op->fast];
    TDW_CONDITIONS
#undef TDW_PASSES

    // Those of cond_forms, each with the test of its condition.
#define TDW_CDP(C, PASSES, FORM, OPC, S, SH)              \
    k_cdp_##FORM##_##C : {                                \
        if (PASSES) arm_dp_with<OPC, S, SH>(ctx, op, fl); \
        TDW_NEXT();                                       \
    }
#define TDW_PASSES(C, PASSES) TDW_COND_FORMS(TDW_CDP, C, PASSES)
    TDW_CONDITIONS
#undef TDW_PASSES
#undef TDW_CDP

    // A pair of dep_firsts and dep_seconds: the first's result, just
    // stored, is read back from the host register it is in.
#define TDW_DEP_BODY(FN, FB, SN, SK, SB, FIELD) \
    k_dep_##FN##_##SN : {                       \
        const u32 d_ = op->rd;                  \
        FB(ctx, op, fl);                        \
        const u32 v_ = ctx->r[d_];              \
        op++;                                   \
        SB(ctx, op, fl, v_);                    \
    }                                           \
    TDW_NEXT();
#define TDW_DEP_ROW(FN, FK, FB) TDW_DEP_SECONDS(TDW_DEP_BODY, FN, FB)
    TDW_DEP_FIRSTS(TDW_DEP_ROW)
#undef TDW_DEP_ROW
#undef TDW_DEP_BODY

k_end:
    TDW_JUMP(op);

k_b:
    TDW_JUMP(op);

k_bl:
    ctx->r[14] = op->tag + 4;
    TDW_JUMP(op);

k_bl_switch:
    ctx->r[14] = op->tag + 4;
    ctx->thumb ^= 1;
    TDW_JUMP(op);

    // Taken to imm, else on to the next instruction (the end instruction's
    // jump at the end of the block).
#define TDW_PASSES(C, TAKEN)             \
    k_bcc_##C : if (TAKEN) TDW_JUMP(op); \
    TDW_NEXT();
    TDW_CONDITIONS
#undef TDW_PASSES

    // A flag setter of pair_forms and the B<cond> after it (op[1]): taken
    // to op[1]'s target, else on after op[1].
#define TDW_COMPARE(FORM, OPC, SH, C, TAKEN)     \
    k_cmpb_##FORM##_##C : {                      \
        arm_dp_with<OPC, true, SH>(ctx, op, fl); \
        op++;                                    \
        if (TAKEN) TDW_JUMP(op);                 \
        TDW_NEXT();                              \
    }
#define TDW_PASSES(C, TAKEN)                       \
    TDW_COMPARE(cmp_reg, op_cmp, sh_reg, C, TAKEN) \
    TDW_COMPARE(cmp_imm, op_cmp, sh_imm, C, TAKEN) \
    TDW_COMPARE(cmn_imm, op_cmn, sh_imm, C, TAKEN) \
    TDW_COMPARE(tst_reg, op_tst, sh_reg, C, TAKEN) \
    TDW_COMPARE(tst_imm, op_tst, sh_imm, C, TAKEN) \
    TDW_COMPARE(subs_imm, op_sub, sh_imm, C, TAKEN)
    TDW_CONDITIONS
#undef TDW_PASSES
#undef TDW_COMPARE

    // A load of cmp_firsts, the comparison after it of its value (op[1])
    // and the B<cond> after that (op[2]): taken to op[2]'s target, else on
    // after op[2]. The comparisons after one form of load share its jumps
    // by condition (a jump for each body doubled the loop's build time and
    // ran no faster).
#define TDW_LCB_BODY(C, TAKEN, FN, FK, FB, SN, SK, SB, FIELD) \
    k_lcb_##FN##_##SN##_##C : {                               \
        const u32 d_ = op->rd;                                \
        FB(ctx, op, fl);                                      \
        const u32 v_ = ctx->r[d_];                            \
        op++;                                                 \
        SB(ctx, op, fl, v_);                                  \
        op++;                                                 \
        if (TAKEN) goto k_lcb_taken_##FN##_##C;               \
        TDW_NEXT();                                           \
    }
#define TDW_LCB_ROW(C, TAKEN, FN, FK, FB)               \
    TDW_CMP_SECONDS(TDW_LCB_BODY, C, TAKEN, FN, FK, FB) \
    k_lcb_taken_##FN##_##C : TDW_JUMP(op);
#define TDW_PASSES(C, TAKEN) TDW_CMP_FIRSTS(TDW_LCB_ROW, C, TAKEN)
    TDW_CONDITIONS
#undef TDW_PASSES
#undef TDW_LCB_ROW
#undef TDW_LCB_BODY
#undef TDW_CONDITIONS

k_bx : {
    u32 target = ctx->r[op->rm];
    ctx->thumb = target & 1;
    pc = target & ((target & 1) ? ~1u : ~3u);
    TDW_JUMP_INDIRECT(op);
}

k_blx : {
    // The return address: the next instruction, with bit 0 in Thumb state.
    u32 target = ctx->r[op->rm];
    u32 t = op->tag;
    ctx->r[14] = (t & 1) ? t + 2 : t + 4;
    ctx->thumb = target & 1;
    pc = target & ((target & 1) ? ~1u : ~3u);
    TDW_JUMP_INDIRECT(op);
}

k_mov_pc:
    // A computed jump (a switch's table, an interpreter's dispatch), whose
    // target seldom repeats: the table, without the cache of the others.
    left += op->rs;
    pc = ctx->r[op->rm] & (ctx->thumb ? ~1u : ~3u);
    goto dispatch;

k_bx_pc:
    ctx->thumb = 0;
    TDW_JUMP(op);

k_ldm_pc : {
    u32 target = arm_ldm_body<false>(ctx, op, fl.mem());
    ctx->thumb = target & 1;
    pc = target & ((target & 1) ? ~1u : ~3u);
    TDW_JUMP_INDIRECT(op);
}

#define TDW_POP_PC_BODY(N)                                    \
    k_pop_pc_##N : {                                          \
        const u32 target = pop_pc_body<N>(ctx, op, fl.mem()); \
        ctx->thumb = target & 1;                              \
        pc = target & ((target & 1) ? ~1u : ~3u);             \
        TDW_JUMP_INDIRECT(op);                                \
    }
    TDW_POPS_PC(TDW_POP_PC_BODY)
#undef TDW_POP_PC_BODY

k_call : {
    if (op->cond != interp_cond_always && !fl.passes(op->cond)) TDW_NEXT();
    // The handlers find the flags and r15 in the context.
    bool flags = !(op->traits & op_no_flags);
    if (flags) fl.store(ctx);
    ctx->r[15] = r15_of(op);
    r = (*reinterpret_cast<const InterpFn*>(reinterpret_cast<const u8*>(op) + op->word))(ctx, op);
    if (__builtin_expect(r != 0, 0)) {
        left += u64(ops_of(blk) + blk->count - op - 1);
        goto done;
    }
    if (flags) fl.reload(ctx);
    bool hit = watch.hit;
    if (__builtin_expect(hit, 0)) {
        code_stored(cache);
        epoch = cache->epoch << 32;
    }
    u32 jumps = op->jumps;
    if (jumps == jump_any) {
        pc = ctx->r[15];
        goto dispatch;
    }
    if (jumps == jump_direct) {
        pc = op->imm;
        goto dispatch;
    }
    if (__builtin_expect(hit, 0)) goto stored;
    TDW_NEXT();
}

hit:
    // A store of the loop's own (its address in interp_watch).
    code_stored(cache);
    epoch = cache->epoch << 32;
stored:
    // The instruction at op stored into guest code: what follows it is read
    // and checked again (from its own address on: a block's instructions
    // are not always in their order, see move_compare).
    left += u64(ops_of(blk) + blk->count - op - 1);
    pc = (op->tag & ~1u) + ((op->tag & 1) ? 2 : 4);
    goto dispatch;

partial:
    // The budget ends inside the block: its first instructions one by one
    // through their handlers, until the budget, a side exit taken or a
    // store into guest code (the block's last instruction is not among
    // them), in the order of their addresses.
    for (pc = blk->key & ~1u; left > 0;) {
        left--;
        InterpOp one;
        const u32 width = decode_at(&one, pc, blk->key & 1);
        if (one.cond == interp_cond_always || fl.passes(one.cond)) {
            fl.store(ctx);
            ctx->r[15] = r15_of(&one);
            one.fn(ctx, &one);
            fl.reload(ctx);
            if (one.jumps != jump_none) {
                // A side exit taken.
                pc = ctx->r[15];
                goto dispatch;
            }
        }
        pc += width;
        if (watch.hit) {
            code_stored(cache);
            epoch = cache->epoch << 32;
            break;
        }
    }
    goto dispatch;

#undef TDW_JUMP
#undef TDW_JUMP_INDIRECT
#undef TDW_ENTER_CHECKED_AT
#undef TDW_ENTER_LINKED
#undef TDW_NEXT
#undef TDW_DISPATCH

budget:
    // The budget ends with the last instruction, which counts unless native
    // code follows it.
    leave(ctx, fl, pc);
    *steps = native_at(ctx, pc) ? max - 1 : max;
    return 0;
out:
    // The last instruction entered led to the stop marker or to native code:
    // not counted.
    leave(ctx, fl, pc);
    *steps = max - left - 1;
    return 0;
done:
    // An svc (not counted) or a refusal (the instruction did not run); the
    // handler has set r[15].
    fl.store(ctx);
    *steps = max - left - 1;
    return r;
}

}  // namespace

int interp_refuse(CpuContext* ctx, const InterpOp* op) {
    ctx->r[15] = op->tag & ~1u;
    return -1;
}

int interp_step(CpuContext* ctx) {
    return step(ctx);
}

int interp_run(CpuContext* ctx, u64 max_steps, u64* steps) {
    BlockCache* cache = t_cache;
    if (__builtin_expect(!cache, 0)) {
        cache = make_cache();
        if (!cache) return run_uncached(ctx, max_steps, steps);
    }
    if (__builtin_expect(cache->generation != native_code_generation(), 0)) clear(cache);
    return run_blocks(ctx, cache, max_steps, steps);
}

// The instructions the native code hands back: decoded anew each time, and
// run by the same handlers as every other instruction.
int interp_arm_one(CpuContext* ctx) {
    if (ctx->thumb) return -1;
    u32 pc = ctx->r[15];
    u32 w = interp::load32(pc);
    u32 cond = w >> 28;
    if (cond == 15) return -1;
    if (!interp::cond_passed(ctx, cond)) {
        ctx->r[15] = pc + 4;
        return 0;
    }
    if (!interp_arm_one_runs(w)) return -1;
    InterpOp op;
    interp_decode_arm(&op, pc, w);
    ctx->r[15] = pc + 8;
    return op.fn(ctx, &op);
}
