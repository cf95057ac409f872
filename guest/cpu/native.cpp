// Loading the native-code module, the lookup tables, the entries file and the
// code changes.
#include "guest/cpu/native.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "build_constants.h"
#include "guest/cpu/guest_mem.h"
#include "guest/cpu/release.h"
#include "platform/dynlib.h"
#include "platform/files.h"
#include "platform/system.h"

// Null until native_load has accepted a module and filled the tables; the other functions take
// null to mean that there is no native code.
const AotModule* native_module = nullptr;

namespace {

constexpr size_t digest_length = 64;
static_assert(sizeof(TDW_RECOMP_DIGEST) == digest_length + 1, "the recompiler digest is 64 characters");
constexpr size_t hash_prefix_bytes = 8;  // of the SHA-256s a refusal prints
constexpr size_t entries_line_buffer = 128;
constexpr const char* entries_comment = "# tidewell: code the native code lacked (odd = Thumb), for the next build\n";

// The lookup tables: set by native_load and native_invalidate while no guest
// thread runs, read without a lock afterwards.
u32 g_code_base = 0;
u32 g_code_size = 0;
// Indexed by (address - g_code_base) / 4. Null marks an address without native ARM code.
std::vector<AotHostFn> native_arm_table;
// Keyed by the guest address with the Thumb bit clear, the form in which native_has_code looks it
// up.
std::unordered_map<u32, AotHostFn> native_thumb_map;
const AotSpan* native_spans = nullptr;
u32 native_span_count = 0;

// Set at start-up only; they silence the report of missing native code.
std::vector<std::pair<u32, u32>> native_extra_spans;
bool native_code_modded = false;

std::mutex native_entries_mutex;
std::string native_entries_path;
// Entries read from the entries file or already appended to it, with bit 0 set for Thumb. The set
// below holds those already reported on standard error; the two differ because a known entry is
// still reported once per run.
std::unordered_set<u32> native_known_entries;
std::unordered_set<u32> native_logged_entries;

// A switch, read at its own first use (again after a test reset).
struct Switch {
    const char* name;
    std::atomic<bool> read{false};
    bool set = false;
    std::string value;
};
std::mutex g_switch_mutex;
Switch g_entries_out{"EMBR_NATIVE_ENTRIES_OUT"};
Switch g_code_mod_trace{"VXN_CODE_MOD_TRACE"};
Switch g_call_trace{"VXN_CALL_TRACE"};

// The value, none when unset.
const char* switch_value(Switch& s) {
    // Double-checked: the release store below publishes set and value, and this acquire load lets
    // later callers read them without the mutex. The value is copied, so the pointer returned
    // doesn't depend on the environment staying as it was.
    if (!s.read.load(std::memory_order_acquire)) {
        std::lock_guard<std::mutex> lock(g_switch_mutex);
        if (!s.read.load(std::memory_order_relaxed)) {
            const char* v = plat::env_get(s.name);
            s.set = v != nullptr;
            s.value = v ? v : "";
            s.read.store(true, std::memory_order_release);
        }
    }
    // A variable that is set but empty gives an empty string, not null, so it still turns on a
    // switch that is only tested for being set.
    return s.set ? s.value.c_str() : nullptr;
}

const char* entries_out() {
    return switch_value(g_entries_out);
}

bool code_mod_trace() {
    return switch_value(g_code_mod_trace) != nullptr;
}

void hash_prefix(const u8* hash, char* text) {
    // Each round writes two digits and a terminator that the next round overwrites, so text needs
    // 17 bytes for the 8 hash bytes.
    for (size_t i = 0; i < hash_prefix_bytes; i++) std::snprintf(text + i * 2, 3, "%02x", hash[i]);
}

bool module_fits(const AotModule* m) {
    // The version is compared first, and the later fields are read only if it agrees. Null is
    // refused here, so native_load needs no test of its own.
    return m && m->version == TDW_AOT_VERSION && m->context_size == TDW_CPU_CONTEXT_SIZE &&
           std::memcmp(m->recomp_digest, TDW_RECOMP_DIGEST, digest_length) == 0;
}

std::atomic<u32> g_code_generation{0};

void clear_tables() {
    // Raised on every load, refused ones included, and on a test reset, so a number kept from
    // native_code_generation shows whether the tables have been cleared since.
    g_code_generation.fetch_add(1, std::memory_order_relaxed);
    native_module = nullptr;
    g_code_base = 0;
    g_code_size = 0;
    native_arm_table.clear();
    native_thumb_map.clear();
}

// Takes comma-separated hex addresses, such as "8000,8010", and hooks each. It stops at the first
// one that isn't a number or whose hook is refused; the hooks added before that stay.
void register_call_traces() {
    const char* list = switch_value(g_call_trace);
    const char* p = list ? list : "";
    while (*p) {
        char* end = nullptr;
        unsigned long a = std::strtoul(p, &end, 16);
        if (end == p || !native_add_hook(u32(a), native_call_trace_hook)) break;
        p = end;
        if (*p != ',') break;
        p++;
    }
}

bool in_extra_span(u32 pc) {
    for (const auto& s : native_extra_spans)
        if (pc >= s.first && pc < s.second) return true;
    return false;
}

// ---- The module file, checked before the system's loader maps it (a file
// cut short there ends the process with a bus error)

// The ELF64 file header and program header, as the format lays them out.
struct ElfHeader {
    // Read straight from the file, so the members must follow the format's order with no padding;
    // the size assertion guards that.
    u8 ident[16];  // magic, class, data, version, ...
    u16 type, machine;
    u32 version;
    u64 entry, program_headers, section_headers;
    u32 flags;
    u16 header_size, program_header_size, program_header_count, section_header_size, section_header_count,
        section_names;
};
static_assert(sizeof(ElfHeader) == 64);
struct ElfProgramHeader {
    u32 type, flags;
    u64 offset, address, physical_address, file_size, memory_size, align;
};
static_assert(sizeof(ElfProgramHeader) == 56);
constexpr size_t elf_section_header_bytes = 64;
static_assert(std::endian::native == std::endian::little, "the headers are read as they lie in the file");

constexpr u8 elf_magic[4] = {0x7F, 'E', 'L', 'F'};
constexpr u8 elf_class_64 = 2, elf_little_endian = 1, elf_current_version = 1;
constexpr u16 elf_shared_object = 3;
constexpr u32 elf_loadable_segment = 1;
#if defined(__x86_64__)
constexpr u16 elf_this_machine = 62;
#elif defined(__aarch64__)
constexpr u16 elf_this_machine = 183;
#else
constexpr u16 elf_this_machine = 0;  // unknown here: the loader alone decides
#endif

// Whether a table of count entries of size bytes at offset lies inside the file.
bool fits(u64 offset, u64 count, u64 size, u64 file_size) {
    // Compares with what is left behind the offset instead of adding to it, because a damaged
    // offset could make the sum wrap. With offset 64, 3 entries of 56 bytes and a file of 200, 168
    // is more than the 136 left. The callers' counts are 16-bit or 1, so the product can't
    // overflow.
    return offset <= file_size && count * size <= file_size - offset;
}

// Checks that the file is a whole ELF shared object for this machine: false
// with what is wrong in *why.
bool module_file_fits(const char* path, std::string* why) {
    if (!plat::is_file(path)) {
        *why = "it is not a regular file";
        return false;
    }
    std::FILE* f = std::fopen(path, "rb");
    if (!f) {
        *why = "it cannot be read: " + plat::last_error_text();
        return false;
    }
    char text[200];
    // Every refusal after the file is open goes through here, so the file is closed on each of
    // those paths. Messages longer than the buffer are cut.
    auto wrong = [&](const char* format, auto... values) {
        std::snprintf(text, sizeof text, format, values...);
        *why = text;
        std::fclose(f);
        return false;
    };
    const long end = std::fseek(f, 0, SEEK_END) == 0 ? std::ftell(f) : -1;
    if (end < 0) return wrong("its size cannot be read");
    const u64 size = u64(end);
    ElfHeader h{};
    if (size < sizeof h || std::fseek(f, 0, SEEK_SET) != 0 || std::fread(&h, sizeof h, 1, f) != 1)
        return wrong("it is cut short: %llu bytes, less than an ELF header", (unsigned long long)size);
    if (std::memcmp(h.ident, elf_magic, sizeof elf_magic) != 0) return wrong("it is no ELF file");
    if (h.ident[4] != elf_class_64) return wrong("its ELF class is %u, not 64-bit", unsigned(h.ident[4]));
    if (h.ident[5] != elf_little_endian)
        return wrong("its ELF data order is %u, not little-endian", unsigned(h.ident[5]));
    if (h.ident[6] != elf_current_version || h.version != elf_current_version)
        return wrong("its ELF version is %u", unsigned(h.version));
    if (h.type != elf_shared_object) return wrong("it is no shared object: ELF type %u", unsigned(h.type));
    if (elf_this_machine && h.machine != elf_this_machine)
        return wrong("it is built for another machine: ELF machine %u, this one's is %u", unsigned(h.machine),
                     unsigned(elf_this_machine));
    // The section header size matters only if there are section headers: a stripped module may
    // have none.
    if (h.header_size < sizeof h || h.program_header_size != sizeof(ElfProgramHeader) || h.program_header_count == 0 ||
        (h.section_header_count && h.section_header_size != elf_section_header_bytes))
        return wrong("its ELF header is damaged");
    if (!fits(h.program_headers, h.program_header_count, sizeof(ElfProgramHeader), size))
        return wrong("it is cut short: its program headers end past its %llu bytes", (unsigned long long)size);
    if (!fits(h.section_headers, h.section_header_count, elf_section_header_bytes, size))
        return wrong("it is cut short: its section headers end past its %llu bytes", (unsigned long long)size);
    // The count is at most 65535 and the table was just found to lie inside the file, so a damaged
    // header can't cause a huge allocation.
    std::vector<ElfProgramHeader> segments(h.program_header_count);
    if (std::fseek(f, long(h.program_headers), SEEK_SET) != 0 ||
        std::fread(segments.data(), sizeof(ElfProgramHeader), segments.size(), f) != segments.size())
        return wrong("its program headers cannot be read");
    for (size_t i = 0; i < segments.size(); i++) {
        const ElfProgramHeader& p = segments[i];
        // A segment that ends past the file would still be mapped, and touching the absent pages
        // would raise the bus error this check is there to prevent.
        if (!fits(p.offset, 1, p.file_size, size))
            return wrong("it is cut short: its segment %zu ends past its %llu bytes", i, (unsigned long long)size);
        // The loader fills the memory beyond the file's bytes with zeros, so a loadable segment
        // can be larger in memory than in the file but not smaller.
        if (p.type == elf_loadable_segment && p.file_size > p.memory_size)
            return wrong("its segment %zu is damaged: %llu bytes in the file, %llu in memory", i,
                         (unsigned long long)p.file_size, (unsigned long long)p.memory_size);
    }
    std::fclose(f);
    return true;
}

}  // namespace

