// tdw-mkgame: writes a test game file from an ARM ELF (or raw code) and an
// optional folder of RomFS files.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "testgames/mkgame/mkgame.h"

namespace {

const char usage[] =
    "usage: tdw-mkgame (--elf FILE | --code FILE [--code-address A] [--text-size N] [--ro-size N]\n"
    "                  [--data-size N] [--bss-size N]) -o OUT\n"
    "                  [--title usa|europe|japan|HEX] [--product-code TEXT] [--remaster N]\n"
    "                  [--stack-size N] [--priority N] [--compress-code] [--cxi]\n"
    "                  [--crypto-flag] [--encrypted] [--romfs DIR | --no-romfs]\n"
    "                  [--z3ds [--frame-size N] [--metadata-size N] [--frame-checksums]]\n";

// Base 0 lets the prefix choose the notation: "0x10" gives 16, "010" gives 8 and "10" gives 10.
// *out is left alone when the text is rejected.
bool number(const char* text, u64* out) {
    char* end = nullptr;
    unsigned long long v = std::strtoull(text, &end, 0);
    // Text without digits leaves end at its start, where *end is nonzero unless the text is empty;
    // the first test catches that empty case. The second also rejects trailing characters, as in
    // "12k".
    if (!*text || *end) return false;
    *out = v;
    return true;
}

// Returns the exit status, so main can report and leave in one statement.
int fail(const std::string& why) {
    std::fprintf(stderr, "mkgame: %s\n", why.c_str());
    return 1;
}

}  // namespace

// Parses all options first, then reads the input, makes the image, gathers RomFS files, builds the
// game and optionally packs it. The output file is written last, so a failure in an earlier step
// leaves an existing one untouched.
int main(int argc, char** argv) {
    std::string elf_path, code_path, out_path, romfs_dir;
    u64 code_address = 0x100000, text_size = 0, ro_size = 0, data_size = 0, bss_size = 0;
    MkgameOptions options;
    MkgameZ3dsOptions z3ds;
    bool compressed_form = false;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        // Only a peek at the next argument. The two lambdas advance i when they accept it, so an
        // option without a value leaves the next argument to be parsed as an option itself.
        const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
        auto take_number = [&](u64* out) {
            if (!value || !number(value, out)) return false;
            i++;
            return true;
        };
        auto take_text = [&](std::string* out) {
            if (!value) return false;
            *out = value;
            i++;
            return true;
        };
        // Holds values meant for fields narrower than 64 bits until their range is checked.
        u64 n = 0;
        bool ok = true;
        if (a == "--elf")
            ok = take_text(&elf_path);
        else if (a == "--code")
            ok = take_text(&code_path);
        else if (a == "-o")
            ok = take_text(&out_path);
        else if (a == "--code-address")
            ok = take_number(&code_address);
        else if (a == "--text-size")
            ok = take_number(&text_size);
        else if (a == "--ro-size")
            ok = take_number(&ro_size);
        else if (a == "--data-size")
            ok = take_number(&data_size);
        else if (a == "--bss-size")
            ok = take_number(&bss_size);
        else if (a == "--romfs")
            ok = take_text(&romfs_dir);
        else if (a == "--no-romfs")
            options.romfs = false;
        else if (a == "--product-code")
            ok = take_text(&options.product_code);
        else if (a == "--compress-code")
            options.compress_code = true;
        else if (a == "--cxi")
            options.ncsd = false;
        else if (a == "--crypto-flag")
            options.crypto_flag = true;
        else if (a == "--encrypted")
            options.encrypted = true;
        else if (a == "--z3ds")
            compressed_form = true;
        else if (a == "--frame-checksums")
            z3ds.checksums = true;
        else if (a == "--frame-size")
            ok = take_number(&z3ds.frame_size) && z3ds.frame_size > 0;
        else if (a == "--metadata-size") {
            // The range is tested before the cast below. A rejected value is still assigned, but
            // the check of ok after the chain ends the run before it is used.
            ok = take_number(&n) && n <= 0xFFFF;
            z3ds.metadata_bytes = u32(n);
        } else if (a == "--remaster") {
            ok = take_number(&n) && n <= 0xFFFF;
            options.remaster_version = u16(n);
        } else if (a == "--stack-size") {
            ok = take_number(&n) && n <= 0xFFFFFFFF;
            options.stack_size = u32(n);
        } else if (a == "--priority") {
            ok = take_number(&n) && n <= 0xFF;
            options.priority = u8(n);
        } else if (a == "--title") {
            // When the value is missing, t stays empty and matches no region name, and the test of
            // ok keeps it from being parsed. Other text is read as hex with the prefix added here,
            // so a value that brings its own "0x" is rejected.
            std::string t;
            ok = take_text(&t);
            if (t == "usa")
                options.title_id = mkgame_title_usa;
            else if (t == "europe")
                options.title_id = mkgame_title_europe;
            else if (t == "japan")
                options.title_id = mkgame_title_japan;
            else if (ok)
                ok = number(("0x" + t).c_str(), &options.title_id);
        } else {
            std::fputs(usage, stderr);
            return fail("unknown option " + a);
        }
        if (!ok) {
            std::fputs(usage, stderr);
            return fail("bad or missing value for " + a);
        }
    }
    // The two emptiness tests are equal both when neither input is given and when both are, so
    // this accepts exactly one.
    if (out_path.empty() || elf_path.empty() == code_path.empty()) {
        std::fputs(usage, stderr);
        return fail("give one of --elf and --code, and -o");
    }
    // The options were parsed as 64-bit numbers; without this check the casts below would silently
    // drop the high bits.
    if (code_address > 0xFFFFFFFF || text_size > 0xFFFFFFFF || ro_size > 0xFFFFFFFF || data_size > 0xFFFFFFFF ||
        bss_size > 0xFFFFFFFF) {
        return fail("an address or size does not fit 32 bits");
    }

    std::string error;
    Bytes input;
    MkgameImage image;
    const std::string& in_path = elf_path.empty() ? code_path : elf_path;
    if (!mkgame_read_file(in_path, &input)) return fail("cannot read " + in_path);
    // The address and size options reach only the raw-code path; with --elf the layout comes from
    // the file's own segments.
    bool made = elf_path.empty() ? mkgame_image_from_code(input, u32(code_address), u32(text_size), u32(ro_size),
                                                          u32(data_size), u32(bss_size), &image, &error)
                                 : mkgame_image_from_elf(input, &image, &error);
    if (!made) return fail(in_path + ": " + error);
    // The files must be in options before mkgame_build runs. The folder is read even with
    // --no-romfs, though the build then leaves its files out.
    if (!romfs_dir.empty() && !mkgame_romfs_from_folder(romfs_dir, &options.romfs_files, &error)) return fail(error);

    Bytes game;
    if (!mkgame_build(image, options, &game, &error)) return fail(error);
    // Packing takes the finished game, bare NCCH or NCSD alike, and the swap lets both forms share
    // the write below.
    if (compressed_form) {
        Bytes packed;
        if (!mkgame_z3ds(game, z3ds, &packed, &error)) return fail(error);
        game.swap(packed);
    }
    if (!mkgame_write_file(out_path, game)) return fail("cannot write " + out_path);
    return 0;
}
