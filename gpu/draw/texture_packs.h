// The texture packs as the hardware renderers meet them at each texture
// upload: a replacement looked up, taken and touched, the texture offered
// for dumping, and the Vulkan renderer's image callbacks handed over when it
// starts. The program registers the packs' functions into each renderer at
// start-up; until then, and for every entry left null, no pack is active and
// nothing is dumped.
#pragma once
#include "platform/types.h"

// The pack hash of a replacement as its file name spells it; 0 is none.
using TexpackId = u64;
// Makes a GPU image of a decoded replacement (on a worker, without the
// packs' lock): null when it cannot.
using TexpackUploadFn = void* (*)(const u8* rgba, u32 width, u32 height);
// Frees an image the upload callback made (with the packs' lock held).
using TexpackReleaseFn = void (*)(void* handle);

struct PicaTexpackCalls {
    bool (*active)();
    // The replacement of a texture: its id, or 0 with *pending set while it
    // is still being worked out (ask again on a later use).
    TexpackId (*lookup)(const u8* guest_bytes, u32 width, u32 height, u32 pica_format, u64 content_hash, int* pending);
    // -1: no replacement; 0: not ready yet; 1: rgba, width and height set
    // (valid until the next touch); 2: the same, and *gpu_image is an image
    // made ahead that now belongs to the caller.
    int (*take)(TexpackId id, bool want_gpu_image, void** gpu_image, const u8** rgba, u32* width, u32* height);
    // The caller has uploaded the replacement.
    void (*touch)(TexpackId id);
    // Offers a texture for dumping while dumping is on.
    void (*dump)(const u8* guest_bytes, u32 width, u32 height, u32 pica_format, u64 content_hash);
    // 0 while dumping is off, else the number of the current dumping period.
    i32 (*dump_generation)();
    // Where decoded replacements are made into GPU images ahead of their use.
    void (*set_gpu_callbacks)(TexpackUploadFn upload, TexpackReleaseFn release);
};

namespace pica_texpack_none {
inline bool active() {
    return false;
}
inline TexpackId lookup(const u8*, u32, u32, u32, u64, int* pending) {
    if (pending) *pending = 0;
    return 0;
}
inline int take(TexpackId, bool, void**, const u8**, u32*, u32*) {
    return -1;
}
inline void touch(TexpackId) {}
inline void dump(const u8*, u32, u32, u32, u64) {}
inline i32 dump_generation() {
    return 0;
}
inline void set_gpu_callbacks(TexpackUploadFn, TexpackReleaseFn) {}
}  // namespace pica_texpack_none

// The record with every null entry standing for "no pack".
inline PicaTexpackCalls pica_texpack_calls_or_none(const PicaTexpackCalls* c) {
    namespace none = pica_texpack_none;
    PicaTexpackCalls r = c ? *c : PicaTexpackCalls{};
    if (!r.active) r.active = none::active;
    if (!r.lookup) r.lookup = none::lookup;
    if (!r.take) r.take = none::take;
    if (!r.touch) r.touch = none::touch;
    if (!r.dump) r.dump = none::dump;
    if (!r.dump_generation) r.dump_generation = none::dump_generation;
    if (!r.set_gpu_callbacks) r.set_gpu_callbacks = none::set_gpu_callbacks;
    return r;
}
