// The Vulkan renderer's textures: the cache of guest textures decoded to
// RGBA8 images (render-to-texture and GPU-copy aliases answer first), their
// uploads and texture-pack replacements, and what a draw binds for each of
// the three texture units: a view, a sampler from a table of 65,536 made on
// first use, and the general layout.
//
// Switches (read once): VXN_VK_NOMIP  one level per texture (replacements
// keep their extra levels); VXN_VK_DUMPTEX  "all" or text holding texture
// addresses ("%08x"): decoded textures written as tex_*.pam;
// VXN_TEXPACK_TRACE  the replacement lines; VXN_VK_TEXDBG  a hexadecimal
// address whose textures are told with the targets over them (200 lines);
// VXN_TEX_TRACE  each new texture drawn into a target (512 lines).
#pragma once
#include <vector>

#include "gpu/draw/texture_packs.h"
#include "render_vk/device/device.h"

struct TextureEntry {
    u32 addr, width, height;  // the key, with format and levels
    i32 format, levels;
    PicaVkImage image;  // width x height, levels, RGBA8
    u64 hash;           // of the guest bytes at the last upload or check (0: upload failed)
    u32 generation;
    u32 sync_count;  // the submission count of the last change check
    u32 used_batch;  // the last batch that drew with it or recorded into its image
    TexpackId texpack_id;
    PicaVkImage rep;  // the replacement image, when one was made
    i32 rep_extra_levels;
    i32 texpack_pending;
    i32 dump_generation;
    i32 button_id;  // a recognised button texture, and its drawing's generation at upload
    i32 button_generation;
    u32 rep_width, rep_height, rep_levels;
    i32 tunic_code;  // a tunic texture; whether it was ever tinted; the colour key at upload
    i32 tinted;
    i32 tunic_key;
};
extern std::vector<TextureEntry> pica_vk_textures;

// Bits per texel of a format (0-13; else 0) and the bytes of all levels.
u32 pica_vk_tex_bits(u32 format);
u64 pica_vk_tex_bytes(u32 width, u32 height, u32 format, u32 levels);
// The level count of a unit: the level-range register's largest level + 1,
// lowered while the smallest level would have a side below 8, at least 1
// (1 with nomip).
u32 pica_vk_tex_levels(u32 level_reg, u32 width, u32 height, bool nomip);

// What the sampler key is made from.
struct PicaVkSamplerIn {
    u32 param;       // the unit's parameter register
    u32 level_reg;   // its level-range register
    u32 border_reg;  // its border colour (R bits 0-7 ... A bits 24-31)
    u32 extra_levels;
    bool replaced, smooth_packs, nomip;
    int aniso_setting;  // the renderer front's anisotropy
    u32 device_aniso;   // the device's maximum (1 without sampler anisotropy)
};
// Bits 0-1 S wrap, 2-3 T wrap, 4 magnification linear, 5 minification
// linear, 6 mip filter linear, 7-10 maximum level, 11-12 border colour (0
// transparent black, 1 opaque black, 2 opaque white), 13-15 anisotropy (0
// off, 1 2x ... 4 16x).
u16 pica_vk_sampler_key(const PicaVkSamplerIn& in);
// The table's sampler of a key, made on first use (null when it cannot be).
VkSampler pica_vk_sampler(u16 key);

// The answer of a texture lookup: a view (of a replacement: with its extra
// levels), whether it is a colour target drawn in this batch, and whether
// the same lookup would give it again without work until the batch, the
// submission or anything pica_vk_texture_answers_drop stands for changes.
struct PicaVkTexView {
    VkImageView view = VK_NULL_HANDLE;
    i32 extra_levels = 0;
    bool replaced = false;
    bool from_target = false;
    bool keepable = false;
};
// 0 with a view, 1 when the texture is unavailable in this batch (it is or
// overlaps a target drawn in it, or its upload did not fit): the draw ends
// the batch and tries again.
int pica_vk_texture_lookup(u32 addr, u32 width, u32 height, i32 format, i32 levels, u64 bytes, PicaVkTexView* out);
// Decodes all levels of the entry's guest texture into staging and records
// their copies into its image: 0, or -1 without staging room.
int pica_vk_upload_texture(TextureEntry* e);

