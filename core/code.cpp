#include "core/code.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "build_constants.h"
#include "content/mods.h"
#include "core/base/log.h"
#include "core/code_lz.h"
#include "guest/cpu/guest_mem.h"
#include "guest/cpu/release.h"
#include "guest/gamefile/dump.h"
#include "guest/gamefile/sha256.h"
#include "guest/kernel/kernel.h"
#include "guest/services/fs.h"

u8 game_code_sha256[32] = {};
u64 game_code_identity = 0;

namespace {

constexpr u32 code_buffer_bytes = 0x2000000;  // 32 MiB
constexpr u32 exheader_bytes = 2048;
constexpr u32 stack_top = 0x10000000;

GameCodeChange g_change;
bool g_have_change = false;

u32 rd32(const u8* p) {
    u32 v;
    std::memcpy(&v, p, 4);
    return v;
}
u64 rd64(const u8* p) {
    u64 v;
    std::memcpy(&v, p, 8);
    return v;
}
u16 rd16(const u8* p) {
    u16 v;
    std::memcpy(&v, p, 2);
    return v;
}
u32 round_page(u64 v) {
    return u32((v + 0xFFF) & ~u64(0xFFF));
}

const char* region_word(const std::string& product) {
    if (product.size() < 10) return "?";
    switch (product[9]) {
    case 'E': return "USA";
    case 'P': return "Europe";
    case 'J': return "Japan";
    case 'K': return "Korea";
    case 'Z': return "Europe (Z)";
    default: return "?";
    }
}

}  // namespace

bool game_code_take_change(GameCodeChange* out) {
    if (!g_have_change) return false;
    *out = std::move(g_change);
    g_change = GameCodeChange{};
    g_have_change = false;
    return true;
}

namespace {

std::string product_of(const u8* header) {
    std::string s;
    for (int i = 0; i < 16 && header[0x150 + i]; i++) {
        u8 c = header[0x150 + i];
        s += (c < 0x20 || c > 0x7E) ? '?' : char(c);
    }
    return s;
}

}  // namespace

