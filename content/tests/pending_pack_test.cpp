// The hand-over of a texture pack the launcher downloaded: each state on the
// disk and the line it leaves.
#include <gtest/gtest.h>

#include "mods_fixture.h"

namespace {

struct Pending {
    ModsFolder& f;
    fs::path waiting() const { return f.user / "embr/download/pending-pack"; }
    fs::path previous() const { return f.user / "embr/download/previous-pack"; }
    fs::path textures() const { return f.user / "mods/textures"; }
    // A complete pack waiting, with its target file written last.
    void wait_with(const std::string& target_text) const {
        f.file("user/embr/download/pending-pack/new.png", "new");
        f.file("user/embr/download/pending-pack/pack.json", "{}");
        f.file("user/embr/download/pending-pack/.target", target_text);
    }
};

std::string install() {
    testing::internal::CaptureStderr();
    mods_install_pending_pack();
    return testing::internal::GetCapturedStderr();
}

}  // namespace

TEST(PendingPack, NothingPendingDoesNothing) {
    ModsFolder f("pending-none");
    Pending p{f};
    EXPECT_EQ(install(), "");
    f.file("user/embr/download/pending-pack/a.png");  // no target file: not complete
    EXPECT_EQ(install(), "");
    EXPECT_TRUE(fs::exists(p.waiting() / "a.png"));
}

TEST(PendingPack, ANewPackIsMovedIn) {
    ModsFolder f("pending-new");
    Pending p{f};
    p.wait_with("HD Pack\r\n");
    EXPECT_EQ(install(), "[textures] the pack downloaded last time is in place: mods/textures/HD Pack/\n");
    EXPECT_EQ(f.read(p.textures() / "HD Pack/new.png"), "new");
    EXPECT_FALSE(fs::exists(p.textures() / "HD Pack/.target"));
    EXPECT_FALSE(fs::exists(p.waiting()));
    EXPECT_FALSE(fs::exists(p.previous()));
    EXPECT_EQ(install(), "");  // done: nothing more
}

TEST(PendingPack, TheOldPackIsReplacedWhole) {
    ModsFolder f("pending-replace");
    Pending p{f};
    f.file("user/mods/textures/HD/old.png", "old");
    f.file("user/embr/download/previous-pack/stale.png");  // left from before: removed first
    p.wait_with("HD\n");
    EXPECT_EQ(install(), "[textures] the pack downloaded last time is in place: mods/textures/HD/\n");
    EXPECT_TRUE(fs::exists(p.textures() / "HD/new.png"));
    EXPECT_FALSE(fs::exists(p.textures() / "HD/old.png"));
    EXPECT_FALSE(fs::exists(p.previous()));
}

TEST(PendingPack, NamesThatWouldLeaveTheTexturesFolderAreRefused) {
    for (const char* name : {"\r\n\n", "a/b", "../up", "c:d", "back\\slash", ".", "..", ".\n"}) {
        ModsFolder f("pending-refused");
        Pending p{f};
        p.wait_with(name);
        EXPECT_EQ(install(), "") << name;
        EXPECT_TRUE(fs::exists(p.waiting() / ".target")) << name;
        EXPECT_TRUE(fs::exists(p.waiting() / "new.png")) << name;
        EXPECT_TRUE(mods_list_subfolders(p.textures()).empty()) << name;
    }
}

TEST(PendingPack, OnlyTheFirst255BytesNameTheFolder) {
    ModsFolder f("pending-long");
    Pending p{f};
    const std::string name(255, 'n');
    p.wait_with(name + "tail");
    EXPECT_EQ(install(), "[textures] the pack downloaded last time is in place: mods/textures/" + name + "/\n");
    EXPECT_TRUE(fs::exists(p.textures() / name / "new.png"));
}

TEST(PendingPack, AnOldPackThatCannotBeLookedAtWaitsForTheNextStart) {
    ModsFolder f("pending-blocked");
    Pending p{f};
    // A link that leads to itself: its status is an error other than "not found".
    fs::create_directories(p.textures());
    fs::create_symlink("HD", p.textures() / "HD");
    p.wait_with("HD");
    EXPECT_EQ(install(), "[textures] the pack downloaded last time could not take HD's place yet: " +
                             std::make_error_code(std::errc::too_many_symbolic_link_levels).message() + "\n");
    EXPECT_TRUE(fs::exists(p.waiting() / ".target"));
    // The same attempt at the next start.
    EXPECT_EQ(install(), "[textures] the pack downloaded last time could not take HD's place yet: " +
                             std::make_error_code(std::errc::too_many_symbolic_link_levels).message() + "\n");
    // Once the old one is gone it goes through.
    fs::remove(p.textures() / "HD");
    EXPECT_EQ(install(), "[textures] the pack downloaded last time is in place: mods/textures/HD/\n");
}

TEST(PendingPack, AMoveThatFailsPutsTheOldPackBackAndIsNotTriedAgain) {
    ModsFolder f("pending-failed");
    Pending p{f};
    // mods/textures leads into the waiting folder itself, so the waiting
    // folder cannot be moved there (into itself).
    p.wait_with("HD");
    f.file("user/embr/download/pending-pack/HD/old.png", "old");
    fs::create_directories(f.user / "mods");
    fs::create_directory_symlink(p.waiting(), p.textures());
    const std::string err = install();
    EXPECT_EQ(err.rfind("[textures] the pack downloaded last time could not be put in place: ", 0), 0u) << err;
    EXPECT_EQ(err.back(), '\n');
    // The old pack is back, the waiting folder stays without its target file.
    EXPECT_EQ(f.read(p.waiting() / "HD/old.png"), "old");
    EXPECT_FALSE(fs::exists(p.waiting() / ".target"));
    EXPECT_EQ(install(), "");
}
