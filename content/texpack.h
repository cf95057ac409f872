// Texture packs: PNG images that replace the game's textures, found by a
// 64-bit hash of the texture they replace, loaded at start-up (only their
// names are read then), decoded in the background by a few workers, handed
// to the renderers at texture upload within a memory budget, and the
// game's textures dumped as a pack.
//
// One mutex guards the unit's state; it is released around hashing, PNG
// reading, decoding and encoding, file writes and the GPU upload callback.
// texpack_active, texpack_dump_generation and the counters are single words
// read without it.
#pragma once
#include <atomic>
#include <string>

#include "gpu/draw/texture_packs.h"
#include "platform/types.h"

// ---- Hashes

// CityHash64 (version 1.1, unseeded).
u64 city_hash64(const void* data, size_t length);
// Bits per texel of PICA formats 0 to 13; 0 for any other number.
u32 texpack_bits(u32 format);
// The bytes of a width x height texture of that format.
inline u64 texpack_texture_bytes(u32 width, u32 height, u32 format) {
    return u64(width) * height * texpack_bits(format) / 8;
}
// One texel of an ETC1 block (the block read as a little-endian word) at
// column x and row y of the block (0 to 3): R, G, B.
void etc1_decode_pixel(u64 block, u32 x, u32 y, u8 rgb[3]);
// The legacy hash: CityHash64 of the texture untiled into an image flipped
// top to bottom, the raw texel bytes for formats 0 to 4 and four bytes of
// RGBA for the others.
u64 texpack_legacy_hash(const u8* guest_bytes, u32 width, u32 height, u32 format);
// The texture (sides multiples of 8) as RGBA8, width x height x 4 bytes, in
// its storage's row order (the first stored row first); false for a format
// above 13.
bool texpack_decode_rgba(const u8* guest_bytes, u32 width, u32 height, u32 format, u8* out);

// ---- At texture upload (the renderers)

bool texpack_active();
// 0 while dumping is off, else the number of the current dumping period.
extern std::atomic<i32> texpack_dump_generation;
// The replacement of a texture: its id, or 0 with *pending set while the
// legacy hash is worked out on a worker (ask again on a later use).
TexpackId texpack_lookup(const u8* guest_bytes, u32 width, u32 height, u32 pica_format, u64 content_hash, int* pending);
// -1: no replacement (keep the game's texture); 0: not ready yet; 1: rgba,
// width and height are set (valid until the next texpack_touch); 2: the
// same, and *gpu_image is an image made ahead that now belongs to the
// caller. With VXN_TEXPACK_SYNC set it waits for the decode first (up to
// 2 s), so that a renderer's first frame is already replaced.
int texpack_take(TexpackId id, bool want_gpu_image, void** gpu_image, const u8** rgba, u32* width, u32* height);
// The caller has uploaded the replacement: it joins the use list, and the
// oldest ones are let go while the list holds more than the budget.
void texpack_touch(TexpackId id);
// Offers a texture for dumping while dumping is on.
void texpack_dump_texture(const u8* guest_bytes, u32 width, u32 height, u32 pica_format, u64 content_hash);
// At the run's end: the dumps still queued or being written are written
// before any other job (the hardware renderers only queue them, and the
// process would end with them), waiting at most seconds; how many were
// left unwritten. Each case says so in a line; nothing pending, nothing
// said.
size_t texpack_finish_dumps(double seconds);
// The wait at the run's end (the frame loop's shut-down, or a game's own
// ExitProcess once dumping was on): a dump takes milliseconds, this is for
// a queue of thousands.
constexpr double texpack_end_wait_s = 10;
// The Vulkan renderer's image callbacks (ignored with VXN_TEXPACK_SYNC set).
void texpack_set_gpu_callbacks(TexpackUploadFn upload, TexpackReleaseFn release);
// A call on every replacement just decoded, on the decoding worker, before
// any renderer sees it (the game font's outline repair): its id, its RGBA8
// pixels (changed in place) and their count. Registered at start-up; null
// for none.
using TexpackDecodedFn = void (*)(TexpackId id, u8* rgba, u64 pixels);
void texpack_set_decoded_call(TexpackDecodedFn call);

// Textures in the loaded packs, replacements decoded, replacements that
// could not be read; textures dumped in this run.
void texpack_stats(u32* in_packs, u32* decoded, u32* unreadable);
u32 texpack_dumped_count();

// ---- Loading and start-up

// Indexes one pack's PNG files by the hash in their names: 0 for a folder,
// -1 (with a line) when the path is not one.
int texpack_load_pack(const char* folder);
// A true or false option of a pack.json text.
bool texpack_json_bool(const std::string& text, const char* key, bool fallback);
// After the packs: the texture settings, the workers, and the unit active
// when the packs hold any texture.
void texpack_start();
void texpack_set_preload(bool on);
void texpack_set_dumping(bool on);

// ---- Workers

// 2 to 4 workers by the hardware thread count.
u32 texpack_worker_count(u32 hardware_threads);
void texpack_start_workers();

// ---- Tests

// Forgets every pack, entry, queue, flag and counter (the workers keep
// running and drop what they were doing).
void texpack_reset_for_test();
// The most keys the lookup cache holds (0: the default).
void texpack_set_cache_limit_for_test(size_t keys);
size_t texpack_cache_size_for_test();
// The use list's bytes, and the budget it is held to (0: the default).
u64 texpack_listed_bytes_for_test();
void texpack_set_budget_for_test(u64 bytes);
// Waits (up to the given seconds) until every queue is empty and no worker
// is busy: false on a time-out. For tests, and for the software rasteriser
// with VXN_TEXPACK_SYNC set.
bool texpack_wait_idle(double seconds);
// The state of an entry (-1 when there is none).
int texpack_entry_state_for_test(TexpackId id);
