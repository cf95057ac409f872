// The program cache file vxn_gl_programs.bin: the translations and the
// programs (with their binaries) of the most recently used programs, so the
// next run loads them instead of compiling. Little-endian:
//   "QZTGLP02", the identity (256 bytes, text zero-padded),
//   u32 T, T translations {u64 key, u32 length L, u32 check, L bytes of GLSL},
//   u32 P, P programs {u32 vertex kind (0, 1, 2), u64 translation key,
//     u64 fragment key, u32 no depth write, u32 specialised, 38 x u32
//     constants, u32 binary format, u32 binary length B, u32 check, B bytes}.
// Each check is FNV-1a 32 over the entry's other fields as written and its
// bytes: a record that does not match ends the read.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "gpu/pica/pica_regs.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "render_gl/state.h"

namespace {

constexpr char magic[8] = {'Q', 'Z', 'T', 'G', 'L', 'P', '0', '2'};
constexpr u32 translation_count_limit = 16384;
constexpr u32 text_limit = 0x400000;
constexpr u32 program_count_limit = 16384;
constexpr u32 binary_limit = 0x4000000;
constexpr int keep_limit = 4096;
constexpr size_t fixed_size = 188;

u32 fnv32(u32 h, const void* data, size_t n) {
    const u8* p = static_cast<const u8*>(data);
    for (size_t i = 0; i < n; i++) h = (h ^ p[i]) * 0x01000193u;
    return h;
}
constexpr u32 fnv32_basis = 0x811C9DC5u;

void put32(u8* p, u32 v) {
    for (int i = 0; i < 4; i++) p[i] = static_cast<u8>(v >> (8 * i));
}
void put64(u8* p, u64 v) {
    for (int i = 0; i < 8; i++) p[i] = static_cast<u8>(v >> (8 * i));
}
u32 get32(const u8* p) {
    return static_cast<u32>(p[0]) | static_cast<u32>(p[1]) << 8 | static_cast<u32>(p[2]) << 16 |
           static_cast<u32>(p[3]) << 24;
}
u64 get64(const u8* p) {
    return static_cast<u64>(get32(p)) | static_cast<u64>(get32(p + 4)) << 32;
}

std::string folder;  // "" the working folder

std::string path(const char* suffix) {
    return folder + pica_gl_cache_name + suffix;
}

struct Kept {
    int index;
    u64 last_use;
};

}  // namespace

void pica_gl_cache_test_folder(const char* name) {
    folder = name ? std::string(name) + "/" : std::string();
}

void pica_gl_cache_write(bool only_if_changed) {
    if (!pgl.cache_files.load()) return;
    std::lock_guard<std::mutex> lock(pica_gl_cache_mutex);
    if (only_if_changed && !pica_gl_dirty.load()) return;
    pica_gl_dirty.store(0);
    const std::string tmp = path(".tmp");
    FILE* f = std::fopen(tmp.c_str(), "wb");
    if (!f) return;
    std::vector<Kept> kept;
    const int count = pica_gl_program_count();
    const int translations = pica_gl_translation_count();
    std::vector<u8> marked(static_cast<size_t>(translations), 0);
    kept.reserve(static_cast<size_t>(count));
    for (int i = 0; i < count; i++) {
        const PicaGlProgram* p = pica_gl_program_at(i);
        const int s = p->state.load(std::memory_order_acquire);
        if (s == 1 || s == 2) kept.push_back({i, p->last_use});
    }
    std::stable_sort(kept.begin(), kept.end(), [](const Kept& a, const Kept& b) { return a.last_use > b.last_use; });
    if (kept.size() > static_cast<size_t>(keep_limit)) kept.resize(keep_limit);
    for (const Kept& k : kept) {
        const u32 kind = pica_gl_program_at(k.index)->vertex_kind;
        if (kind >= 2 && static_cast<int>(kind - 2) < translations) marked[kind - 2] = 1;
    }
    auto writable = [&](int i) {
        const PicaGlTranslation* t = pica_gl_translation_at(i);
        return marked[static_cast<size_t>(i)] && t->text && t->state.load() != -1;
    };
    std::fwrite(magic, 1, 8, f);
    std::fwrite(pgl.identity, 1, 256, f);
    u8 word[8];
    u32 written = 0;
    for (int i = 0; i < translations; i++) written += writable(i) ? 1 : 0;
    put32(word, written);
    std::fwrite(word, 1, 4, f);
    for (int i = 0; i < translations; i++) {
        if (!writable(i)) continue;
        const PicaGlTranslation* t = pica_gl_translation_at(i);
        const u32 length = static_cast<u32>(std::strlen(t->text));
        u8 head[16];
        put64(head, t->key);
        put32(head + 8, length);
        put32(head + 12, fnv32(fnv32(fnv32_basis, head, 12), t->text, length));
        std::fwrite(head, 1, 16, f);
        std::fwrite(t->text, 1, length, f);
    }
    put32(word, static_cast<u32>(kept.size()));
    std::fwrite(word, 1, 4, f);
    for (const Kept& k : kept) {
        const PicaGlProgram* p = pica_gl_program_at(k.index);
        u8 rec[fixed_size + 4];
        const u32 kind = p->vertex_kind > 2 ? 2 : p->vertex_kind;
        const u64 tkey = p->vertex_kind >= 2 ? pica_gl_translation_at(static_cast<int>(p->vertex_kind - 2))->key : 0;
        const u32 length = p->binary ? static_cast<u32>(p->binary_length) : 0;
        put32(rec, kind);
        put64(rec + 4, tkey);
        put64(rec + 12, p->fragment_key);
        put32(rec + 20, p->no_depth_write);
        put32(rec + 24, p->specialised);
        for (int i = 0; i < pica_gl_spec_count; i++) put32(rec + 28 + 4 * i, p->constants[i]);
        put32(rec + 180, length ? p->binary_format : 0);
        put32(rec + 184, length);
        put32(rec + 188, fnv32(fnv32(fnv32_basis, rec, fixed_size), p->binary, length));
        std::fwrite(rec, 1, sizeof rec, f);
        if (length) std::fwrite(p->binary, 1, length, f);
    }
    const bool failed = std::ferror(f) != 0;
    if (std::fclose(f) != 0 || failed) {
        plat::remove_file(tmp);
        return;
    }
    if (!plat::rename_replace(tmp, path(""))) plat::remove_file(tmp);
}