void native_printf(const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    std::vfprintf(stderr, format, ap);
    va_end(ap);
}

int native_load(const char* path, const u8 code_sha256[32]) {
    // The tables are emptied first and native_module is set only near the end, so a load that
    // fails at any step returns -1 with no module active, even if one was active before.
    clear_tables();
    std::string full = plat::absolute_path(path);
    if (full.empty()) {
        // A bare file name would send the loader through the library path.
        full = path;
        if (full.find('/') == std::string::npos) full = "./" + full;
    }
    std::string error;
    // A path that doesn't exist skips the check and goes to the loader, whose error text then
    // names the problem.
    if (plat::path_exists(full) && !module_file_fits(full.c_str(), &error)) {
        native_printf("native: cannot load %s (%s)\n", path, error.c_str());
        return -1;
    }
    // The module stays loaded for the rest of the process, also after a refusal.
    plat::DynLib* lib = plat::dynlib_open(full, &error);
    if (!lib) {
        native_printf("native: cannot load %s (%s)\n", path, error.c_str());
        return -1;
    }
    // The spans are optional. Without them the module still loads, but native_apply_code_mods and
    // native_apply_extras can't tell which functions a change touches.
    auto spans_fn = reinterpret_cast<AotSpansExport>(plat::dynlib_symbol(lib, "embr_aot_region_spans"));
    native_spans = nullptr;
    native_span_count = 0;
    if (spans_fn) {
        u32 count = 0;
        native_spans = spans_fn(&count);
        native_span_count = native_spans ? count : 0;
    }
    auto module_fn = reinterpret_cast<AotModuleExport>(plat::dynlib_symbol(lib, "embr_aot_module"));
    const AotModule* m = module_fn ? module_fn() : nullptr;
    if (!module_fits(m)) {
        native_printf("native: %s was built for another version of the recompiler\n", path);
        return -1;
    }
    // A module that carries no hash of its code is accepted without this comparison.
    if (m->code_sha256 && std::memcmp(m->code_sha256, code_sha256, 32) != 0) {
        char theirs[hash_prefix_bytes * 2 + 1], ours[hash_prefix_bytes * 2 + 1];
        hash_prefix(m->code_sha256, theirs);
        hash_prefix(code_sha256, ours);
        native_printf(
            "native: %s was built from another game file's code (SHA-256 %s..., this one's %s...): build the native "
            "code again in the launcher\n",
            path, theirs, ours);
        return -1;
    }

    // The lookup tables cover the module's code range: it must lie inside the
    // code that was loaded (a damaged record would ask for gigabytes).
    if (game_code_size &&
        (m->code_base < game_code_base || u64(m->code_base) + m->code_size > u64(game_code_base) + game_code_size)) {
        native_printf(
            "native: %s was built for code at %08x to %08llx, but this game's code is at %08x to %08llx: build the "
            "native code again in the launcher\n",
            path, m->code_base, (unsigned long long)(u64(m->code_base) + m->code_size), game_code_base,
            (unsigned long long)(u64(game_code_base) + game_code_size));
        return -1;
    }
    g_code_base = m->code_base;
    g_code_size = m->code_size;
    // The extra slot serves a size that isn't a multiple of 4: with 10 bytes the last aligned
    // offset is 8, index 2, which needs 3 slots, and 10 / 4 gives only 2.
    native_arm_table.assign(size_t(m->code_size / 4) + 1, nullptr);
    size_t entry_points = 0;
    for (u32 s = 0; m->shards && s < m->shard_count; s++) {
        const AotShard& shard = m->shards[s];
        // A shard without its table or its count holds nothing.
        if (!shard.entries || !shard.count) continue;
        u32 n = *shard.count;
        for (u32 i = 0; i < n; i++) {
            const AotEntry& e = shard.entries[i];
            // The subtraction is unsigned, so an address below the base wraps to a large number
            // and one comparison covers both ends. With base 0x1000, 0xFFC gives 0xFFFFFFFC and is
            // skipped.
            if (e.host_fn == 0 || e.address - m->code_base >= m->code_size) continue;
            auto fn = reinterpret_cast<AotHostFn>(uintptr_t(e.host_fn));
            if (e.thumb)
                native_thumb_map.emplace(e.address, fn);  // the first entry for an address wins
            else
                native_arm_table[(e.address - m->code_base) / 4] = fn;
            // Counts accepted records, not distinct addresses: a repeated address is counted
            // again.
            entry_points++;
        }
    }
    guest_mem_build_page_table();
    // Set once the tables are complete, because other code takes a non-null pointer as leave to
    // use them.
    native_module = m;
    native_printf("native: %zu entry points in %u shards from %s\n", entry_points, m->shard_count, path);
    register_call_traces();
    return 0;
}