// One unit's binding in a draw's record.
struct PicaVkUnitBinding {
    VkSampler sampler;
    VkImageView view;
    u32 layout;  // VK_IMAGE_LAYOUT_GENERAL
};
// The three units from the register file: 0, or 1 when a unit needs a new
// batch (the walk stops there). *sampled_target: a target drawn in this
// batch is sampled.
//
// A unit's answer is kept (four per unit) and given again while its
// registers read the same and nothing it came from can have changed: a
// disabled unit's (the dummy and a sampler) for the run; a texture's within
// its batch and submission, until pica_vk_texture_answers_drop. Answers
// that the lookup would work on again (extras' textures, pending packs,
// dumps, debug lines, the outside-guest line) are not kept.
int pica_vk_texture_units(const u32* regs, PicaVkUnitBinding out[3], bool* sampled_target);
// Every kept texture answer forgotten: called where a texture's answer may
// change within a batch (a colour target first drawn in the batch, a
// target's images made or retired, a GPU copy or fill, an alias dropped, an
// entry's image made, uploaded or freed, a state load).
void pica_vk_texture_answers_drop();

// After a state load every entry checks its guest bytes at its next use.
void pica_vk_textures_resync();

// What the uploads ask of the game presentation extras above the renderer,
// registered at start-up: button prompts and the font (a recognised texture's
// id, 0 none; its drawing's generation; its texels redrawn in place; a
// texture pack's font filled with the game's glyphs; the font's redrawn
// cells written through a callback, giving how many) and tunic colours (a
// tunic texture's code, 0 none; its colour key, 0 as the game has it; a
// picture of out_w x out_h recoloured; the worn tunic noted at a body
// sheet's upload). An entry left null recognises nothing and does nothing.
using PicaVkFontCellFn = void (*)(void* context, i32 x, i32 y, i32 width, i32 height, const u8* rgba);
struct PicaVkExtrasCalls {
    i32 (*buttons_recognise)(const u8* bytes, u32 width, u32 height, u32 format);
    i32 (*buttons_generation)(i32 id);
    void (*buttons_draw)(i32 id, u8* rgba, u32 width, u32 height);
    void (*buttons_fill_replacement)(i32 id, const u8* bytes, u32 width, u32 height, const u8* replacement, u8* out,
                                     u32 rw, u32 rh);
    i32 (*buttons_font_cells)(i32 id, u32 width, u32 height, PicaVkFontCellFn write, void* context);
    i32 (*tunic_identify)(const u8* bytes, u32 width, u32 height, u32 format);
    i32 (*tunic_color_key)(i32 code);
    void (*tunic_tint)(i32 code, u32 address, u32 width, u32 height, u32 format, const u8* in, u8* out, u32 out_w,
                       u32 out_h);
    void (*tunic_note_worn)(i32 code, u32 height);
};
void pica_vk_set_extras_calls(const PicaVkExtrasCalls& calls);
// The font-cell writer handed to buttons_font_cells while a font's
// replacement is redrawn in place: the cell's width x height RGBA8 texels
// copied into the replacement's level 0 at (x, y). A cell outside the
// replacement, a ninth cell, or no staging room spoils the redraw (the
// texture is then uploaded whole).
void pica_vk_write_font_cell(void* context, i32 x, i32 y, i32 width, i32 height, const u8* rgba);

// Tests: the image maker (null puts the real one back), every entry and
// sampler destroyed and the switches read again.
using PicaVkTexImageFn = VkResult (*)(PicaVkImage* out, u32 width, u32 height, u32 levels);
void pica_vk_textures_set_image_maker(PicaVkTexImageFn fn);
void pica_vk_textures_forget_for_test();

// The texture packs' calls, registered at start-up (null: no pack). The
// renderer hands its image callbacks over through them when it starts.
void pica_vk_textures_set_texpack(const PicaTexpackCalls* calls);
void pica_vk_textures_start_packs();
