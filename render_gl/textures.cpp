// The texture cache and its uploads with the upload hooks, texture-pack
// replacements, and the sampler table (textures.h).
#include "render_gl/textures.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "base/settings.h"
#include "gpu/pica/pica_regs.h"
#include "gpu/pica/tex.h"
#include "guest/cpu/guest_mem.h"
#include "render_gl/functions.h"
#include "render_gl/state.h"
#include "render_gl/targets.h"
#include "render_gl/transfers.h"

using namespace pglfn;

namespace {

// Turns the registers of texture units 0 to 2 into a GL texture and a sampler. A lookup asks the
// drawn targets, then the GPU copies, then a cache keyed by address, size, format and level count,
// whose textures are refilled in place when the hash of their guest bytes changes. It leaves in
// units whether a pack's replacement was returned and with how many extra levels. The sampler key
// reads that state, so pica_gl_texture must run before pica_gl_sampler for a unit. Packs and
// extras are reached through one table of hooks.
constexpr u32 address_reg[3] = {0x085, 0x095, 0x09D};
constexpr u32 size_reg[3] = {0x082, 0x092, 0x09A};
constexpr u32 format_reg[3] = {0x08E, 0x096, 0x09E};
constexpr u32 level_reg[3] = {0x084, 0x094, 0x09C};
constexpr u32 param_reg[3] = {0x083, 0x093, 0x09B};
constexpr u32 border_reg[3] = {0x081, 0x091, 0x099};

constexpr u32 outside_line_limit = 20;

// A push_back may move the entries, so a pointer to one holds only until the next new texture.
std::vector<PicaGlTexture> entries;
// Indexed by the whole sampler key, and 0 marks a sampler not made yet. The key's highest field is
// the anisotropy code in bits 13 to 15, so a key stays below 65,536.
u32 samplers[65536] = {};
struct Unit {
    int replaced = 0;
    int extra = 0;
};
Unit units[3];
// Indices rather than pointers, so they stay right when entries grows.
size_t last_entry[3] = {};

u32 outside_lines = 0;
u8* scratch = nullptr;  // the shared scratch buffer, as last had

// Called again for each size before scratch is written, because the buffer is shared and the
// pointer from an earlier request may be out of date.
bool grow_scratch(size_t need) {
    scratch = pica_gl_scratch(need);
    return scratch != nullptr;
}

// The extras' hooks until they are registered: nothing recognised.
i32 no_texture(const u8*, u32, u32, u32) {
    return 0;
}
i32 no_value(i32) {
    return 0;
}
void no_draw(i32, u8*, u32, u32) {}
void no_fill(i32, const u8*, u32, u32, const u8*, u8*, u32, u32) {}
void no_tint(i32, u32, u32, u32, u32, const u8*, u8*, u32, u32) {}
void no_note(i32, u32) {}

// Every extras hook here is a real function, so uploads call them without a null check.
PicaGlUploadCalls module_calls = {
    pica_texpack_calls_or_none(nullptr),
    {no_texture, no_value, no_draw, no_fill, no_texture, no_value, no_tint, no_note},
};
// Points at module_calls itself, so hooks registered later take effect without setting this again.
const PicaGlUploadCalls* calls = &module_calls;

void counted_upload() {
    pica_gl_counts.texture_uploads.fetch_add(1, std::memory_order_relaxed);
}

// Step 7: the hooks asked again, the replacement dropped, every level
// decoded, hooked and uploaded into the game texture.
void upload(PicaGlTexture& e, const u8* guest) {
    // The ids are kept with the generation and colour key they are drawn with. Later lookups
    // compare these to tell whether the picture is out of date though the guest bytes are not.
    e.button = calls->extras.buttons_recognise(guest, e.width, e.height, e.format);
    e.button_generation = e.button ? calls->extras.buttons_generation(e.button) : 0;
    e.tunic = calls->extras.tunic_identify(guest, e.width, e.height, e.format);
    e.tunic_key = e.tunic ? calls->extras.tunic_color_key(e.tunic) : 0;
    // The old replacement belongs to the old bytes or the old drawing. The pack is asked again by
    // the new hash, and replace makes a new texture from its answer.
    pica_gl_texture_delete(&e.replacement);
    e.extra = 0;
    e.pack_pending = 0;
    e.pack =
        calls->packs.active() ? calls->packs.lookup(guest, e.width, e.height, e.format, e.hash, &e.pack_pending) : 0;
    // Unit 7 takes the bind, so the bindings of units 0 to 2 stay as they are.
    pica_gl_active_unit(7);
    glBindTexture(GL_TEXTURE_2D, e.texture);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
    const u32 bits = pica_tex_bits(e.format);
    u32 address = e.address;
    // The levels lie one after another in guest memory, each a quarter of the one before. A 64x64
    // texture of 4 bits has 2,048 bytes at level 0, and level 1 starts right after them with 512.
    for (u32 k = 0; k < e.levels; k++) {
        const u32 w = e.width >> k, h = e.height >> k;
        if (!grow_scratch(size_t(w) * h * 4)) return;
        pica_tex_decode(address, e.format, w, h, reinterpret_cast<u32*>(scratch));
        // Prompts are drawn into level 0 alone, while the tint below runs on each level. The tint
        // is told the address and size of the whole texture, with the level's own size as the
        // output size, and works in place.
        if (k == 0 && e.button) calls->extras.buttons_draw(e.button, scratch, w, h);
        if (e.tunic_key)
            calls->extras.tunic_tint(e.tunic, e.address, e.width, e.height, e.format, scratch, scratch, w, h);
        glTexSubImage2D(GL_TEXTURE_2D, GLint(k), 0, 0, GLsizei(w), GLsizei(h), GL_RGBA, GL_UNSIGNED_BYTE, scratch);
        address += u32(u64(w) * h * bits / 8);
    }
    counted_upload();
}

void dump(PicaGlTexture& e, const u8* guest, i32 generation) {
    // Remembering the generation keeps a texture from being dumped again at each draw. An upload
    // dumps regardless, since its bytes may be new.
    e.dump_generation = u32(generation);
    calls->packs.dump(guest, e.width, e.height, e.format, e.hash);
}

// Step 9: the pack's replacement made when it is ready.
void replace(PicaGlTexture& e, const u8* guest) {
    if (e.replacement) return;
    void* gpu_image = nullptr;
    const u8* pixels = nullptr;
    u32 rw = 0, rh = 0;
    // A negative answer clears the pack id, so the pack is not asked again until a new lookup
    // gives one. Zero means no pixels yet: the id stays, the game texture is used and the next
    // lookup tries again.
    const int got = calls->packs.take(e.pack, false, &gpu_image, &pixels, &rw, &rh);
    if (got < 0) {
        e.pack = 0;
        return;
    }
    if (got == 0 || !pixels || !rw || !rh) return;
    const u32 extra = pica_gl_replacement_extra(rw, rh, e.width, e.height);
    const u32 levels = pica_gl_replacement_levels(rw, rh, extra, e.levels);
    const u8* source = pixels;
    const size_t bytes = size_t(rw) * rh * 4;
    // The pack's pixels are read-only here, so prompts and tint go into scratch. The tint reads
    // whatever source is by then: the pack's pixels, or scratch when prompts were drawn first.
    if (e.button || e.tunic_key) {
        if (!grow_scratch(bytes)) return;
        if (e.button) {
            std::memcpy(scratch, source, bytes);
            calls->extras.buttons_fill_replacement(e.button, guest, e.width, e.height, pixels, scratch, rw, rh);
            calls->extras.buttons_draw(e.button, scratch, rw, rh);
            source = scratch;
        }
        if (e.tunic_key) {
            calls->extras.tunic_tint(e.tunic, e.address, e.width, e.height, e.format, source, scratch, rw, rh);
            source = scratch;
        }
    }
    // The upload below has no bind of its own and needs the new texture to be left bound.
    e.replacement = pica_gl_texture_new_mips(rw, rh, 0, levels);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
    glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, GLsizei(rw), GLsizei(rh), GL_RGBA, GL_UNSIGNED_BYTE, source);
    // The pack gives level 0 alone, and the smaller levels are made from it, prompts and tint
    // included.
    if (levels > 1) glGenerateMipmap(GL_TEXTURE_2D);
    calls->packs.touch(e.pack);
    e.extra = extra;
    counted_upload();
}