AotHostFn native_lookup(u32 address, u32 thumb) {
    u32 offset = address - g_code_base;
    // Covers the unloaded state too: with no module the size is 0, so every address is refused
    // before the empty table is indexed.
    if (offset >= g_code_size) return nullptr;
    if (!thumb) return (offset & 3) ? nullptr : native_arm_table[offset / 4];
    auto it = native_thumb_map.find(address);
    return it == native_thumb_map.end() ? nullptr : it->second;
}

std::vector<NativeFunctionEntry> native_function_entries() {
    std::vector<NativeFunctionEntry> out;
    // Turns both tables into host and guest pairs, in no overall order. A host function with
    // several entry points appears once for each, so callers that search by host address must sort
    // the list first.
    for (size_t i = 0; i < native_arm_table.size(); i++)
        if (native_arm_table[i])
            out.push_back({u64(reinterpret_cast<uintptr_t>(native_arm_table[i])), g_code_base + u32(i) * 4});
    for (const auto& [address, fn] : native_thumb_map)
        if (fn) out.push_back({u64(reinterpret_cast<uintptr_t>(fn)), address});
    return out;
}

u32 native_code_generation() {
    return g_code_generation.load(std::memory_order_relaxed);
}

int native_has_code(u32 address) {
    if (!native_module) return 0;
    // Bit 0 of the argument selects Thumb: 0x8001 asks for Thumb code at 0x8000, and 0x8000 for
    // ARM code there.
    u32 a = address & ~1u;
    if (a - g_code_base >= g_code_size) return 0;
    if (address & 1) {
        auto it = native_thumb_map.find(a);
        return it != native_thumb_map.end() && it->second ? 1 : 0;
    }
    // ARM instructions lie on multiples of 4, so an even address with bit 1 set can't be one.
    if (a & 2) return 0;
    return native_arm_table[(a - g_code_base) / 4] ? 1 : 0;
}