int game_code_load(const char* path) {
    GameFile* file = dump_open(path);
    if (!file) {
        log_printf("native: cannot open %s\n", path);
        return 1;
    }
    auto fail = [&](const char* fmt, const char* arg) {
        log_printf(fmt, arg);
        dump_close(file);
        return 1;
    };
    auto damaged = [&]() { return fail("native: %s is damaged or truncated\n", path); };
    u8 ncch[512];
    u64 ncch_off = 0;
    int unencrypted = 0;
    if (dump_find_ncch(file, ncch, &ncch_off, &unencrypted) != 0)
        return fail("native: %s is not a 3DS game dump, or cannot be read\n", path);
    if (!unencrypted) return fail("%s", "native: the dump is encrypted; decrypt it first\n");
    if (!(ncch[0x18F] & 4))
        log_printf(
            "native: the dump is decrypted, though its NCCH header still says it is encrypted (its ExHeader "
            "matches the header's hash)\n");
    u64 program = rd64(ncch + 0x118);
    int region = dump_region_of_title(program);
    if (region >= 0)
        dump_region = region;
    else
        log_printf("native: warning: program %016llx is not Veyra: Embercrown\n", (unsigned long long)program);

    u8 exh[exheader_bytes];
    if (dump_read(file, ncch_off + 0x200, exh, sizeof exh) != 0) return damaged();
    mods_exheader(exh, sizeof exh);
    kernel_main_priority = exh[0x20F];
    const u32 text_addr = rd32(exh + 0x10), text_pages = rd32(exh + 0x14), text_size = rd32(exh + 0x18);
    const u32 stack_size = rd32(exh + 0x1C);
    const u32 ro_addr = rd32(exh + 0x20), ro_pages = rd32(exh + 0x24);
    const u32 data_addr = rd32(exh + 0x30), data_pages = rd32(exh + 0x34), bss = rd32(exh + 0x3C);
    kernel_memory_add_region(text_addr, text_pages * 4096u, 5, 4);
    kernel_memory_add_region(ro_addr, ro_pages * 4096u, 1, 4);
    kernel_memory_add_region(data_addr, data_pages * 4096u + round_page(bss), 3, 5);
    kernel_memory_add_region(stack_top - stack_size, stack_size, 3, 5);

    const u64 exefs = ncch_off + u64(rd32(ncch + 0x1A0)) * 512;
    u8 exefs_header[512];
    if (dump_read(file, exefs, exefs_header, sizeof exefs_header) != 0) return damaged();
    const u8* entry = nullptr;
    for (int i = 0; i < 10; i++) {
        const u8* e = exefs_header + i * 16;
        if (std::memcmp(e, ".code\0\0\0", 8) == 0) {
            entry = e;
            break;
        }
    }
    if (!entry) return fail("%s", "native: no .code in the ExeFS\n");
    const u32 code_off = rd32(entry + 8), code_stored = rd32(entry + 12);
    if (code_stored > code_buffer_bytes) return damaged();
    std::unique_ptr<u8[]> code(new (std::nothrow) u8[code_buffer_bytes]);
    if (!code || dump_read(file, exefs + 0x200 + code_off, code.get(), code_stored) != 0) return damaged();
    u32 code_size = code_stored;
    if (exh[0x0D] & 1) {
        size_t grown = 0;
        if (code_size < code_lz_footer_bytes ||
            code_lz_decompress(code.get(), code_size, code_buffer_bytes, &grown) != 0)
            return damaged();
        code_size = u32(grown);
    }
    sha256(code.get(), code_size < text_size ? code_size : text_size, game_code_sha256);

    std::vector<u8> original(code.get(), code.get() + code_size);
    u64 capacity = u64(code_size) + round_page(bss);
    if (capacity > code_buffer_bytes) capacity = code_buffer_bytes;
    unsigned mod_size = code_size;
    int mod = mods_code(code.get(), &mod_size, unsigned(capacity));
    code_size = mod_size;
    if (mod < 0) return fail("%s", "native: a game mod's code patch does not fit this game\n");
    if (mod > 0) {
        g_change.text_address = text_addr;
        g_change.original = std::move(original);
        g_change.changed.assign(code.get(), code.get() + code_size);
        g_have_change = true;
    }

    u8* dst = guest_mem_range(text_addr, code_size);
    if (!dst) return damaged();
    guest_mem_commit(text_addr, code_size);
    std::memcpy(dst, code.get(), code_size);
    game_code_base = text_addr;
    game_code_end = text_addr + text_pages * 4096u;
    u64 h = TDW_CODE_IDENTITY_BASIS;
    for (u32 i = 0; i < code_size; i++) {
        h ^= code[i];
        h *= TDW_CODE_IDENTITY_PRIME;
    }
    game_code_identity = h;
    log_printf("native: .code %u bytes at %08x, main thread priority %d\n", code_size, text_addr, kernel_main_priority);
    std::string product = product_of(ncch);
    std::string name(path);
    size_t slash = name.find_last_of("/\\");
    if (slash != std::string::npos) name = name.substr(slash + 1);
    log_printf("game: %s (%s), program %016llx, remaster version %u, its code %016llx%s, from %s\n",
               product.empty() ? "?" : product.c_str(), region_word(product), (unsigned long long)program,
               unsigned(rd16(exh + 0x0E)), (unsigned long long)game_code_identity,
               mod > 0 ? " (changed by a game mod)" : "", name.c_str());
    char drive[256];
    log_drive_kind(path, drive, sizeof drive);
    log_printf("game: its file is on %s\n", drive);

    const u64 romfs = ncch_off + u64(rd32(ncch + 0x1B0)) * 512;
    u8 ivfc[96];
    if (dump_read(file, romfs, ivfc, sizeof ivfc) != 0 || std::memcmp(ivfc, "IVFC", 4) != 0)
        return fail("%s", "native: no RomFS in the dump\n");
    const u32 master = rd32(ivfc + 0x08);
    const u64 l3_size = rd64(ivfc + 0x44);
    const u32 l3_log2 = rd32(ivfc + 0x4C);
    if (l3_log2 >= 32) return fail("%s", "native: no RomFS in the dump\n");
    const u64 block = u64(1) << l3_log2;
    const u64 l3 = romfs + ((0x60 + u64(master) + block - 1) / block) * block;
    if (l3 > dump_size(file) || l3_size > dump_size(file) - l3) return damaged();
    fs_romfs_offset = l3;
    fs_romfs_size = l3_size;
    fs_dump_path = path;
    log_printf("native: RomFS level 3 at %llx, %llu bytes\n", (unsigned long long)l3, (unsigned long long)l3_size);
    if (romfs_mods_build(path, l3, l3_size) != 0) {
        dump_close(file);
        return 1;
    }
    dump_current = file;
    return 0;
}
