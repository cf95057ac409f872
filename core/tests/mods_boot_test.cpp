// The boot test game started with two game mods that patch its code: mod A
// (first in the list) with an IPS patch, mod B with a BPS patch made for the
// game's own code. B's applies first, then A's, before the code is copied
// into guest memory; the game then prints the texts the patches wrote.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "boot_run.h"
#include "probe.h"
#include "testgames/mkgame/mkgame.h"
#include "testgames/testgames.h"

namespace {

// Where a text the game prints sits in its code image: the one place it
// stands as a string of its own (a zero byte before and after it).
size_t string_at(const Bytes& code, const std::string& text) {
    Bytes needle = {0};
    needle.insert(needle.end(), text.begin(), text.end());
    needle.push_back(0);
    auto it = std::search(code.begin(), code.end(), needle.begin(), needle.end());
    if (it == code.end()) return 0;
    EXPECT_EQ(std::search(it + 1, code.end(), needle.begin(), needle.end()), code.end()) << text << " twice";
    return size_t(it - code.begin()) + 1;
}

Bytes ips_patch(size_t offset, const std::string& with) {
    Bytes p = {
        'P', 'A', 'T', 'C', 'H', u8(offset >> 16), u8(offset >> 8), u8(offset), u8(with.size() >> 8), u8(with.size())};
    p.insert(p.end(), with.begin(), with.end());
    p.insert(p.end(), {'E', 'O', 'F'});
    return p;
}

void put_number(Bytes& b, u64 v) {
    for (;;) {
        u8 x = u8(v & 0x7F);
        v >>= 7;
        if (v == 0) {
            b.push_back(u8(0x80 | x));
            return;
        }
        b.push_back(x);
        v--;
    }
}

void put_le32(Bytes& b, uLong v) {
    for (int i = 0; i < 4; i++) b.push_back(u8(v >> (8 * i)));
}

// A BPS patch of the code: a source read up to offset, the new bytes, a
// source read of the rest; its CRC-32s from zlib.
Bytes bps_patch(const Bytes& code, size_t offset, const std::string& with) {
    Bytes target = code;
    std::copy(with.begin(), with.end(), target.begin() + long(offset));
    Bytes p = {'B', 'P', 'S', '1'};
    put_number(p, code.size());
    put_number(p, target.size());
    put_number(p, 0);
    put_number(p, (u64(offset - 1) << 2) | 0);
    put_number(p, (u64(with.size() - 1) << 2) | 1);
    p.insert(p.end(), with.begin(), with.end());
    put_number(p, (u64(code.size() - offset - with.size() - 1) << 2) | 0);
    put_le32(p, crc32(0L, code.data(), uInt(code.size())));
    put_le32(p, crc32(0L, target.data(), uInt(target.size())));
    put_le32(p, crc32(0L, p.data(), uInt(p.size())));
    return p;
}

void write(const std::filesystem::path& file, const Bytes& data) {
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(data.data()), long(data.size()));
}

}  // namespace

TEST(ModsBoot, TheGameRunsTheCodeItsModsPatched) {
    if (!TDW_TESTGAMES_BUILT) GTEST_SKIP() << "the ARM cross compiler was not found: no test games";
    Bytes elf;
    ASSERT_TRUE(mkgame_read_file(std::string(TDW_TESTGAMES_DIR) + "/boot.elf", &elf));
    MkgameImage image;
    std::string error;
    ASSERT_TRUE(mkgame_image_from_elf(elf, &image, &error)) << error;
    const size_t services = string_at(image.code, "services");
    const size_t done = string_at(image.code, "done");
    ASSERT_NE(services, 0u);
    ASSERT_NE(done, 0u);

    const std::filesystem::path stage = probe_folder("mods-boot-stage");
    write(stage / "A/code.ips", ips_patch(done, "DONE"));
    write(stage / "B/code.bps", bps_patch(image.code, services, "SERVICES"));
    BootSetup setup;
    setup.before = "mkdir -p user/mods/game && cp -R " + sh_quote((stage / "A").string()) + " " +
                   sh_quote((stage / "B").string()) + " user/mods/game/";
    BootRun r = boot_run("mods", setup);
    EXPECT_EQ(r.rc, 0) << boot_log_text(r);

    const std::string game = (r.dir / "user/mods/game/").string();
    EXPECT_TRUE(boot_lines_in_order(r, {
                                           "embr: game mod ",  // A
                                           "embr: game mod ",  // B
                                           "embr: code patched by " + game + "B/code.bps",
                                           "embr: code patched by " + game + "A/code.ips",
                                           "native: .code ",
                                           " (changed by a game mod), from boot.cci",
                                           "game: boot: SERVICES",
                                           "game: boot: DONE",
                                       }));
    EXPECT_EQ(boot_find(r, "game: boot: services"), r.log.size());
    EXPECT_EQ(boot_find(r, "game: boot: done"), r.log.size());
    // The rest of the game is as it was: its save is written.
    EXPECT_NE(boot_save(r, "boot.txt").find("boot 1\n"), std::string::npos);
}

TEST(ModsBoot, APatchThatDoesNotFitEndsTheStart) {
    if (!TDW_TESTGAMES_BUILT) GTEST_SKIP() << "the ARM cross compiler was not found: no test games";
    BootSetup setup;
    // An IPS record far past the code and its room.
    setup.before =
        "mkdir -p user/mods/game/A && printf 'PATCH\\177\\377\\377\\000\\001xEOF' > user/mods/game/A/code.ips";
    BootRun r = boot_run("mods-refused", setup);
    EXPECT_EQ(r.rc, 1) << boot_log_text(r);
    const std::string game = (r.dir / "user/mods/game/").string();
    EXPECT_TRUE(boot_lines_in_order(r, {"embr: " + game + "A/code.ips does not fit the game's code",
                                        "native: a game mod's code patch does not fit this game"}));
    EXPECT_EQ(boot_find(r, "game: boot: services"), r.log.size());
}
