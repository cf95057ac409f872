/* A native-code module without a single function, for the interpreter's
 * benchmark: every guest instruction of the game runs in the interpreter. */
#include <string.h>

#include "build_constants.h"
#include "guest/cpu.h"

#ifndef BENCH_CODE_BASE
#define BENCH_CODE_BASE 0x100000
#endif

static AotModule empty_module;

__attribute__((visibility("default"))) const AotModule* embr_aot_module(void) {
    empty_module.version = TDW_AOT_VERSION;
    empty_module.context_size = TDW_CPU_CONTEXT_SIZE;
    memcpy(empty_module.recomp_digest, TDW_RECOMP_DIGEST, sizeof empty_module.recomp_digest);
    empty_module.shards = 0;
    empty_module.shard_count = 0;
    empty_module.code_sha256 = 0;
    empty_module.code_base = BENCH_CODE_BASE;
    empty_module.code_size = 0x100000;
    return &empty_module;
}
