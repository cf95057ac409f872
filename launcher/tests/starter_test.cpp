// tdw-direct beside a fake tdw (a shell script that writes what it was given
// and ends with the code it is told), in a folder whose name holds a space.
#include <cstdlib>

#include "support.h"

namespace {

class Starter : public ::testing::Test {
protected:
    void SetUp() override {
        dir = test_folder("Starter");
        folder = dir / "the program folder";
        fs::create_directories(folder);
        fs::copy_file(TDW_DIRECT_PATH, folder / "tdw-direct");
        write_file(folder / "tdw",
                   "#!/bin/sh\n"
                   "for a in \"$@\"; do echo \"arg $a\"; done > \"$(dirname \"$0\")/seen.txt\"\n"
                   "echo \"folder $(pwd)\" >> \"$(dirname \"$0\")/seen.txt\"\n"
                   "exit $(cat \"$(dirname \"$0\")/code.txt\")\n");
        fs::permissions(folder / "tdw", fs::perms(0755));
    }
    void TearDown() override { fs::remove_all(dir); }

    // Runs the starter (by its name in the folder) from "/" with two
    // arguments of its own: its exit code; standard error in err.
    int Run(const std::string& name, const std::string& env = "") {
        const fs::path out = dir / "out.txt";
        const std::string cmd = "cd / && env " + env + " " + sh_quote((folder / name).string()) + " a b 2>" +
                                sh_quote((dir / "err.txt").string()) + "; echo $? >" + sh_quote(out.string());
        std::system(cmd.c_str());
        err = read_file(dir / "err.txt");
        return std::atoi(read_file(out).c_str());
    }
    void Code(int code) { write_file(folder / "code.txt", std::to_string(code) + "\n"); }

    fs::path dir, folder;
    std::string err;
};

}  // namespace

TEST_F(Starter, StartsTdwFromItsOwnFolderWithDirectAloneAndGivesItsCodeBack) {
    Code(76);
    EXPECT_EQ(Run("tdw-direct"), 76) << err;
    EXPECT_EQ(read_file(folder / "seen.txt"), "arg --direct\nfolder " + folder.string() + "\n");
    for (int code : {0, 2, 3, 75}) {
        SCOPED_TRACE(code);
        Code(code);
        fs::remove(folder / "seen.txt");
        EXPECT_EQ(Run("tdw-direct"), code) << err;
        EXPECT_EQ(read_file(folder / "seen.txt"), "arg --direct\nfolder " + folder.string() + "\n");
    }
}

TEST_F(Starter, UnderAnotherNameItDoesTheSame) {
    fs::rename(folder / "tdw-direct", folder / "Play Veyra");
    Code(75);
    EXPECT_EQ(Run("Play Veyra"), 75) << err;
    EXPECT_EQ(read_file(folder / "seen.txt"), "arg --direct\nfolder " + folder.string() + "\n");
}

TEST_F(Starter, WithoutTdwItSaysSoAndEndsWithOne) {
    fs::remove(folder / "tdw");
    EXPECT_EQ(Run("tdw-direct", "VXN_NO_MESSAGE_BOX=1"), 1);
    EXPECT_EQ(err, "tdw could not be started:\n" + (folder / "tdw").string() +
                       "\n\nThis program starts the game with tdw from its own folder.\n");
}

TEST_F(Starter, WithoutADisplayTheTextGoesToStandardError) {
    fs::remove(folder / "tdw");
    EXPECT_EQ(Run("tdw-direct", "-u DISPLAY -u WAYLAND_DISPLAY"), 1);
    EXPECT_TRUE(contains(err, "tdw could not be started:\n" + (folder / "tdw").string())) << err;
}
