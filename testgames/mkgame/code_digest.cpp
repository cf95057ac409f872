// tdw-code-digest: writes a C header naming a test game's code as the
// native-code loader checks it (the SHA-256 of the text segment's bytes, the
// code's address and size), so that a fixture module can be built for
// exactly that game; and, with --entry, the functions the module is to have
// (a symbol of the game, its address and size from the ELF's symbol table,
// or a hexadecimal address, 4 bytes).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "guest/gamefile/sha256.h"
#include "testgames/mkgame/bytes.h"
#include "testgames/mkgame/mkgame.h"

namespace {

// Turns an ELF into a game image and writes a header of macros with the code's hash, base, size
// and any requested entry points. The arguments are parsed first, then each entry is resolved and
// checked against the image, and the header is written last, so a failed check leaves no new
// output. Symbols are looked up in the raw ELF bytes, while the range they must fall in comes from
// the image.
constexpr u32 sht_symtab = 2;
constexpr u32 section_header_bytes = 40, symbol_bytes = 16;

// Returns 1 so that main can report an error and exit in one statement.
int fail(const std::string& why) {
    std::fprintf(stderr, "code-digest: %s\n", why.c_str());
    return 1;
}

struct Entry {
    u32 address, bytes;
};

// The symbol's value (without the Thumb bit) and size: false when the ELF
// has no symbol of that name.
bool find_symbol(const Bytes& elf, const std::string& name, Entry* out) {
    const u32 table = mkgame_get32(elf, 0x20), count = mkgame_get16(elf, 0x30);
    // The sum is taken in 64 bits because a table at 0xFFFFFFF0 plus one 40-byte header would wrap
    // to 0x18 in 32 bits and pass.
    if (mkgame_get16(elf, 0x2E) != section_header_bytes || u64(table) + u64(count) * section_header_bytes > elf.size())
        return false;
    for (u32 i = 0; i < count; i++) {
        const size_t at = table + size_t(i) * section_header_bytes;
        if (mkgame_get32(elf, at + 4) != sht_symtab) continue;
        const u32 offset = mkgame_get32(elf, at + 0x10), size = mkgame_get32(elf, at + 0x14);
        const u32 link = mkgame_get32(elf, at + 0x18);
        // A symbol table's link field is the section index of its string table, so it must be
        // below the section count before it is used to find a header.
        if (link >= count || u64(offset) + size > elf.size()) return false;
        const size_t strings_at = table + size_t(link) * section_header_bytes;
        const u32 strings = mkgame_get32(elf, strings_at + 0x10), strings_size = mkgame_get32(elf, strings_at + 0x14);
        if (u64(strings) + strings_size > elf.size()) return false;
        for (u32 s = 0; s + symbol_bytes <= size; s += symbol_bytes) {
            const u32 name_at = mkgame_get32(elf, offset + s);
            if (name_at >= strings_size) continue;
            const char* text = reinterpret_cast<const char*>(elf.data()) + strings + name_at;
            // The name's length is capped at the end of the string table, so an unterminated last
            // name is not read past it. The whole name has to match, not just a prefix.
            if (name.compare(0, std::string::npos, text, strnlen(text, strings_size - name_at)) != 0) continue;
            out->address = mkgame_get32(elf, offset + s + 4) & ~1u;
            const u32 bytes = mkgame_get32(elf, offset + s + 8);
            // A symbol without a size, as a bare assembly label has, counts as one 4-byte ARM
            // instruction.
            out->bytes = bytes ? bytes : 4;
            return true;
        }
    }
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    const char* usage = "usage: tdw-code-digest --elf FILE [--entry SYMBOL|0xADDRESS]... -o HEADER";
    std::string elf_path, out_path;
    std::vector<std::string> entry_names;
    for (int i = 1; i < argc; i++) {
        const std::string a = argv[i];
        // Every option takes a value, so this one check lets the branches below read the next
        // argument.
        if (i + 1 >= argc) return fail(usage);
        if (a == "--elf")
            elf_path = argv[++i];
        else if (a == "-o")
            out_path = argv[++i];
        else if (a == "--entry")
            entry_names.push_back(argv[++i]);
        else
            return fail(usage);
    }
    if (elf_path.empty() || out_path.empty()) return fail(usage);
    Bytes elf;
    MkgameImage image;
    std::string error;
    if (!mkgame_read_file(elf_path, &elf)) return fail("cannot read " + elf_path);
    if (!mkgame_image_from_elf(elf, &image, &error)) return fail(elf_path + ": " + error);
    std::vector<Entry> entries;
    for (const std::string& name : entry_names) {
        Entry e{};
        if (name.rfind("0x", 0) == 0) {
            char* end = nullptr;
            const unsigned long v = std::strtoul(name.c_str() + 2, &end, 16);
            // Rejects trailing characters, and values over 32 bits where unsigned long is wider.
            if (*end || v > 0xFFFFFFFFul) return fail("no address: " + name);
            e = Entry{u32(v), 4};
        } else if (!find_symbol(elf, name, &e)) {
            return fail(elf_path + " has no symbol " + name);
        }
        // The lower bound is tested first so that the unsigned subtraction cannot wrap. With code
        // of 0x2000 bytes at 0x100000, 0x101FFC is accepted and 0x102000 is refused.
        if (e.address % 4 || e.address < image.text_address || e.address - image.text_address >= image.code.size())
            return fail(name + " is no ARM function in the game's code");
        entries.push_back(e);
    }
    u8 digest[sha256_digest_bytes];
    // The hash covers the text segment only, cut to the bytes the image holds, whereas the size
    // macro written below is that of the whole code.
    size_t hashed = image.code.size() < image.text_size ? image.code.size() : image.text_size;
    sha256(image.code.data(), hashed, digest);

    std::string text = "// Written by tdw-code-digest from " + elf_path + ".\n#pragma once\n\n";
    text += "#define TDW_GAME_CODE_SHA256 {";
    char word[64];
    for (size_t i = 0; i < sizeof digest; i++) {
        std::snprintf(word, sizeof word, "%s0x%02x", i ? ", " : "", digest[i]);
        text += word;
    }
    std::snprintf(word, sizeof word, "0x%08x", image.text_address);
    text += std::string("}\n#define TDW_GAME_CODE_BASE ") + word + "u\n";
    std::snprintf(word, sizeof word, "0x%08zx", image.code.size());
    text += std::string("#define TDW_GAME_CODE_SIZE ") + word + "u\n";
    if (!entries.empty()) {
        text += "// The module's functions: {address, bytes}.\n";
        text += "#define TDW_GAME_ENTRY_COUNT " + std::to_string(entries.size()) + "\n#define TDW_GAME_ENTRIES {";
        for (size_t i = 0; i < entries.size(); i++) {
            std::snprintf(word, sizeof word, "%s{0x%08xu, 0x%xu}", i ? ", " : "", entries[i].address, entries[i].bytes);
            text += word;
        }
        text += "}\n";
    }
    if (!mkgame_write_file(out_path, Bytes(text.begin(), text.end()))) return fail("cannot write " + out_path);
    return 0;
}