int native_entries_open(const char* path) {
    std::lock_guard<std::mutex> lock(native_entries_mutex);
    // Kept even if the file can't be opened: a file that doesn't exist yet is created by the first
    // missing entry, so that is no error.
    native_entries_path = path ? path : "";
    if (!path) return 0;
    FILE* f = std::fopen(path, "rb");
    if (!f) return 0;
    char line[entries_line_buffer];
    bool at_line_start = true;
    while (std::fgets(line, sizeof line, f)) {
        // A line longer than the buffer comes in pieces: only its start is read.
        bool starts = at_line_start;
        // fgets takes up to 127 characters at a time, so a line of 300 comes in three pieces.
        // Without this flag digits in the middle of a long line would be read as an entry.
        at_line_start = std::strchr(line, '\n') != nullptr;
        if (!starts || line[0] == '#') continue;
        char* end = nullptr;
        // Base 0 accepts the 0x form that native_note_missing writes; whatever follows the number
        // is ignored.
        unsigned long a = std::strtoul(line, &end, 0);
        if (end != line) native_known_entries.insert(u32(a));
    }
    std::fclose(f);
    return 0;
}

void native_note_missing(const CpuContext* ctx) {
    u32 pc = ctx->r[15];
    // Changed code and the extras' spans run on the interpreter on purpose, so they are neither
    // reported nor put in the file for the next build.
    if (native_code_modded || in_extra_span(pc)) return;
    u32 key = pc | (ctx->thumb ? 1u : 0u);
    std::lock_guard<std::mutex> lock(native_entries_mutex);
    // The first sighting of an address in each instruction set gets through, and repeats end here.
    // The lock is held to the end, so lines from several threads don't mix in the file.
    if (!native_logged_entries.insert(key).second) return;
    native_printf("native: interpreting %08x (%s): the native code lacks it (lr=%08x)\n", pc,
                  ctx->thumb ? "Thumb" : "ARM", ctx->r[14]);
    // The environment's file takes precedence over the path given to native_entries_open.
    const char* out = entries_out();
    std::string file = out ? out : native_entries_path;
    if (file.empty()) return;
    // An entry read from the file at opening, or appended earlier in this run, isn't written
    // twice.
    if (!native_known_entries.insert(key).second) return;
    // Found out before the append below, which creates the file; the heading line belongs only in
    // a new one.
    bool exists = false;
    if (FILE* r = std::fopen(file.c_str(), "rb")) {
        exists = true;
        std::fclose(r);
    }
    FILE* f = std::fopen(file.c_str(), "ab");
    if (!f) return;
    if (!exists) std::fputs(entries_comment, f);
    std::fprintf(f, "0x%08X 1\n", key);
    // Closed after every entry, so what was noted is not lost in a buffer if the process ends
    // abruptly later.
    std::fclose(f);
}

