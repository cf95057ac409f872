#include "core/code.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "base/log.h"
#include "build_constants.h"
#include "content/mods.h"
#include "content/romfs.h"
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
constexpr u32 page_bytes = 4096;
constexpr u32 arm_instruction_bytes = 4;
constexpr u32 stack_top = 0x10000000;
constexpr u64 media_unit = 512;

GameCodeChange g_change;
bool g_have_change = false;

u16 rd16(const u8* p) {
    u16 v;
    std::memcpy(&v, p, 2);
    return v;
}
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
u32 round_page(u64 v) {
    return u32((v + page_bytes - 1) & ~u64(page_bytes - 1));
}

// ---- The game file's structures, as the loader reads them

constexpr size_t ncch_header_bytes = 512;
constexpr u64 exheader_at = 0x200;  // after the NCCH header
constexpr size_t exheader_bytes = 2048;
constexpr size_t exefs_header_bytes = 512;
constexpr int exefs_entries = 10;
constexpr size_t ivfc_header_bytes = 96;
constexpr u8 no_crypto_flag = 4;        // NCCH flags byte 7
constexpr u8 code_compressed_flag = 1;  // extended header flags

struct NcchHeader {
    u64 program_id;
    u8 product_code[16];  // not always ended by a zero
    bool no_crypto;
    u32 exefs_units, romfs_units;  // offsets in 512-byte units
};

NcchHeader ncch_of(const u8* raw) {
    NcchHeader h;
    h.program_id = rd64(raw + 0x118);
    std::memcpy(h.product_code, raw + 0x150, sizeof h.product_code);
    h.no_crypto = (raw[0x18F] & no_crypto_flag) != 0;
    h.exefs_units = rd32(raw + 0x1A0);
    h.romfs_units = rd32(raw + 0x1B0);
    return h;
}

struct ExHeader {
    bool code_compressed;
    u16 remaster_version;
    u32 text_address, text_pages, text_size;  // the size in bytes
    u32 stack_size;
    u32 ro_address, ro_pages;
    u32 data_address, data_pages;
    u32 bss_size;
    u8 main_priority;
};

ExHeader exheader_of(const u8* raw) {
    ExHeader h;
    h.code_compressed = (raw[0x0D] & code_compressed_flag) != 0;
    h.remaster_version = rd16(raw + 0x0E);
    h.text_address = rd32(raw + 0x10);
    h.text_pages = rd32(raw + 0x14);
    h.text_size = rd32(raw + 0x18);
    h.stack_size = rd32(raw + 0x1C);
    h.ro_address = rd32(raw + 0x20);
    h.ro_pages = rd32(raw + 0x24);
    h.data_address = rd32(raw + 0x30);
    h.data_pages = rd32(raw + 0x34);
    h.bss_size = rd32(raw + 0x3C);
    h.main_priority = raw[0x20F];
    return h;
}

struct ExefsEntry {
    u32 offset, size;  // from the end of the ExeFS header
};

// The ".code" entry (the name followed by zero bytes) among the ten.
bool code_entry_of(const u8* raw, ExefsEntry* out) {
    for (int i = 0; i < exefs_entries; i++) {
        const u8* e = raw + i * 16;
        if (std::memcmp(e, ".code\0\0\0", 8) != 0) continue;
        *out = {rd32(e + 8), rd32(e + 12)};
        return true;
    }
    return false;
}

struct IvfcHeader {
    bool magic;
    u32 master_hash_size;
    u64 level3_size;
    u32 level3_block_log2;
};

IvfcHeader ivfc_of(const u8* raw) {
    return {std::memcmp(raw, "IVFC", 4) == 0, rd32(raw + 0x08), rd64(raw + 0x44), rd32(raw + 0x4C)};
}

