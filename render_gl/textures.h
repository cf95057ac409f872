// The OpenGL renderer's textures and samplers: the cache of guest textures
// decoded to RGBA8 GL textures (a colour target drawn in this batch or a
// GPU copy answers first), checked by content hash once per generation and
// filled again in place when the bytes, the button prompts or the tunic
// colour change; texture-pack replacements; and a table of 65,536 samplers
// made on first use and never deleted.
#pragma once
#include <vector>

#include "gpu/draw/texture_packs.h"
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
    i32 button;       // the game's button, badge, icon or font texture (0 none)
    i32 button_generation;
    u32 dump_generation;  // 0 never dumped
    i32 tunic;            // the tunic, cap or body texture (0 none)
    i32 tunic_key;
};

// The game presentation extras' texture-upload hooks, registered at
// start-up (until then no texture is recognised): a button id and the
// generation of its drawing, its texels redrawn in place, a pack's
// replacement of the font sheet filled; a tunic code, its colour key (0: as
// the game has it), its texels recoloured from in into out (which may be
// in), and the worn tunic noted.
struct PicaGlExtrasCalls {
    i32 (*buttons_recognise)(const u8* bytes, u32 width, u32 height, u32 format);
    i32 (*buttons_generation)(i32 id);
    void (*buttons_draw)(i32 id, u8* rgba, u32 width, u32 height);
    void (*buttons_fill_replacement)(i32 id, const u8* bytes, u32 width, u32 height, const u8* replacement, u8* out,
                                     u32 rw, u32 rh);
    i32 (*tunic_identify)(const u8* bytes, u32 width, u32 height, u32 format);
    i32 (*tunic_color_key)(i32 code);
    void (*tunic_tint)(i32 code, u32 address, u32 width, u32 height, u32 format, const u8* in, u8* out, u32 out_w,
                       u32 out_h);
    void (*tunic_note_worn)(i32 code, u32 height);
};
// Any entry left null recognises nothing.
void pica_gl_set_extras_calls(const PicaGlExtrasCalls& calls);

// The texture packs' calls, registered at start-up (until then no pack is
// active and nothing is dumped; any entry left null does nothing).
void pica_gl_set_texpack_calls(const PicaTexpackCalls& calls);

// What an upload calls: the texture packs' and the extras' (the registered
// ones unless a test sets others).
struct PicaGlUploadCalls {
    PicaTexpackCalls packs;
    PicaGlExtrasCalls extras;
};
// Null puts the registered packs' and extras' back.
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
