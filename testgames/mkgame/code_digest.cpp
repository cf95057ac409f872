// tdw-code-digest: writes a C header naming a test game's code as the
// native-code loader checks it (the SHA-256 of the text segment's bytes, the
// code's address and size), so that a fixture module can be built for
// exactly that game.
#include <cstdio>
#include <string>

#include "guest/gamefile/sha256.h"
#include "testgames/mkgame/mkgame.h"

namespace {

int fail(const std::string& why) {
    std::fprintf(stderr, "code-digest: %s\n", why.c_str());
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5 || std::string(argv[1]) != "--elf" || std::string(argv[3]) != "-o")
        return fail("usage: tdw-code-digest --elf FILE -o HEADER");
    Bytes elf;
    MkgameImage image;
    std::string error;
    if (!mkgame_read_file(argv[2], &elf)) return fail(std::string("cannot read ") + argv[2]);
    if (!mkgame_image_from_elf(elf, &image, &error)) return fail(std::string(argv[2]) + ": " + error);
    u8 digest[sha256_digest_bytes];
    size_t hashed = image.code.size() < image.text_size ? image.code.size() : image.text_size;
    sha256(image.code.data(), hashed, digest);

    std::string text = "// Written by tdw-code-digest from " + std::string(argv[2]) + ".\n#pragma once\n\n";
    text += "#define TDW_GAME_CODE_SHA256 {";
    char word[16];
    for (size_t i = 0; i < sizeof digest; i++) {
        std::snprintf(word, sizeof word, "%s0x%02x", i ? ", " : "", digest[i]);
        text += word;
    }
    std::snprintf(word, sizeof word, "0x%08x", image.text_address);
    text += std::string("}\n#define TDW_GAME_CODE_BASE ") + word + "u\n";
    std::snprintf(word, sizeof word, "0x%08zx", image.code.size());
    text += std::string("#define TDW_GAME_CODE_SIZE ") + word + "u\n";
    if (!mkgame_write_file(argv[4], Bytes(text.begin(), text.end())))
        return fail(std::string("cannot write ") + argv[4]);
    return 0;
}