void native_fatal(const CpuContext* ctx, const char* text) {
    const u32* r = ctx->r;
    native_printf(
        "native: %s at %08x (%s)\n"
        "    r0=%08x r1=%08x r2=%08x r3=%08x r4=%08x r5=%08x r6=%08x r7=%08x\n"
        "    r8=%08x r9=%08x r10=%08x r11=%08x r12=%08x sp=%08x lr=%08x\n",
        text, r[15], ctx->thumb ? "Thumb" : "ARM", r[0], r[1], r[2], r[3], r[4], r[5], r[6], r[7], r[8], r[9], r[10],
        r[11], r[12], r[13], r[14]);
    // Notes the address for the next build only if the environment names a file. It goes straight
    // to the file, without the lock or the sets that native_note_missing uses, so an entry may be
    // repeated.
    if (const char* out = entries_out()) {
        if (FILE* f = std::fopen(out, "ab")) {
            std::fprintf(f, "0x%08X 1\n", r[15] | (ctx->thumb ? 1u : 0u));
            std::fclose(f);
        }
    }
    std::fflush(stderr);
    // Doesn't return. The file was closed and standard error flushed beforehand, as abort need not
    // write out buffered output.
    std::abort();
}

// Takes the native code away from every function that holds one of the changed addresses, so that
// lookups fail there. The list must be in ascending order for the binary search. This edits the
// tables without a lock, so no guest thread may be running.
NativeInvalidated native_invalidate(const std::vector<u32>& changed, bool remember_spans) {
    std::unordered_set<AotHostFn> gone;
    for (u32 i = 0; i < native_span_count; i++) {
        const AotSpan& s = native_spans[i];
        // Rounded down to a word because a changed word is named by its first byte. A Thumb
        // function at 0x8002 shares the word at 0x8000, and a change to that word must count for
        // it.
        u32 start = s.start & ~3u;
        // Finds the first change at or after the start; the function is touched only if that lies
        // before its exclusive end.
        auto it = std::lower_bound(changed.begin(), changed.end(), start);
        if (it == changed.end() || *it >= s.end) continue;
        if (code_mod_trace())
            native_printf("native: %08x in function %08x [%08x, %08x) runs on the interpreter\n", *it, s.entry, start,
                          s.end);
        if (remember_spans) native_extra_spans.emplace_back(start, s.end);
        // Collects host functions rather than guest addresses, because several entry points may
        // lead to one function and all of them must go. The loops below remove every table entry
        // that points to a collected function.
        if (AotHostFn fn = native_lookup(s.entry, s.thumb)) gone.insert(fn);
    }
    u64 entry_points = 0;
    for (AotHostFn& fn : native_arm_table) {
        if (fn && gone.count(fn)) {
            fn = nullptr;
            entry_points++;
        }
    }
    for (auto it = native_thumb_map.begin(); it != native_thumb_map.end();) {
        if (gone.count(it->second)) {
            // erase returns the next element, so the iterator advances only in the other branch.
            it = native_thumb_map.erase(it);
            entry_points++;
        } else {
            ++it;
        }
    }
    return {gone.size(), entry_points};
}