bool same(const PicaGlTexture& e, u32 address, u32 width, u32 height, u32 format, u32 levels) {
    return e.address == address && e.width == width && e.height == height && e.format == format && e.levels == levels;
}

// The unit's last entry first (consecutive draws mostly keep their
// textures), then every entry.
PicaGlTexture* find(u32 unit, u32 address, u32 width, u32 height, u32 format, u32 levels) {
    // The size check covers an empty cache, where last_entry is 0 and there is no entry 0.
    const size_t last = last_entry[unit];
    if (last < entries.size() && same(entries[last], address, width, height, format, levels)) return &entries[last];
    for (size_t i = 0; i < entries.size(); i++)
        if (same(entries[i], address, width, height, format, levels)) {
            last_entry[unit] = i;
            return &entries[i];
        }
    return nullptr;
}

}  // namespace

void pica_gl_textures_set_calls(const PicaGlUploadCalls* c) {
    // The pointer is kept and not the table's contents, so the caller's table must outlive its use
    // here.
    calls = c ? c : &module_calls;
}

void pica_gl_set_texpack_calls(const PicaTexpackCalls& c) {
    module_calls.packs = pica_texpack_calls_or_none(&c);
}

void pica_gl_set_extras_calls(const PicaGlExtrasCalls& c) {
    // A null entry is replaced by its stub, which also takes back a hook registered earlier.
    PicaGlExtrasCalls& e = module_calls.extras;
    e.buttons_recognise = c.buttons_recognise ? c.buttons_recognise : no_texture;
    e.buttons_generation = c.buttons_generation ? c.buttons_generation : no_value;
    e.buttons_draw = c.buttons_draw ? c.buttons_draw : no_draw;
    e.buttons_fill_replacement = c.buttons_fill_replacement ? c.buttons_fill_replacement : no_fill;
    e.tunic_identify = c.tunic_identify ? c.tunic_identify : no_texture;
    e.tunic_color_key = c.tunic_color_key ? c.tunic_color_key : no_value;
    e.tunic_tint = c.tunic_tint ? c.tunic_tint : no_tint;
    e.tunic_note_worn = c.tunic_note_worn ? c.tunic_note_worn : no_note;
}

