// Local pipes (Unix stream sockets here): where a name is looked for, opens
// that find nobody, and a connection to a small Python listener through its
// data, its end and a write after it.
#include "platform/local_pipe.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/system.h"

namespace {

namespace fs = std::filesystem;

// Sets environment variables for one test and puts them back after it.
class EnvScope {
public:
    void Set(const char* name, const char* value) {
        Save(name);
        if (value)
            plat::env_set(name, value);
        else
            plat::env_unset(name);
    }
    ~EnvScope() {
        for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
            if (it->had)
                plat::env_set(it->name.c_str(), it->value.c_str());
            else
                plat::env_unset(it->name.c_str());
        }
    }

private:
    struct Saved {
        std::string name, value;
        bool had;
    };
    void Save(const char* name) {
        const char* v = plat::env_get(name);
        saved_.push_back({name, v ? v : "", v != nullptr});
    }
    std::vector<Saved> saved_;
};

TEST(LocalPipe, NamesAreLookedForInTheRuntimeFoldersInOrderEachOnce) {
    EnvScope env;
    env.Set("XDG_RUNTIME_DIR", "/run/user/7/");
    env.Set("TMPDIR", "/run/user/7");
    env.Set("TMP", nullptr);
    env.Set("TEMP", "");
    EXPECT_EQ(plat::local_pipe_paths("discord-ipc-3"),
              (std::vector<std::string>{"/run/user/7/discord-ipc-3", "/tmp/discord-ipc-3"}));
    env.Set("XDG_RUNTIME_DIR", nullptr);
    env.Set("TMP", "/var/tmp");
    env.Set("TEMP", "/tmp/");
    EXPECT_EQ(plat::local_pipe_paths("p"), (std::vector<std::string>{"/run/user/7/p", "/var/tmp/p", "/tmp/p"}));
    // An absolute path is that path alone.
    EXPECT_EQ(plat::local_pipe_paths("/somewhere/else"), (std::vector<std::string>{"/somewhere/else"}));
}

TEST(LocalPipe, OpensThatFindNobodyGiveTheInvalidPipe) {
    const fs::path dir = fs::temp_directory_path() / ("tdw-lp-" + std::to_string(plat::process_id()));
    fs::create_directories(dir);
    std::ofstream(dir / "plain").put('x');
    EXPECT_EQ(plat::local_pipe_open((dir / "missing").string()), plat::local_pipe_invalid);
    EXPECT_EQ(plat::local_pipe_open((dir / "plain").string()), plat::local_pipe_invalid);
    EXPECT_EQ(plat::local_pipe_open(dir.string()), plat::local_pipe_invalid);
    EXPECT_EQ(plat::local_pipe_open("/" + std::string(200, 'p')), plat::local_pipe_invalid);
    EXPECT_EQ(plat::local_pipe_open(""), plat::local_pipe_invalid);
    fs::remove_all(dir);
}

const char* const listener = R"(
import os, socket, sys
path = sys.argv[1]
s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
s.bind(path)
s.listen(1)
print("ready", flush=True)
c, _ = s.accept()
c.sendall(b"hello")
got = b""
while len(got) < 5:
    got += c.recv(5 - len(got))
c.sendall(got.upper())
c.close()
s.close()
os.unlink(path)
print("done", flush=True)
)";

// Waits until something is there or the pipe has ended.
i64 wait_for_bytes(plat::LocalPipe p) {
    for (int i = 0; i < 5000; i++) {
        i64 n = plat::local_pipe_waiting(p);
        if (n != 0) return n;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return 0;
}

TEST(LocalPipe, DataBothWaysThenTheEndIsToldAndAWriteAfterItFailsQuietly) {
    const fs::path dir = fs::temp_directory_path() / ("tdw-lp2-" + std::to_string(plat::process_id()));
    fs::create_directories(dir);
    const std::string script = (dir / "listener.py").string();
    std::ofstream(script) << listener;
    const std::string path = (dir / "sock").string();
    std::FILE* peer = popen(("python3 '" + script + "' '" + path + "'").c_str(), "r");
    ASSERT_NE(peer, nullptr);
    char line[64] = {};
    ASSERT_NE(std::fgets(line, sizeof line, peer), nullptr);
    EXPECT_STREQ(line, "ready\n");

    plat::LocalPipe p = plat::local_pipe_open(path);
    ASSERT_NE(p, plat::local_pipe_invalid);
    EXPECT_EQ(wait_for_bytes(p), 5);
    char buffer[16] = {};
    EXPECT_EQ(plat::local_pipe_read(p, buffer, 3), 3);
    EXPECT_EQ(std::string(buffer, 3), "hel");
    EXPECT_EQ(plat::local_pipe_waiting(p), 2);
    EXPECT_EQ(plat::local_pipe_read(p, buffer, sizeof buffer), 2);
    // Nothing there: no wait, no failure.
    EXPECT_EQ(plat::local_pipe_read(p, buffer, sizeof buffer), 0);
    EXPECT_EQ(plat::local_pipe_waiting(p), 0);

    EXPECT_EQ(plat::local_pipe_write(p, "abcde", 5), 5);
    ASSERT_NE(std::fgets(line, sizeof line, peer), nullptr);
    EXPECT_STREQ(line, "done\n");
    // What came before the end is still read, then the end is told.
    EXPECT_EQ(wait_for_bytes(p), 5);
    EXPECT_EQ(plat::local_pipe_read(p, buffer, sizeof buffer), 5);
    EXPECT_EQ(std::string(buffer, 5), "ABCDE");
    EXPECT_EQ(wait_for_bytes(p), -1);
    // The peer has gone: the write fails and the process lives on.
    EXPECT_EQ(plat::local_pipe_write(p, "more", 4), -1);
    EXPECT_EQ(plat::local_pipe_write_now(p, "more", 4), -1);
    plat::local_pipe_close(p);
    EXPECT_EQ(pclose(peer), 0);
    fs::remove_all(dir);
}

// A listener that reads nothing until the file named second is there, then
// everything to the end, and says how many bytes came.
const char* const deaf_listener = R"(
import os, socket, sys, time
path, go = sys.argv[1], sys.argv[2]
s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
s.bind(path)
s.listen(1)
print("ready", flush=True)
c, _ = s.accept()
while not os.path.exists(go):
    time.sleep(0.01)
n = 0
while True:
    d = c.recv(65536)
    if not d:
        break
    n += len(d)
s.close()
os.unlink(path)
print(n, flush=True)
)";

