// The renderer's two cache files in the working folder: vxn_shaders.bin
// (the "shader seed": the SPIR-V of every translated vertex program and the
// keys of the pipelines in use, most recently used first) and
// vxn_pipelines.bin (the driver's pipeline-cache data); the cache saver
// thread that writes them and the preload at start-up that reads them.
//
// vxn_shaders.bin is outside input: every record carries a check value (the
// content hash of its bytes), and a module record's SPIR-V must have a
// plausible header, before anything of it reaches the driver. A damaged
// record is dropped with one line (its shader or pipeline is built again
// and the file is rewritten at the next save). The check catches damage,
// not intent: the hash is public, so a file made to pass it reaches the
// driver.
#pragma once
#include <mutex>
#include <string>
#include <vector>

#include "platform/types.h"
#include "video/vk/vk.h"

constexpr char pica_vk_seed_magic[9] = "QZTSHD01";
constexpr u32 pica_vk_key_words = 44;  // a pipeline key: 176 bytes
constexpr u32 pica_vk_old_key_bytes = 144;
constexpr u32 pica_vk_seed_module_limit = 65536;
constexpr u32 pica_vk_seed_pipeline_limit = 16384;
constexpr u32 pica_vk_seed_pipelines_written = 4096;
constexpr u32 pica_vk_seed_spirv_limit = 16777216;

// One entry of the saver's snapshot of the pipeline table.
struct PicaVkSaverRecord {
    u32 kind;         // 0 pass-through, 1 interpreter, 2 translated
    u64 program_key;  // kind 2: the vertex program's key, else 0
    u32 key[pica_vk_key_words];
    u64 stamp;  // last use
    u32 index;  // in the pipeline table
};
// The saver's order: stamp highest first, then index lowest first.
bool pica_vk_saver_order(const PicaVkSaverRecord& a, const PicaVkSaverRecord& b);

// The 64-byte version field's text: the translator's cache version, " vk11"
// in the Vulkan 1.1 mode else " ds" with static depth and stencil state,
// and " sum1" (records with check values).
std::string pica_vk_seed_version(bool vk11, bool static_ds);

// Whether bytes look like a SPIR-V module: a whole number of words, the
// magic, a known version, a bound above 0 and schema 0.
bool pica_vk_spirv_plausible(const u8* p, u32 n);

struct PicaVkSeedModule {
    u64 key;
    std::vector<u8> spirv;
};
// The file's bytes: the modules, then the records (kept as given, at most
// pica_vk_seed_pipelines_written of them).
std::vector<u8> pica_vk_seed_bytes(const std::string& version, const std::vector<PicaVkSeedModule>& modules,
                                   const std::vector<PicaVkSaverRecord>& records);

// A read vxn_shaders.bin: the modules and pipeline keys whose records
// passed their checks (keys widened to 176 bytes; the program key and kind
// beside each).
struct PicaVkSeedPipeline {
    u32 kind;
    u64 program_key;
    u32 key[pica_vk_key_words];
};
struct PicaVkSeed {
    std::vector<PicaVkSeedModule> modules;
    std::vector<PicaVkSeedPipeline> pipelines;
    bool modules_whole = false;  // every module record read (pipelines only then)
    int dropped = 0;             // damaged records dropped
};
enum class PicaVkSeedRead {
    other_build,  // magic or version field differs or cannot be read (its line printed)
    bad_header,   // key size or counts unread or out of range
    read,         // *out holds what passed (possibly cut short)
};
// Parses the bytes; damaged records are dropped with their line.
// light_spec 0 drops keys that need lighting specialisation.
PicaVkSeedRead pica_vk_seed_parse(const u8* data, size_t n, const std::string& version, bool light_spec,
                                  PicaVkSeed* out);

// Whether a vxn_pipelines.bin's bytes are this device's: at least 32 bytes,
// a header length of at least 32, the vendor id, device id and
// pipeline-cache UUID (the header version is not compared).
bool pica_vk_pipeline_cache_ok(const u8* data, size_t n, u32 vendor, u32 device, const u8 uuid[VK_UUID_SIZE]);
// vxn_pipelines.bin for vkCreatePipelineCache at start-up: empty when the
// file is missing, empty or unreadable, or another GPU's or driver's (then
// with its line).
std::vector<u8> pica_vk_pipeline_cache_file(const VkPhysicalDeviceProperties& props);

// The preload of start-up, before the first draw (only with the cache files
// on and VXN_NO_PRELOAD unset): modules from vxn_shaders.bin through the
// module table, then each pipeline key with its vertex module in words 0
// and 1 handed to the pipeline table.
struct PicaVkPreloadHooks {
    VkShaderModule passthrough = VK_NULL_HANDLE;  // kind 0
    VkShaderModule interp = VK_NULL_HANDLE;       // kind 1
    // Appends a not-ready entry for the key to the pipeline table: 1 when
    // appended, 0 when the key is there already or the table is full.
    int (*insert)(const u32* key) = nullptr;
    // Compiles the appended entries on the preload threads (4 for more than
    // 64, 1 for 1 to 64, none for 0) and waits for them.
    void (*compile)(int appended) = nullptr;
};
struct PicaVkPreloadResult {
    u32 modules = 0;
    int pipelines = 0;
};
PicaVkPreloadResult pica_vk_preload(VkDevice device, const PicaVkPreloadHooks& hooks);

// ---- The cache saver

// What the saver writes with: the device and the pipeline cache.
void pica_vk_saver_init(VkDevice device, VkPipelineCache cache);
// The hand-over at a batch end, under the saver's mutex: false when the
// saver is busy (nothing built, nothing handed over) or its thread, started
// on first use, cannot be started; else the snapshot that snapshot builds
// (null: none, and only vxn_pipelines.bin is written) and whether the
// pipeline cache is wanted are handed over.
bool pica_vk_saver_hand_over(std::vector<PicaVkSaverRecord> (*snapshot)(), bool pipeline_cache);
// The trigger at a batch end (GX thread): when a pipeline was made or the
// shader cache's content changed since the last save, and 5 s passed since
// the last trigger, hands the saver its work: vxn_pipelines.bin always, and
// a snapshot of the ready pipelines for vxn_shaders.bin only when the
// content changed, the cache files are on and VXN_NO_PRELOAD is unset. True
// when handed over (a busy saver is tried again at the next batch end).
bool pica_vk_saver_trigger(f64 now_ms);
void pica_vk_saver_trigger_reset_for_test();
// Blocks until the saver is idle (the shut-down wait).
void pica_vk_saver_wait();
// The saver's work for one hand-over, on the calling thread (the thread
// body calls it; tests call it directly).
void pica_vk_saver_write(std::vector<PicaVkSaverRecord>* snapshot, bool with_snapshot, bool pipeline_cache);

// Tests: the folder the files are read from and written to ("" the working
// folder), and the damaged-record lines counted from 0 again.
void pica_vk_cache_folder_for_test(const std::string& folder);
