// Loading a library from the system's folders only.
#include "platform/dynlib.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "platform/system.h"

namespace {

TEST(DynlibSystem, FindsASystemLibraryByItsFileName) {
    std::string why;
    plat::DynLib* lib = plat::dynlib_open_system("libm.so.6", &why);
    ASSERT_NE(lib, nullptr) << why;
    EXPECT_NE(plat::dynlib_symbol(lib, "cos"), nullptr);
    plat::dynlib_close(lib);
}

TEST(DynlibSystem, NeverLooksInTheWorkingFolderOrAtAPath) {
    // mkdtemp writes the unique name over the six X's, so this must be a writable array.
    char folder[] = "/tmp/dynlib-test-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    char old[4096];
    ASSERT_NE(getcwd(old, sizeof old), nullptr);
    // From here a search of the working folder would find the copy made below, so the null result
    // shows that it was not searched.
    ASSERT_EQ(chdir(folder), 0);
    // A copy of a real library under a name no system folder has.
    const std::string copy = std::string(folder) + "/libtdw-only-here.so.1";
    {
        // The bytes are those of the running test program.
        std::ifstream in("/proc/self/exe", std::ios::binary);
        std::ofstream(copy, std::ios::binary) << in.rdbuf();
    }
    plat::env_set("LD_LIBRARY_PATH", folder);
    std::string why;
    EXPECT_EQ(plat::dynlib_open_system("libtdw-only-here.so.1", &why), nullptr);
    EXPECT_EQ(why, "not in the system's library folders");
    // The same file named with a slash is refused for its form, hence the different reason from
    // the bare name above.
    EXPECT_EQ(plat::dynlib_open_system("./libtdw-only-here.so.1", &why), nullptr);
    EXPECT_EQ(why, "not a plain file name");
    EXPECT_EQ(plat::dynlib_open_system(copy, &why), nullptr);
    plat::env_unset("LD_LIBRARY_PATH");
    // rmdir takes only an empty folder, so the copy goes first.
    std::remove(copy.c_str());
    ASSERT_EQ(chdir(old), 0);
    rmdir(folder);
}

}  // namespace
