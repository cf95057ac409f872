// The OpenGL renderer's textures and samplers: the cache of guest textures
// decoded to RGBA8 GL textures (a colour target drawn in this batch or a
// GPU copy answers first), checked by content hash once per generation and
// filled again in place when the bytes, the button prompts or the tunic
// colour change; texture-pack replacements; and a table of 65,536 samplers
// made on first use and never deleted.
#pragma once
#include <vector>

#include "content/texpack.h"
#include "game/extras.h"
#include "platform/types.h"

struct PicaGlTexture {
    u32 address, width, height, format, levels;  // the key
    u32 texture;                                 // the game texture: RGBA8, that many levels
    u64 hash;                                    // of the guest bytes of all levels
    u32 generation;                              // when last checked
    TexpackId pack;
    int pack_pending;
    u32 replacement;  // 0 none
    u32 extra;        // the replacement's extra levels
    ButtonIconId button;
    u32 button_generation;
    u32 dump_generation;  // 0 never dumped
    TunicCode tunic;
    u32 tunic_key;
};

// What an upload calls of the texture packs and the game's button prompts
// and tunic colours (the modules' own unless a test sets others).
struct PicaGlUploadCalls {
    bool (*pack_active)();
    TexpackId (*pack_lookup)(const u8* guest, u32 width, u32 height, u32 format, u64 hash, int* pending);
    int (*pack_take)(TexpackId id, bool want_gpu, void** gpu_image, const u8** rgba, u32* width, u32* height);
    void (*pack_touch)(TexpackId id);
    void (*pack_dump)(const u8* guest, u32 width, u32 height, u32 format, u64 hash);
    i32 (*dump_generation)();
    ButtonIconId (*buttons_recognise)(const u8* guest, u32 width, u32 height, u32 format);
    u32 (*buttons_generation)(ButtonIconId id);
    void (*buttons_draw)(ButtonIconId id, u8* rgba, u32 width, u32 height);
    void (*buttons_fill_replacement)(ButtonIconId id, const u8* guest, u32 width, u32 height, const u8* pack, u8* out,
                                     u32 rw, u32 rh);
    TunicCode (*tunic_identify)(const u8* guest, u32 width, u32 height, u32 format);
    u32 (*tunic_color_key)(TunicCode code);
    void (*tunic_tint)(TunicCode code, u32 address, u32 width, u32 height, u32 format, const u8* from, u8* to,
                       u32 pixel_width, u32 pixel_height);
    void (*tunic_note_worn)(TunicCode code, u32 height);
};
// Null puts the modules' calls back.
void pica_gl_textures_set_calls(const PicaGlUploadCalls* calls);

// The texture of unit 0-2 for the current registers: the white texture for
// an address outside VRAM and FCRAM, a side of 0 or no format; *overlap = 1
// and 0 when its bytes overlap a colour target drawn in this batch without
// being that target.
u32 pica_gl_texture(u32 unit, int* overlap);
// The sampler of unit 0-2 for its registers and its last texture lookup.
u32 pica_gl_sampler(u32 unit);

// A unit's level count: 1 with a largest level of 0, else 1 + the largest k
// up to it at which both sides shifted by k stay at least 8.
u32 pica_gl_tex_levels(u32 largest, u32 width, u32 height);
// The guest bytes of all levels.
u32 pica_gl_tex_bytes(u32 width, u32 height, u32 format, u32 levels);
// The extra levels R (0-6) of a replacement rw x rh for a width x height
// texture, and its level count with the game texture's levels.
u32 pica_gl_replacement_extra(u32 rw, u32 rh, u32 width, u32 height);
u32 pica_gl_replacement_levels(u32 rw, u32 rh, u32 extra, u32 levels);
// The sampler key of a unit's parameter, level and border registers with
// its replacement's state, the anisotropy asked for and the driver's most.
u32 pica_gl_sampler_key(u32 param, u32 level_reg, u32 border, int replaced, u32 extra, int smooth, int aniso,
                        float max_aniso);

// The deferred reset: every entry is hashed again at its next use.
void pica_gl_textures_reset();

// Tests: the cache, a unit's replacement state (in use, extra levels), and
// the cache and samplers forgotten (their GL objects deleted). Uploads count
// in pica_gl_counts.texture_uploads.
const std::vector<PicaGlTexture>& pica_gl_texture_entries();
void pica_gl_unit_replacement(u32 unit, int* in_use, int* extra);
void pica_gl_textures_forget_for_test();
