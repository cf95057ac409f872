// A native-code module for one test game that holds no functions: it names
// the game's code by its SHA-256, so the loader takes it for that game only,
// and every instruction of the game runs on the interpreter. The build writes
// the game's code digest header (game_code.h) beside each copy.
#include <cstring>

#include "build_constants.h"
#include "game_code.h"
#include "guest/cpu.h"

namespace {

const uint8_t code_sha256[32] = TDW_GAME_CODE_SHA256;

}  // namespace

extern "C" __attribute__((visibility("default"))) const AotModule* embr_aot_module() {
    static AotModule m = [] {
        AotModule r{};
        r.version = TDW_AOT_VERSION;
        r.context_size = TDW_CPU_CONTEXT_SIZE;
        std::memcpy(r.recomp_digest, TDW_RECOMP_DIGEST, sizeof r.recomp_digest);
        r.shards = nullptr;
        r.shard_count = 0;
        r.code_sha256 = code_sha256;
        r.code_base = TDW_GAME_CODE_BASE;
        r.code_size = TDW_GAME_CODE_SIZE;
        return r;
    }();
    return &m;
}