void native_apply_code_mods(u32 base, const u8* unmodded, u32 unmodded_size, const u8* modded, u32 modded_size) {
    if (!native_module) return;
    // Set even if no recompiled word turns out to differ, which silences native_note_missing for
    // the rest of the run.
    native_code_modded = true;
    if (g_code_size < 4) {
        native_printf("native: the game mods add code but change none of the recompiled code\n");
        return;
    }
    auto word_of = [](const u8* image, u32 size, u32 offset) -> u32 {
        // offset + 4 is the end of the word (u32, as the image's offsets are).
        if (u32(offset + 4) > size || offset > size) return 0;
        u32 w;
        std::memcpy(&w, image + offset, 4);
        return w;
    };
    std::vector<u32> changed;
    // Counts in 64 bits so that a range ending at the top of the address space still ends the
    // loop. Going upwards also leaves the list in the order native_invalidate needs.
    for (u64 w = g_code_base; w + 4 <= u64(g_code_base) + g_code_size; w += 4) {
        u32 offset = u32(w) - base;
        if (word_of(unmodded, unmodded_size, offset) != word_of(modded, modded_size, offset)) changed.push_back(u32(w));
    }
    if (changed.empty()) {
        native_printf("native: the game mods add code but change none of the recompiled code\n");
        return;
    }
    if (!native_spans) {
        native_printf(
            "native: a game mod changes %zu words of the game's code, but this native code was built before game "
            "mods could change it: rebuild it in the launcher (Native code). Until then the recompiled code runs the "
            "game's own code there.\n",
            changed.size());
        return;
    }
    // No spans need remembering, since native_code_modded already silences every report.
    NativeInvalidated r = native_invalidate(changed, false);
    native_printf(
        "native: a game mod changes %zu words of the game's code: %zu functions (%zu entry points) run on "
        "the interpreter\n",
        changed.size(), size_t(r.functions), size_t(r.entry_points));
}

