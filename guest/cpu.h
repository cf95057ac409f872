/* The meeting point of the runtime and the native-code module: the guest
 * register record that every host function works on, the host function's
 * shape, and the tables the module exports. The module is built separately
 * against this header, so every layout here is fixed and asserted. Plain C,
 * so that the module can be written in either language. */
#ifndef TDW_GUEST_CPU_H
#define TDW_GUEST_CPU_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
#define TDW_CPU_ASSERT(cond, text) static_assert(cond, text)
extern "C" {
#else
#define TDW_CPU_ASSERT(cond, text) _Static_assert(cond, text)
#endif

struct CpuContext;

/* The guest-memory calls the runtime hands to every context. They take the
 * calling context first (and ignore it); a guest address is the offset from
 * the start of guest memory; any alignment. The compare-and-swaps take the
 * new value before the expected one and answer 1 when they swapped. */
typedef uint32_t (*GuestRead)(struct CpuContext* ctx, uint32_t address);
typedef void (*GuestWrite)(struct CpuContext* ctx, uint32_t address, uint32_t value);
typedef uint32_t (*GuestCas32)(struct CpuContext* ctx, uint32_t address, uint32_t desired, uint32_t expected);
typedef uint32_t (*GuestCas64)(struct CpuContext* ctx, uint32_t address, uint64_t desired, uint64_t expected);

/* Why a host function (or the interpreter) handed control back. */
typedef uint32_t ExitReason;
enum {
    exit_reason_slice = 0,  /* nothing: go on until the slice's budget is spent */
    exit_reason_svc = 1,    /* an svc ran; svc_number holds its immediate; pc is after it */
    exit_reason_interp = 2, /* an instruction left to the runtime; pc is on it */
    exit_reason_trap = 3    /* a trap word planted in the game's code; pc is on it */
};

/* The guest ARM11's registers as the native code sees them. */
typedef struct CpuContext {
    uint32_t r[16];                                  /* r13 sp, r14 lr, r15 the program counter without the Thumb bit */
    uint32_t flag_n, flag_z, flag_c, flag_v, flag_q; /* each 0 or 1 */
    uint32_t ge;                                     /* GE flags in bits 0-3 */
    uint32_t mode;                                   /* CPSR mode bits; 16 (user) */
    uint32_t thumb;                                  /* 1 in Thumb state */
    float s[32];                                     /* VFP s0-s31; d<n> is the pair s[2n] (low word), s[2n+1] */
    uint32_t fpscr;                                  /* rounding in bits 22-23, flush-to-zero bit 24, flags 28-31 */
    uint32_t tpidruro;                               /* the thread's TLS address */
    uint32_t tpidrurw;
    uint32_t reserved0;
    uint64_t slice_ticks;  /* ticks run in the current slice */
    uint64_t slice_budget; /* ticks allowed in it */
    ExitReason exit_reason;
    uint32_t svc_number;
    uint32_t excl_armed; /* 1 while the exclusive monitor holds an address */
    uint32_t excl_addr;
    uint64_t excl_value;  /* the last exclusive load's value (both words for the doubleword form) */
    uint64_t* page_table; /* 4 KiB guest page -> host address of its first byte */
    uint64_t reserved1;
    GuestRead read8, read16, read32;
    GuestWrite write8, write16, write32;
    GuestCas32 cas32;
    GuestCas64 cas64;
} CpuContext;

#define TDW_CPU_CONTEXT_SIZE 360

TDW_CPU_ASSERT(sizeof(CpuContext) == TDW_CPU_CONTEXT_SIZE, "CpuContext is 360 bytes");
TDW_CPU_ASSERT(offsetof(CpuContext, r) == 0, "r");
TDW_CPU_ASSERT(offsetof(CpuContext, flag_n) == 64, "flag_n");
TDW_CPU_ASSERT(offsetof(CpuContext, flag_z) == 68, "flag_z");
TDW_CPU_ASSERT(offsetof(CpuContext, flag_c) == 72, "flag_c");
TDW_CPU_ASSERT(offsetof(CpuContext, flag_v) == 76, "flag_v");
TDW_CPU_ASSERT(offsetof(CpuContext, flag_q) == 80, "flag_q");
TDW_CPU_ASSERT(offsetof(CpuContext, ge) == 84, "ge");
TDW_CPU_ASSERT(offsetof(CpuContext, mode) == 88, "mode");
TDW_CPU_ASSERT(offsetof(CpuContext, thumb) == 92, "thumb");
TDW_CPU_ASSERT(offsetof(CpuContext, s) == 96, "s");
TDW_CPU_ASSERT(offsetof(CpuContext, fpscr) == 224, "fpscr");
TDW_CPU_ASSERT(offsetof(CpuContext, tpidruro) == 228, "tpidruro");
TDW_CPU_ASSERT(offsetof(CpuContext, tpidrurw) == 232, "tpidrurw");
TDW_CPU_ASSERT(offsetof(CpuContext, reserved0) == 236, "reserved0");
TDW_CPU_ASSERT(offsetof(CpuContext, slice_ticks) == 240, "slice_ticks");
TDW_CPU_ASSERT(offsetof(CpuContext, slice_budget) == 248, "slice_budget");
TDW_CPU_ASSERT(offsetof(CpuContext, exit_reason) == 256, "exit_reason");
TDW_CPU_ASSERT(offsetof(CpuContext, svc_number) == 260, "svc_number");
TDW_CPU_ASSERT(offsetof(CpuContext, excl_armed) == 264, "excl_armed");
TDW_CPU_ASSERT(offsetof(CpuContext, excl_addr) == 268, "excl_addr");
TDW_CPU_ASSERT(offsetof(CpuContext, excl_value) == 272, "excl_value");
TDW_CPU_ASSERT(offsetof(CpuContext, page_table) == 280, "page_table");
TDW_CPU_ASSERT(offsetof(CpuContext, reserved1) == 288, "reserved1");
TDW_CPU_ASSERT(offsetof(CpuContext, read8) == 296, "read8");
TDW_CPU_ASSERT(offsetof(CpuContext, read16) == 304, "read16");
TDW_CPU_ASSERT(offsetof(CpuContext, read32) == 312, "read32");
TDW_CPU_ASSERT(offsetof(CpuContext, write8) == 320, "write8");
TDW_CPU_ASSERT(offsetof(CpuContext, write16) == 328, "write16");
TDW_CPU_ASSERT(offsetof(CpuContext, write32) == 336, "write32");
TDW_CPU_ASSERT(offsetof(CpuContext, cas32) == 344, "cas32");
TDW_CPU_ASSERT(offsetof(CpuContext, cas64) == 352, "cas64");

/* A host function: runs guest code from the context's program counter, adds
 * its ticks to slice_ticks, and returns with pc and thumb naming the next guest
 * code and exit_reason set. */
typedef void (*AotHostFn)(CpuContext* ctx);

/* The module's tables. */
#define TDW_AOT_VERSION 1

typedef struct AotEntry {
    uint32_t address; /* entry address without the Thumb bit */
    uint32_t thumb;   /* 0 ARM, nonzero Thumb */
    uint64_t host_fn; /* an AotHostFn, 0 for none */
} AotEntry;

typedef struct AotShard {
    const AotEntry* entries;
    const uint32_t* count; /* points at the number of entries */
} AotShard;

typedef struct AotModule {
    uint32_t version;       /* TDW_AOT_VERSION */
    uint32_t context_size;  /* TDW_CPU_CONTEXT_SIZE */
    char recomp_digest[64]; /* lower-case hexadecimal, no terminating zero needed */
    uint8_t unused0[8];
    const AotShard* shards;
    uint32_t shard_count;
    uint32_t unused1;
    const uint8_t* code_sha256; /* 32 bytes, or null */
    uint32_t code_base;
    uint32_t code_size;
} AotModule;

/* One recompiled function: the guest range [start, end) it was made from. */
typedef struct AotSpan {
    uint32_t entry;
    uint32_t thumb;
    uint32_t start;
    uint32_t end;
} AotSpan;

TDW_CPU_ASSERT(sizeof(AotEntry) == 16 && offsetof(AotEntry, host_fn) == 8, "AotEntry");
TDW_CPU_ASSERT(sizeof(AotShard) == 16 && offsetof(AotShard, count) == 8, "AotShard");
TDW_CPU_ASSERT(offsetof(AotModule, recomp_digest) == 8, "AotModule digest");
TDW_CPU_ASSERT(offsetof(AotModule, shards) == 80, "AotModule shards");
TDW_CPU_ASSERT(offsetof(AotModule, shard_count) == 88, "AotModule shard count");
TDW_CPU_ASSERT(offsetof(AotModule, code_sha256) == 96, "AotModule code hash");
TDW_CPU_ASSERT(offsetof(AotModule, code_base) == 104, "AotModule code base");
TDW_CPU_ASSERT(offsetof(AotModule, code_size) == 108, "AotModule code size");
TDW_CPU_ASSERT(sizeof(AotSpan) == 16, "AotSpan");

/* The module's two exports, bound by these names. */
typedef const AotModule* (*AotModuleExport)(void);         /* "embr_aot_module" */
typedef const AotSpan* (*AotSpansExport)(uint32_t* count); /* "embr_aot_region_spans" */

#ifdef __cplusplus
}
#endif

#endif