u32 pica_gl_tex_levels(u32 largest, u32 width, u32 height) {
    u32 best = 0;
    // For 64x32 with a largest level of 6, k = 1 gives 32x16 and k = 2 gives 16x8, but k = 3 gives
    // 8x4 and fails, so the count is 3. The bound of 32 keeps the shifts defined.
    for (u32 k = 1; k <= largest && k < 32; k++)
        if ((width >> k) >= 8 && (height >> k) >= 8) best = k;
    return best + 1;
}

u32 pica_gl_tex_bytes(u32 width, u32 height, u32 format, u32 levels) {
    const u32 bits = pica_tex_bits(format);
    u64 n = 0;
    // A 64x32 texture of 16 bits with 3 levels takes 4,096 + 1,024 + 256 = 5,376 bytes.
    for (u32 k = 0; k < levels; k++) n += u64(width >> k) * (height >> k) * bits / 8;
    return u32(n);
}

u32 pica_gl_replacement_extra(u32 rw, u32 rh, u32 width, u32 height) {
    // Counts how often both sides of the game texture can double and still fit in the replacement.
    // For 64x64, a 256x256 replacement gives 2, but 256x128 gives 1, as the shorter side decides.
    u32 r = 0;
    while (r < 6 && u64(rw) >= u64(width) << (r + 1) && u64(rh) >= u64(height) << (r + 1)) r++;
    return r;
}

u32 pica_gl_replacement_levels(u32 rw, u32 rh, u32 extra, u32 levels) {
    // The chain reaches as far down as the game's own. With 2 extra and 3 game levels a 256x256
    // replacement gets 5. It stops early when a side would shift to 0.
    u32 n = 1;
    while (n < extra + levels && n < 32 && (rw >> n) && (rh >> n)) n++;
    return n;
}

u32 pica_gl_sampler_key(u32 p, u32 level, u32 border, int replaced, u32 extra, int smooth, int aniso, float max_aniso) {
    // Smoothing acts on replacements alone and then forces linear filtering both ways, whatever
    // the game asked for.
    const u32 soft = replaced && smooth ? 1 : 0;
    const u32 mag = soft | ((p >> 1) & 1), min = soft | ((p >> 2) & 1), mip = (p >> 24) & 1;
    const u32 wrap_s = (p >> 12) & 3, wrap_t = (p >> 8) & 3;
    // The extra levels are added because level R of a replacement is about as large as the game's
    // level 0. The cap of 15 keeps the value in its four bits.
    const u32 max_level = std::min(15u, ((level >> 16) & 15) + extra);
    // Bits 0-1 and 2-3 are the wraps, 4 and 5 the filters, 6 the mip filter, 7-10 the largest
    // level, 11-12 the border and 13-15 the anisotropy. pica_gl_sampler unpacks the same layout,
    // so both must change together.
    u32 key = wrap_s | wrap_t << 2 | mag << 4 | min << 5 | mip << 6 | max_level << 7;
    // The border enters the key only when a side clamps to it, so other textures share samplers
    // whatever their border register holds. The colour is reduced to three: transparent when the
    // top alpha bit is clear, else black or white by whether the channels average below 128.
    if (wrap_s == 1 || wrap_t == 1) {
        const u32 sum = (border & 0xFF) + ((border >> 8) & 0xFF) + ((border >> 16) & 0xFF);
        if (border >> 31) key |= sum < 384 ? 0x800 : 0x1000;
    }
    // Rounded down to 2, 4, 8 or 16: a setting of 6 gives 0x4000, code 2, which is 4 samples.
    // Fully nearest filtering gets none.
    if ((mag || min) && aniso > 1 && max_aniso > 1.0f)
        key |= aniso >= 16 ? 0x8000 : aniso >= 8 ? 0x6000 : aniso >= 4 ? 0x4000 : 0x2000;
    return key;
}