void native_apply_extras(const u32* addresses, u32 count) {
    if (!native_module || count == 0) return;
    if (!native_spans) {
        native_printf(
            "native: this native code was built before 2026-11-02: %u of the extras' instructions do not "
            "change the game until it is rebuilt (launcher, Native code)\n",
            count);
        return;
    }
    // A sorted copy, as the caller's addresses may come in any order and native_invalidate
    // searches them by halves.
    std::vector<u32> sorted(addresses, addresses + count);
    std::sort(sorted.begin(), sorted.end());
    // The spans are remembered here, so missing code is still reported everywhere outside the
    // functions that the extras touch.
    NativeInvalidated r = native_invalidate(sorted, true);
    native_printf("native: %u of the extras' instructions: %zu functions (%zu entry points) run on the interpreter\n",
                  count, size_t(r.functions), size_t(r.entry_points));
}

void native_reset_for_test() {
    clear_tables();
    native_spans = nullptr;
    native_span_count = 0;
    native_extra_spans.clear();
    native_code_modded = false;
    {
        std::lock_guard<std::mutex> lock(native_entries_mutex);
        native_entries_path.clear();
        native_known_entries.clear();
        native_logged_entries.clear();
    }
    // Only the read flag is cleared; switch_value then fetches the variable again at its next use
    // and replaces the old value.
    for (Switch* s : {&g_entries_out, &g_code_mod_trace, &g_call_trace}) s->read.store(false);
    native_run_reset_for_test();
}