void pica_gl_cache_read() {
    FILE* f = std::fopen(path("").c_str(), "rb");
    if (!f) return;
    const double start = plat::monotonic_seconds() * 1000.0;
    char head[8 + 256];
    if (std::fread(head, 1, sizeof head, f) != sizeof head || std::memcmp(head, magic, 8) != 0 ||
        std::memcmp(head + 8, pgl.identity, 256) != 0) {
        std::fclose(f);
        pica_printf(
            "pica_gl: %s is from another build or graphics driver: programs are made when needed and saved "
            "again\n",
            pica_gl_cache_name);
        return;
    }
    int translations = 0, queued = 0, binaries = 0;
    bool complete = false;
    u8 word[4];
    std::vector<char> text;
    do {
        if (std::fread(word, 1, 4, f) != 4) break;
        const u32 tcount = get32(word);
        if (tcount > translation_count_limit) break;
        bool stopped = false;
        for (u32 i = 0; i < tcount && !stopped; i++) {
            u8 th[16];
            if (std::fread(th, 1, 16, f) != 16) {
                stopped = true;
                break;
            }
            const u32 length = get32(th + 8);
            if (length > text_limit) {
                stopped = true;
                break;
            }
            text.resize(length + 1);
            if (std::fread(text.data(), 1, length, f) != length ||
                fnv32(fnv32(fnv32_basis, th, 12), text.data(), length) != get32(th + 12)) {
                stopped = true;
                break;
            }
            if (pica_gl_translation_add(get64(th), text.data(), length) >= 0) translations++;
        }
        if (stopped) break;
        if (std::fread(word, 1, 4, f) != 4) break;
        const u32 pcount = get32(word);
        if (pcount > program_count_limit) break;
        int q = 0, b = 0;
        for (u32 i = 0; i < pcount && !stopped; i++) {
            u8 rec[fixed_size + 4];
            if (std::fread(rec, 1, sizeof rec, f) != sizeof rec) {
                stopped = true;
                break;
            }
            const u32 length = get32(rec + 184);
            if (length > binary_limit) {
                stopped = true;
                break;
            }
            u8* binary = length ? static_cast<u8*>(std::malloc(length)) : nullptr;
            if ((length && !binary) || (length && std::fread(binary, 1, length, f) != length) ||
                fnv32(fnv32(fnv32_basis, rec, fixed_size), binary, length) != get32(rec + 188)) {
                std::free(binary);
                stopped = true;
                break;
            }
            u32 kind = get32(rec);
            bool skip = kind > 2;
            if (kind == 2) {
                const int t = pica_gl_translation_find(get64(rec + 4));
                if (t < 0)
                    skip = true;
                else
                    kind = static_cast<u32>(t) + 2;
            }
            if (!skip && (kind == 0) == pgl.gpu_vs) skip = true;
            if (!skip) {
                const int before = pica_gl_program_count();
                const u32* constants = nullptr;
                u32 values[pica_gl_spec_count];
                if (get32(rec + 24)) {
                    for (int c = 0; c < pica_gl_spec_count; c++) values[c] = get32(rec + 28 + 4 * c);
                    constants = values;
                }
                const int index = pica_gl_program_add(kind, get64(rec + 12), get32(rec + 20) & 1, constants);
                if (index >= 0 && index == before) {
                    PicaGlProgram* p = pica_gl_program_at(index);
                    {
                        std::lock_guard<std::mutex> lock(pica_gl_cache_mutex);
                        p->binary = binary;
                        p->binary_length = static_cast<i32>(length);
                        p->binary_format = get32(rec + 180);
                    }
                    binary = nullptr;
                    pica_gl_queue(index);
                    q++;
                    if (length) b++;
                }
            }
            std::free(binary);
        }
        queued = q;
        binaries = b;
        if (stopped) break;
        complete = true;
    } while (false);
    std::fclose(f);
    pica_printf("pica_gl: %s: %d translations, %d programs (%d binaries) queued (%.0f ms)%s\n", pica_gl_cache_name,
                translations, queued, binaries, plat::monotonic_seconds() * 1000.0 - start,
                complete ? "" : ", the rest unreadable");
}