u32 pica_gl_texture(u32 unit, int* overlap) {
    if (overlap) *overlap = 0;
    if (unit > 2) return pgl.white;
    // Cleared before the other ways out, so a target, a copy or the white texture is not sampled
    // with the state of an earlier replacement.
    units[unit] = Unit{};
    const u32* r = pica_regs.reg;
    // The register counts in units of 8 bytes.
    const u32 address = pica_pa_to_va(r[address_reg[unit]] * 8);
    const u32 width = (r[size_reg[unit]] >> 16) & 0x7FF, height = r[size_reg[unit]] & 0x7FF;
    const u32 format = r[format_reg[unit]] & 15;
    if (!address || !width || !height || format >= pica_tex_format_count) return pgl.white;
    const u32 levels = pica_gl_tex_levels((r[level_reg[unit]] >> 16) & 15, width, height);
    const u32 bytes = pica_gl_tex_bytes(width, height, format, levels);
    u32 from = 0;
    // Above 0 the texture is a drawn target and its GL texture is returned. Below 0 its bytes
    // merely overlap one, and the caller learns that from *overlap and a result of 0.
    const int target = pica_gl_texture_from_target(address, width, height, format, bytes, &from);
    if (target > 0) return from;
    if (target < 0) {
        if (overlap) *overlap = 1;
        return 0;
    }
    // Copies hold a single level, so a texture with mip levels has to be decoded from guest
    // memory.
    if (levels == 1) {
        if (const u32 copy = pica_gl_texture_from_copy(address, width, height, format)) return copy;
    }
    // The end is worked out in 64 bits so that a range at the top of the address space does not
    // wrap. The write-back must come before the hash and the decode, which would otherwise read
    // bytes older than what the GPU drew.
    const u64 end = u64(address) + bytes;
    pica_gl_writeback_range(address, end > 0xFFFFFFFFu ? 0xFFFFFFFFu : u32(end), nullptr);
    const u8* guest = guest_mem_range(address, bytes);
    if (!guest) {
        if (outside_lines < outside_line_limit) {
            outside_lines++;
            pica_printf("pica_gl: texture %08x %ux%u format %u (%u bytes) lies outside guest memory%s\n", address,
                        width, height, format, bytes, outside_lines == outside_line_limit ? " (no more of these)" : "");
        }
        return pgl.white;
    }
    const u32 generation = pica_gl_generation();
    PicaGlTexture* e = find(unit, address, width, height, format, levels);
    bool fresh = false;
    if (!e) {
        // Room doubles from 256. The pointer e is taken after the push, as growing moves the
        // entries.
        if (entries.capacity() == 0) entries.reserve(256);
        if (entries.size() == entries.capacity()) entries.reserve(entries.capacity() * 2);
        entries.push_back(PicaGlTexture{});
        e = &entries.back();
        last_entry[unit] = entries.size() - 1;
        e->address = address;
        e->width = width;
        e->height = height;
        e->format = format;
        e->levels = levels;
        e->texture = pica_gl_texture_new_mips(width, height, 0, levels);
        e->hash = pica_gl_mem_hash(address, bytes);
        e->generation = generation;
        fresh = true;
    } else if (e->generation != generation) {
        // Marked as checked before hashing, so further draws in this generation skip the hash.
        // Equal hashes keep the texture as it is.
        e->generation = generation;
        const u64 hash = pica_gl_mem_hash(address, bytes);
        if (hash != e->hash) {
            e->hash = hash;
            fresh = true;
        }
    }
    // The guest bytes are unchanged here, but a prompt's new drawing or another tunic colour still
    // needs the texels made again.
    if (!fresh && ((e->button && calls->extras.buttons_generation(e->button) != e->button_generation) ||
                   (e->tunic && calls->extras.tunic_color_key(e->tunic) != e->tunic_key)))
        fresh = true;
    const i32 dumping = calls->packs.dump_generation();
    if (fresh) {
        upload(*e, guest);
        if (dumping) dump(*e, guest, dumping);
    } else {
        // An earlier lookup was left pending, so the pack is asked again without a new upload.
        if (e->pack_pending) e->pack = calls->packs.lookup(guest, width, height, format, e->hash, &e->pack_pending);
        if (dumping && u32(dumping) != e->dump_generation) dump(*e, guest, dumping);
    }
    if (e->pack) {
        replace(*e, guest);
        if (e->tunic) calls->extras.tunic_note_worn(e->tunic, e->height);
    }
    if (e->replacement) {
        units[unit].replaced = 1;
        units[unit].extra = int(e->extra);
        return e->replacement;
    }
    return e->texture;
}