// The product code as printed: each byte outside 0x20 to 0x7E as '?', up to
// the first zero byte.
std::string product_of(const NcchHeader& h) {
    std::string s;
    for (u8 c : h.product_code) {
        if (!c) break;
        s += (c < 0x20 || c > 0x7E) ? '?' : char(c);
    }
    return s;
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

// ---- One load: the open file, what was read from it, and the refusals

// The code's block comes from the C allocator: the game mods' step may free
// it and hand back a new one.
struct FreeBlock {
    void operator()(u8* p) const { std::free(p); }
};

struct Load {
    const char* path;
    GameFile* file = nullptr;
    u64 ncch_offset = 0;
    NcchHeader ncch{};
    ExHeader exh{};
    std::unique_ptr<u8, FreeBlock> code;
    u32 code_size = 0;
    bool changed_by_mod = false;
};

// Prints the line, closes the file and gives the run's failure.
__attribute__((format(printf, 2, 3))) int refuse(Load& load, const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    va_list again;
    va_copy(again, ap);
    std::vector<char> line(size_t(std::max(0, std::vsnprintf(nullptr, 0, format, ap))) + 1);
    va_end(ap);
    std::vsnprintf(line.data(), line.size(), format, again);
    va_end(again);
    log_printf("%s\n", line.data());
    dump_close(load.file);
    load.file = nullptr;
    return 1;
}

// The load's refusal of a file whose parts do not read or do not fit, with
// what was wrong when it is known (the reader's reason for a failed read).
__attribute__((format(printf, 2, 3))) int damaged(Load& load, const char* why_format, ...) {
    char why[dump_error_bytes + 120];
    va_list ap;
    va_start(ap, why_format);
    std::vsnprintf(why, sizeof why, why_format, ap);
    va_end(ap);
    if (!why[0]) return refuse(load, "native: %s is damaged or truncated", load.path);
    return refuse(load, "native: %s is damaged or truncated (%s)", load.path, why);
}

// The file, its NCCH, and whose game it is.
int open_and_identify(Load& load) {
    load.file = dump_open(load.path);
    if (!load.file) {
        log_printf("native: cannot open %s\n", load.path);
        return 1;
    }
    u8 raw[ncch_header_bytes];
    int unencrypted = 0;
    if (dump_find_ncch(load.file, raw, &load.ncch_offset, &unencrypted) != 0) {
        // The reader knows why when a read failed (a compressed frame that
        // does not decompress, say); a header of another kind has no reason.
        const char* why = dump_error();
        if (why[0]) return refuse(load, "native: %s is not a 3DS game dump, or cannot be read (%s)", load.path, why);
        return refuse(load, "native: %s is not a 3DS game dump, or cannot be read", load.path);
    }
    if (!unencrypted) return refuse(load, "native: the dump is encrypted; decrypt it first");
    load.ncch = ncch_of(raw);
    if (!load.ncch.no_crypto)
        log_printf(
            "native: the dump is decrypted, though its NCCH header still says it is encrypted (its ExHeader "
            "matches the header's hash)\n");
    int region = dump_region_of_title(load.ncch.program_id);
    if (region >= 0)
        dump_region = region;
    else
        log_printf("native: warning: program %016llx is not Veyra: Embercrown\n",
                   (unsigned long long)load.ncch.program_id);
    return 0;
}

// The extended header (a game mod may give its own), the main thread's
// priority and the memory regions.
int read_exheader(Load& load) {
    u8 raw[exheader_bytes];
    if (dump_read(load.file, load.ncch_offset + exheader_at, raw, sizeof raw) != 0)
        return damaged(load, "%s", dump_error());
    mods_exheader(raw, sizeof raw);
    load.exh = exheader_of(raw);
    const ExHeader& h = load.exh;
    // The main thread starts at a fixed address: code placed anywhere else
    // would have the game start in memory that holds none of it.
    static_assert(game_code_entry % page_bytes == 0, "the game starts on a page of its own");
    if (h.text_address != game_code_entry)
        return damaged(load, "its extended header puts the code at %08x, but the game starts at %08x", h.text_address,
                       game_code_entry);
    kernel_main_priority = h.main_priority;
    kernel_memory_add_region(h.text_address, h.text_pages * page_bytes, kernel_permission_read_execute,
                             kernel_region_code);
    kernel_memory_add_region(h.ro_address, h.ro_pages * page_bytes, kernel_permission_read, kernel_region_code);
    kernel_memory_add_region(h.data_address, h.data_pages * page_bytes + round_page(h.bss_size),
                             kernel_permission_read_write, kernel_region_private);
    kernel_memory_add_region(stack_top - h.stack_size, h.stack_size, kernel_permission_read_write,
                             kernel_region_private);
    return 0;
}

// The ExeFS code, decompressed, and its hash before any mod.
int read_code(Load& load) {
    const u64 exefs = load.ncch_offset + u64(load.ncch.exefs_units) * media_unit;
    u8 raw[exefs_header_bytes];
    if (dump_read(load.file, exefs, raw, sizeof raw) != 0) return damaged(load, "%s", dump_error());
    ExefsEntry entry;
    if (!code_entry_of(raw, &entry)) return refuse(load, "native: no .code in the ExeFS");
    if (entry.size > code_buffer_bytes)
        return damaged(load, "its code of %u bytes is larger than %u bytes", entry.size, code_buffer_bytes);
    load.code.reset(static_cast<u8*>(std::malloc(code_buffer_bytes)));
    if (!load.code) return damaged(load, "no memory for its code");
    if (dump_read(load.file, exefs + exefs_header_bytes + entry.offset, load.code.get(), entry.size) != 0)
        return damaged(load, "%s", dump_error());
    load.code_size = entry.size;
    if (load.exh.code_compressed) {
        size_t grown = 0;
        if (load.code_size < code_lz_footer_bytes ||
            code_lz_decompress(load.code.get(), load.code_size, code_buffer_bytes, &grown) != 0)
            return damaged(load, "its compressed code does not decompress");
        load.code_size = u32(grown);
    }
    const u32 hashed = load.code_size < load.exh.text_size ? load.code_size : load.exh.text_size;
    sha256(load.code.get(), hashed, game_code_sha256);
    return 0;
}

// The game mods' change of the code (a replacement, patches), kept for the
// module step.
int apply_mods(Load& load) {
    std::vector<u8> original(load.code.get(), load.code.get() + load.code_size);
    u64 capacity = u64(load.code_size) + round_page(load.exh.bss_size);
    if (capacity > code_buffer_bytes) capacity = code_buffer_bytes;
    u32 size = load.code_size;
    u8* block = load.code.release();
    // The main thread's first instruction lies at the entry: a code file
    // that ends before it would have the game run nothing.
    const ModsCodeBounds bounds = {game_code_entry - load.exh.text_address + arm_instruction_bytes, code_buffer_bytes};
    int mod = mods_code(&block, &size, u32(capacity), bounds);
    load.code.reset(block);
    load.code_size = size;
    if (mod < 0) return refuse(load, "native: a game mod's code patch does not fit this game");
    if (mod > 0) {
        load.changed_by_mod = true;
        g_change.text_address = load.exh.text_address;
        g_change.original = std::move(original);
        g_change.changed.assign(load.code.get(), load.code.get() + load.code_size);
        g_have_change = true;
    }
    return 0;
}

// The code in guest memory, its identity, and the lines
// that say what was loaded.
int place_code(Load& load) {
    const ExHeader& h = load.exh;
    u8* dst = guest_mem_range(h.text_address, load.code_size);
    if (!dst)
        return damaged(load, "its code of %u bytes does not fit in guest memory at %08x", load.code_size,
                       h.text_address);
    guest_mem_commit(h.text_address, load.code_size);
    std::memcpy(dst, load.code.get(), load.code_size);
    game_code_base = h.text_address;
    game_code_end = h.text_address + h.text_pages * page_bytes;
    game_code_size = load.code_size;
    u64 identity = TDW_CODE_IDENTITY_BASIS;
    for (u32 i = 0; i < load.code_size; i++) {
        identity ^= load.code.get()[i];
        identity *= TDW_CODE_IDENTITY_PRIME;
    }
    game_code_identity = identity;

    log_printf("native: .code %u bytes at %08x, main thread priority %d\n", load.code_size, h.text_address,
               kernel_main_priority);
    std::string product = product_of(load.ncch);
    std::string name(load.path);
    size_t slash = name.find_last_of("/\\");
    if (slash != std::string::npos) name = name.substr(slash + 1);
    log_printf("game: %s (%s), program %016llx, remaster version %u, its code %016llx%s, from %s\n",
               product.empty() ? "?" : product.c_str(), region_word(product), (unsigned long long)load.ncch.program_id,
               unsigned(h.remaster_version), (unsigned long long)game_code_identity,
               load.changed_by_mod ? " (changed by a game mod)" : "", name.c_str());
    char drive[256];
    log_drive_kind(load.path, drive, sizeof drive);
    log_printf("game: its file is on %s\n", drive);
    return 0;
}

// The RomFS's level 3, which the fs service reads, rebuilt with the
// game mods. The file stays open for the run from here.
int find_romfs(Load& load) {
    const u64 romfs = load.ncch_offset + u64(load.ncch.romfs_units) * media_unit;
    u8 raw[ivfc_header_bytes];
    if (dump_read(load.file, romfs, raw, sizeof raw) != 0) return refuse(load, "native: no RomFS in the dump");
    const IvfcHeader ivfc = ivfc_of(raw);
    if (!ivfc.magic || ivfc.level3_block_log2 >= 32) return refuse(load, "native: no RomFS in the dump");
    const u64 block = u64(1) << ivfc.level3_block_log2;
    const u64 level3 = romfs + ((0x60 + u64(ivfc.master_hash_size) + block - 1) / block) * block;
    const u64 file_size = dump_size(load.file);
    if (level3 > file_size || ivfc.level3_size > file_size - level3)
        return damaged(load, "its RomFS of %llu bytes at %llu does not fit in the file",
                       (unsigned long long)ivfc.level3_size, (unsigned long long)level3);
    fs_romfs_offset = level3;
    fs_romfs_size = ivfc.level3_size;
    fs_dump_path = load.path;
    log_printf("native: RomFS level 3 at %llx, %llu bytes\n", (unsigned long long)level3,
               (unsigned long long)ivfc.level3_size);
    if (romfs_mods_build(load.path, level3, ivfc.level3_size) != 0) {
        dump_close(load.file);
        load.file = nullptr;
        return 1;
    }
    dump_current = load.file;
    return 0;
}

}  // namespace

bool game_code_take_change(GameCodeChange* out) {
    if (!g_have_change) return false;
    *out = std::move(g_change);
    g_change = GameCodeChange{};
    g_have_change = false;
    return true;
}

int game_code_load(const char* path) {
    Load load;
    load.path = path;
    for (int (*step)(Load&) : {open_and_identify, read_exheader, read_code, apply_mods, place_code, find_romfs})
        if (int rc = step(load)) return rc;
    return 0;
}