TEST(LocalPipe, AWriteNowNeverWaitsForAPeerThatReadsNothing) {
    const fs::path dir = fs::temp_directory_path() / ("tdw-lp3-" + std::to_string(plat::process_id()));
    fs::create_directories(dir);
    const std::string script = (dir / "deaf.py").string();
    std::ofstream(script) << deaf_listener;
    const std::string path = (dir / "sock").string(), go = (dir / "go").string();
    std::FILE* peer = popen(("python3 '" + script + "' '" + path + "' '" + go + "'").c_str(), "r");
    ASSERT_NE(peer, nullptr);
    char line[64] = {};
    ASSERT_NE(std::fgets(line, sizeof line, peer), nullptr);
    EXPECT_STREQ(line, "ready\n");
    plat::LocalPipe p = plat::local_pipe_open(path);
    ASSERT_NE(p, plat::local_pipe_invalid);
    // Until the pipe is full, then 0 at once, again and again.
    const std::string piece(4096, 'x');
    u64 written = 0;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 100000; i++) {
        const i64 put = plat::local_pipe_write_now(p, piece.data(), piece.size());
        ASSERT_GE(put, 0);
        if (put == 0) break;
        written += u64(put);
    }
    EXPECT_GT(written, 0u);
    for (int i = 0; i < 10; i++) EXPECT_EQ(plat::local_pipe_write_now(p, piece.data(), piece.size()), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1000));
    // Every byte it said it wrote arrives.
    std::ofstream(go).close();
    plat::local_pipe_close(p);
    ASSERT_NE(std::fgets(line, sizeof line, peer), nullptr);
    EXPECT_EQ(std::strtoull(line, nullptr, 10), written);
    EXPECT_EQ(pclose(peer), 0);
    fs::remove_all(dir);
}

// A shared folder such as /tmp may hold another user's socket under the
// name: it is not taken. Needs root (the tests' own case on CI) to start a
// listener as another user.
TEST(LocalPipe, AListenerOfAnotherUserIsNotTaken) {
    if (std::system("test \"$(id -u)\" = 0 && command -v setpriv >/dev/null && test -x /usr/bin/python3") != 0)
        GTEST_SKIP() << "needs root, setpriv and /usr/bin/python3 to listen as another user";
    const fs::path dir = fs::temp_directory_path() / ("tdw-lp3-" + std::to_string(plat::process_id()));
    fs::create_directories(dir);
    fs::permissions(dir, fs::perms::all);
    const std::string path = (dir / "sock").string();
    // Takes one connection and ends.
    std::FILE* peer = popen(("setpriv --reuid=65534 --regid=65534 --clear-groups /usr/bin/python3 -c 'import "
                             "socket,sys; s=socket.socket(socket.AF_UNIX); s.bind(sys.argv[1]); s.listen(1); "
                             "print(\"ready\", flush=True); s.accept()' '" +
                             path + "'")
                                .c_str(),
                            "r");
    ASSERT_NE(peer, nullptr);
    char line[64] = {};
    ASSERT_NE(std::fgets(line, sizeof line, peer), nullptr);
    EXPECT_STREQ(line, "ready\n");
    EXPECT_EQ(plat::local_pipe_open(path), plat::local_pipe_invalid);
    EXPECT_EQ(pclose(peer), 0);
    fs::remove_all(dir);
}

}  // namespace