u32 pica_gl_sampler(u32 unit) {
    if (unit > 2) return 0;
    const u32* r = pica_regs.reg;
    const u32 key =
        pica_gl_sampler_key(r[param_reg[unit]], r[level_reg[unit]], r[border_reg[unit]], units[unit].replaced,
                            u32(units[unit].extra), settings_smooth_packs() ? 1 : 0, pgl.aniso, pgl.max_aniso);
    // A sampler depends on its key alone, so units and textures with equal keys share one.
    if (samplers[key]) return samplers[key];
    static constexpr GLint wraps[4] = {GL_CLAMP_TO_EDGE, GL_CLAMP_TO_BORDER, GL_REPEAT, GL_MIRRORED_REPEAT};
    GLuint s = 0;
    glGenSamplers(1, &s);
    glSamplerParameteri(s, GL_TEXTURE_MAG_FILTER, (key >> 4) & 1 ? GL_LINEAR : GL_NEAREST);
    // 0x2700 is GL_NEAREST_MIPMAP_NEAREST. Adding 1 makes the filter within a level linear and
    // adding 2 the one between levels, so 0x2703 is fully linear.
    glSamplerParameteri(s, GL_TEXTURE_MIN_FILTER, GLint(0x2700 + ((key >> 5) & 1) + 2 * ((key >> 6) & 1)));
    glSamplerParameteri(s, GL_TEXTURE_WRAP_S, wraps[key & 3]);
    glSamplerParameteri(s, GL_TEXTURE_WRAP_T, wraps[(key >> 2) & 3]);
    glSamplerParameterf(s, GL_TEXTURE_MAX_LOD, float((key >> 7) & 15));
    const u32 border = (key >> 11) & 3;
    // Without this function the border stays at GL's default, transparent black.
    if (glSamplerParameterfv) {
        static constexpr float colours[3][4] = {{0, 0, 0, 0}, {0, 0, 0, 1}, {1, 1, 1, 1}};
        glSamplerParameterfv(s, GL_TEXTURE_BORDER_COLOR, colours[border < 3 ? border : 0]);
    }
    if (const u32 aniso = key >> 13) {
        const float level = float(aniso == 1 ? 2 : aniso == 2 ? 4 : aniso == 3 ? 8 : 16);
        glSamplerParameterf(s, GL_TEXTURE_MAX_ANISOTROPY, std::min(pgl.max_aniso, level));
    }
    samplers[key] = s;
    return s;
}

void pica_gl_textures_reset() {
    // Needs pica_gl_generation to give something other than 0. The hashes stay, so unchanged
    // textures are hashed again but not uploaded again.
    for (PicaGlTexture& e : entries) e.generation = 0;
}

const std::vector<PicaGlTexture>& pica_gl_texture_entries() {
    return entries;
}

void pica_gl_unit_replacement(u32 unit, int* in_use, int* extra) {
    *in_use = unit < 3 ? units[unit].replaced : 0;
    *extra = unit < 3 ? units[unit].extra : 0;
}

void pica_gl_textures_forget_for_test() {
    for (PicaGlTexture& e : entries) {
        pica_gl_texture_delete(&e.texture);
        pica_gl_texture_delete(&e.replacement);
    }
    entries.clear();
    entries.shrink_to_fit();
    for (u32& s : samplers)
        if (s) {
            glDeleteSamplers(1, &s);
            s = 0;
        }
    // GL may hand out a deleted name again, and a stale record would then pass a new sampler off
    // as already bound.
    for (u32& s : pica_gl_unit_sampler) s = 0;
    for (Unit& u : units) u = Unit{};
    for (size_t& i : last_entry) i = 0;
    outside_lines = 0;
    scratch = nullptr;
}
