// The save-sync client against the reference save server, on a clock the
// test moves: the start and its refusals, uploads after the quiet time, the
// start check's decisions, downloads with their backups, conflicts and the
// player's two choices, the pending server save, and the pure pieces (the
// decision rule, name patterns, size texts, the save folder's limits).
#include "cairn/client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <thread>

#include "fake_clock.h"
#include "platform/system.h"
#include "save_server_process.h"
#include "temp_folder.h"

using namespace cairn;
namespace fs = std::filesystem;

namespace {

// Binary mode keeps every byte as it is on disk. A file that is missing gives the same empty
// string as an empty file, so tests that care about the difference ask fs::exists.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Parent folders are made on the way, so callers can name files in subfolders directly. The stream
// is a temporary: it is closed, and its bytes handed to the system, before this returns. That
// matters because the client's worker may read the file right after WriteEnd().
void write_file(const fs::path& path, const std::string& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// Waits (real time) for a condition, up to 20 s.
template <class F>
bool eventually(F f) {
    // 2000 tries 10 ms apart make the 20 s. Real time has to pass because the client's worker and
    // the server run beside the test; moving the fake clock alone does not wait for them.
    for (int i = 0; i < 2000; i++) {
        if (f()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // One more try after the last sleep, so a condition that became true during it still counts.
    return f();
}

// rfind with position 0 can only match at the very start, so this is a prefix test. What it counts
// are requests that reached the server, whatever their answer: an upload the server cuts off or
// refuses is in the number too.
size_t count_posts(const std::vector<std::string>& heads) {
    size_t n = 0;
    for (const std::string& h : heads) n += h.rfind("POST ", 0) == 0;
    return n;
}

// One device: its user folder with save_server.json, its save folder, its
// client on a fake clock, and the lines it logged.
struct Device {
    // Lays out a device as a player would have it, but does not start it: a test can still change
    // config or put files in place before start(). The token and the name are pasted into the JSON
    // unescaped, so they must not hold quotes, backslashes or control characters.
    Device(const fs::path& root, const std::string& url, const std::string& token, const std::string& name)
        : user(root / "user"), save(root / "save") {
        fs::create_directories(user);
        fs::create_directories(save);
        write_file(user / "save_server.json",
                   "{\"url\": \"" + url + "\", \"token\": \"" + token + "\", \"device\": \"" + name + "\"}");
        config.game_id = "tidewell";
        config.user_dir = user.string();
        config.save_dir = save.string();
        config.port_version = "Tidewell 0.0.6";
        // The client may call this from its worker while the test reads the log, so both sides
        // take log_mutex. The lambda keeps a pointer to this Device, which therefore has to stay
        // at one address; the mutex member already makes it impossible to copy or move.
        config.log = [this](const std::string& line) {
            std::lock_guard<std::mutex> lock(log_mutex);
            log.push_back(line);
        };
        client = std::make_unique<Client>(clock);
    }

    bool start() { return client->Start(config); }
    // Stands for the end of one run and the beginning of the next: files, config and the clock's
    // time stay, only what the client held in memory goes. The old client is destroyed by the
    // assignment, before the lock is taken; holding the mutex there would deadlock if the client
    // logged while it ended. Clearing last also drops such lines, so logged() then speaks only of
    // the new run.
    void restart() {
        client = std::make_unique<Client>(clock);
        std::lock_guard<std::mutex> lock(log_mutex);
        log.clear();
    }
    // The game writes a save file.
    void write(const std::string& name, const std::string& bytes) {
        // The guard calls tell the client that the file is in motion between them. A test that
        // leaves out WriteEnd() plays a write that is still running.
        client->WriteBegin();
        write_file(save / name, bytes);
        client->WriteEnd();
    }
    State state() { return client->GetStatus().state; }
    // True when the state is not one of the three passing ones and the worker has nothing in hand.
    // It says nothing about whether work was done: right after clock.advance() it can still be
    // true from before, because the worker has not had its round yet. Tests that expect an upload
    // therefore ask for the number of POSTs as well.
    bool settled() {
        const State s = state();
        return s != State::Checking && s != State::Uploading && s != State::Downloading && !client->Busy();
    }
    bool logged(const std::string& text) {
        std::lock_guard<std::mutex> lock(log_mutex);
        for (const std::string& l : log) {
            if (l.find(text) != std::string::npos) return true;
        }
        return false;
    }
    std::string log_text() {
        std::lock_guard<std::mutex> lock(log_mutex);
        std::string all;
        for (const std::string& l : log) all += l + "\n";
        return all;
    }

    fs::path user, save;
    FakeClock clock;
    Config config;
    std::mutex log_mutex;
    std::vector<std::string> log;
    // Last on purpose: members are destroyed in reverse order, so the client goes first, while the
    // clock it was given and the log and mutex its callback uses are still there.
    std::unique_ptr<Client> client;
};

// Gives each test a server process of its own on an empty folder, with two registered devices:
// token_a_ belongs to "laptop", token_b_ to "desk". Revision numbers therefore begin at 1 in every
// test, and the counts of requests hold only what that test caused.
class Sync : public testing::Test {
protected:
    void SetUp() override {
        // Both variables change what the client does and belong to the whole test process, so a
        // value from the shell or from a test that stopped halfway must not reach this one.
        plat::env_unset("CAIRN_OFF");
        plat::env_unset("CAIRN_CHECKED");
        dir_ = std::make_unique<TempFolder>("sync");
        root_ = dir_->file("server");
        token_a_ = SaveServerProcess::add_device(root_, "laptop");
        token_b_ = SaveServerProcess::add_device(root_, "desk");
        server_ = std::make_unique<SaveServerProcess>(root_);
        ASSERT_GT(server_->port(), 0);
    }

    // The tag only names the folder on disk; who the device is to the server depends on second
    // alone. Two devices with different tags and the same second have separate saves and records
    // but share one token and one name.
    std::unique_ptr<Device> device(const std::string& tag, bool second = false) {
        return std::make_unique<Device>(dir_->path() / tag, server_->url(), second ? token_b_ : token_a_,
                                        second ? "desk" : "laptop");
    }

    // A device that started, checked and let the game begin.
    std::unique_ptr<Device> playing(const std::string& tag, bool second = false) {
        // Waits for the start check before BeforeGame(), so the check has decided while the save
        // folder may still be replaced, and later uploads come from writes alone. The checks are
        // EXPECT and not ASSERT because ASSERT returns without a value, which a function that
        // returns a device cannot do.
        auto d = device(tag, second);
        EXPECT_TRUE(d->start());
        EXPECT_TRUE(eventually([&] { return d->settled(); })) << d->log_text();
        d->client->BeforeGame();
        return d;
    }

    // Declared before the server so that it is destroyed after it: the server process ends first,
    // then the folder it works in is removed.
    std::unique_ptr<TempFolder> dir_;
    std::string root_, token_a_, token_b_;
    std::unique_ptr<SaveServerProcess> server_;
};

}  // namespace

TEST(SyncRules, TheDecision) {
    // The third value is the hash of the revision's bytes and the fourth the device it came from.
    // DecideSync() takes the hash of the save here (empty for no save), the last synced revision
    // with its hash, and the server's newest revision or null.
    const Revision r3{3, 10, "H2", "desk", "", "", ""};
    const Revision r5{5, 10, "H2", "desk", "", "", ""};
    const Revision r7{7, 10, "H2", "desk", "", "", ""};
    const Revision r7h{7, 10, "H", "desk", "", "", ""};
    // With no save here there is nothing to lose, so the server's is taken whatever the record
    // says, even one that names a later revision (9) than the server's 3.
    EXPECT_EQ(DecideSync("", {9, "X"}, &r3), Decision::Download);
    // These two show the record at work. Here H3 differs from the recorded H while the server
    // still stands at the recorded 5: only this side changed, so it uploads. In the next line the
    // hash is still H but the server went from 5 to 7: only the server changed, so it downloads.
    EXPECT_EQ(DecideSync("H3", {5, "H"}, &r5), Decision::Upload);
    EXPECT_EQ(DecideSync("H", {5, "H"}, &r7), Decision::Download);
    // Revision 0 with an empty hash means never synced. Both sides hold a save, the bytes differ,
    // and no record tells which is newer, so the choice is left to the player.
    EXPECT_EQ(DecideSync("H3", {0, ""}, &r7), Decision::Conflict);
    // The revision moved from 5 to 7, but its bytes are the ones already here. Equal hashes win
    // over unequal numbers, so nothing is transferred.
    EXPECT_EQ(DecideSync("H", {5, "H"}, &r7h), Decision::InSync);
    // Nothing changed on either side: in sync, never an upload.
    const Revision r5h{5, 10, "H", "desk", "", "", ""};
    EXPECT_EQ(DecideSync("H", {5, "H"}, &r5h), Decision::InSync);
    EXPECT_EQ(DecideSync("H2", {5, "H"}, &r5), Decision::InSync);  // the server holds this device's bytes
    // Null means the server has no save of this set. The record's revision 5 then counts for
    // nothing: what is here goes up, and with nothing here either there is nothing to do. A
    // revision numbered 0, further down, is treated like null.
    EXPECT_EQ(DecideSync("H3", {5, "H"}, nullptr), Decision::Upload);
    EXPECT_EQ(DecideSync("", {5, "H"}, nullptr), Decision::NothingSaved);
    const Revision none{0, 0, "", "", "", "", ""};
    EXPECT_EQ(DecideSync("H", {0, ""}, &none), Decision::Upload);
    EXPECT_STREQ(DecisionName(Decision::NothingSaved), "nothing saved");
    EXPECT_STREQ(DecisionName(Decision(9)), "?");
}

TEST(SyncRules, NamesPatternsAndSizes) {
    EXPECT_TRUE(IsSkippedFile("a.sync-tmp", {}));
    EXPECT_FALSE(IsSkippedFile(".sync-tmp", {}));  // nine bytes: not one of the client's own
    EXPECT_TRUE(IsSkippedFile("x.bak", {"*.bak"}));
    // A pattern without a folder in it also reaches files in subfolders, and, as the next line
    // shows, upper and lower case are different.
    EXPECT_TRUE(IsSkippedFile("sub/x.bak", {"*.bak"}));
    EXPECT_FALSE(IsSkippedFile("x.BAK", {"*.bak"}));
    // The pattern matches with the first star as "X" and the second as "Yb". A matcher has to let
    // a star grow past the first b that fits, or it would stop at "aXbY" and miss the end. With a
    // d behind it the text no longer ends in c, so no split helps.
    EXPECT_TRUE(WildcardMatch("a*b*c", "aXbYbc"));
    EXPECT_FALSE(WildcardMatch("a*b*c", "aXbYbcd"));
    EXPECT_TRUE(WildcardMatch("*", ""));
    EXPECT_FALSE(WildcardMatch("", "a"));
    // 10485760 is 10 * 1024 * 1024. One byte less is still told in KB, and 10485759 / 1024 =
    // 10239.999 shows as 10240: the fraction is not simply cut off. 1536 bytes are 1.5 KB and show
    // as 2.
    EXPECT_EQ(SaveSizeText(10485759), "10240 KB");
    EXPECT_EQ(SaveSizeText(10485760), "10 MB");
    EXPECT_EQ(SaveSizeText(1536), "2 KB");
    Snapshot s;
    EXPECT_EQ(LocalSaveText(s), "no save");
    s.file_count = 1;
    // The size in the text is that of the bundle, 120 * 1024 bytes here, and not a sum over the
    // files.
    s.bundle = std::string(120 * 1024, 'x');
    s.changed = "2024-05-01 18:25";
    EXPECT_EQ(LocalSaveText(s), "1 file, 120 KB, changed 2024-05-01 18:25");
    // An empty device name shows as "?", a time that cannot be read is passed through as it is,
    // and a note is added after a comma.
    Revision r{12, 0, "", "", "bad time", "before the last dungeon", ""};
    EXPECT_EQ(RevisionText(r), "revision 12, from ? at bad time, before the last dungeon");
}

TEST(SyncRules, AFolderTooBigIsNoSaveAndIsNotRead) {
    TempFolder dir("big");
    for (int i = 0; i < 2001; i++) write_file(dir.path() / ("f" + std::to_string(i)), "x");
    const SaveFiles files = ReadSaveFolder(dir.path().string(), {});
    // Reading succeeded, yet nothing was taken: a caller has to look at problem before it treats
    // an empty list as an empty save. The 2001 files of one byte each come to 0 MB, so it is their
    // number that is refused.
    EXPECT_TRUE(files.ok);
    EXPECT_TRUE(files.entries.empty());
    EXPECT_EQ(files.problem,
              dir.path().string() + " holds 2001 files, 0 MB: too much for a save (is it the right folder?)");
    // Without f0 the names run from f1 to f2000. The pattern leaves out 1 + 10 + 100 + 1000 = 1111
    // of them, which makes 889 entries.
    fs::remove(dir.path() / "f0");
    const SaveFiles fine = ReadSaveFolder(dir.path().string(), {"f1*"});
    EXPECT_TRUE(fine.problem.empty());
    EXPECT_EQ(fine.entries.size(), 2000u - 1111u);  // f1, f10-f19, f100-f199, f1000-f1999 left out
}

TEST_F(Sync, TheWriteGuardCountsBurstsOfOverlappingWrites) {
    auto d = playing("a");
    // The counter is even while no write runs and odd while at least one does. Only the outermost
    // begin and end move it: from 0 the calls below give 1, 1, 1 and 2. A reader can thus tell a
    // quiet folder from a busy one, and see from a changed number that a write came in between.
    const int before = d->client->WriteCounter();
    EXPECT_EQ(before % 2, 0);
    d->client->WriteBegin();
    EXPECT_EQ(d->client->WriteCounter(), before + 1);
    d->client->WriteBegin();
    d->client->WriteEnd();
    EXPECT_EQ(d->client->WriteCounter(), before + 1);  // one write still runs
    d->client->WriteEnd();
    EXPECT_EQ(d->client->WriteCounter(), before + 2);
    // The start check finished long ago: the game starts at once.
    EXPECT_TRUE(d->logged("the game starts (waited 0 ms): Nothing saved yet, here or on the server.")) << d->log_text();
}

TEST_F(Sync, TheStartsRefusals) {
    auto d = device("a");
    // No save_server.json means that sync was never set up, which is no error: the client is off
    // and logs nothing. A file that is there but holds an unusable address is an error the player
    // has to see, so that case below ends in Failed with a message naming the file and the key.
    fs::remove(d->user / "save_server.json");
    EXPECT_FALSE(d->start());
    EXPECT_EQ(d->state(), State::Off);
    EXPECT_TRUE(d->log.empty());

    d->restart();
    write_file(d->user / "save_server.json", "{\"url\": \"ftp://x\", \"token\": \"t\"}");
    EXPECT_FALSE(d->start());
    EXPECT_EQ(d->client->GetStatus().state, State::Failed);
    const std::string path = (d->user / "save_server.json").string();
    EXPECT_EQ(d->client->GetStatus().message, "Save sync is off: " + path +
                                                  ": \"url\" must be the server's address, like "
                                                  "http://192.168.1.20:8711.");
    EXPECT_TRUE(d->logged(path + ": \"url\" must be"));

    d->restart();
    // No "device" key this time: it is optional, and the log then speaks of an unnamed device.
    write_file(d->user / "save_server.json", "{\"url\": \"" + server_->url() + "\", \"token\": \"" + token_a_ + "\"}");
    plat::env_set("CAIRN_OFF", "1");
    EXPECT_FALSE(d->start());
    EXPECT_TRUE(d->logged("off for this run (CAIRN_OFF)"));
    EXPECT_EQ(d->state(), State::Off);
    // "0" counts as not set, so only a real value turns sync off. The same client is started again
    // without restart(): a refused start leaves it able to start later.
    plat::env_set("CAIRN_OFF", "0");
    EXPECT_TRUE(d->start());
    plat::env_unset("CAIRN_OFF");
    EXPECT_TRUE(eventually([&] { return d->settled(); }));
    EXPECT_EQ(d->client->GetStatus().message, "Nothing saved yet, here or on the server.");
    // The set is called "saves" although config names none. That default is where the
    // "tidewell-saves" in the file names of the other tests comes from.
    EXPECT_TRUE(d->logged("on: server " + server_->url() + " as (unnamed device); game tidewell, set saves"));
}

TEST_F(Sync, ABurstOfWritesGoesUpOnceAfterTheQuietTime) {
    auto d = playing("a");
    EXPECT_EQ(count_posts(server_->heads()), 0u);
    // Writes at 0, 1 and 2 s on the fake clock, each before the 3 s of quiet are over, so each
    // begins the wait anew. The short real sleep lets the worker notice a write before the clock
    // moves on.
    for (int i = 0; i < 3; i++) {
        d->write("game.sav", "save " + std::to_string(i));
        d->clock.advance(1000);
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
    }
    d->clock.advance(1500);  // 2.5 s after the last write
    // Real time for the worker to do the wrong thing. The clock stands at 4.5 s: counted from the
    // first write, the quiet time would have ended at 3 s and an upload would show here.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(count_posts(server_->heads()), 0u);
    d->clock.advance(600);  // 3.1 s
    ASSERT_TRUE(eventually([&] { return count_posts(server_->heads()) == 1 && d->settled(); })) << d->log_text();
    EXPECT_TRUE(d->logged("save written: uploaded as revision 1"));
    EXPECT_EQ(d->state(), State::Synced);
    // The record holds the revision the server gave and the hash of exactly the bytes it received.
    // The next start compares against both, so a record that named other bytes would make an
    // unchanged save look changed. The whole text is compared because the file's form is part of
    // the check.
    const std::string record = read_file(d->user / "save-sync" / "tidewell-saves.json");
    const std::vector<std::string> hashes = server_->body_hashes();
    EXPECT_EQ(record, "{\n \"rev\": 1,\n \"sha256\": \"" + hashes.back() + "\"\n}\n");

    // Quitting with the save unchanged sends nothing.
    d->client->AtExit();
    EXPECT_EQ(count_posts(server_->heads()), 1u);
    EXPECT_FALSE(d->logged("quitting before the last upload finished"));
}

TEST_F(Sync, AWriteThatNeverEndsIsNeverUploaded) {
    auto d = playing("a");
    // There is no WriteEnd() in this test, so the counter stays odd. Ten seconds are far more than
    // the quiet time, but a bundle made now could hold half a file, and that must not become the
    // server's newest save. AtExit() has to return all the same instead of waiting for the write.
    d->client->WriteBegin();
    write_file(d->save / "game.sav", "half");
    d->clock.advance(10000);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    d->client->AtExit();  // the last round finds no stable copy
    EXPECT_EQ(count_posts(server_->heads()), 0u);
    EXPECT_EQ(d->client->WriteCounter() % 2, 1);
}

TEST_F(Sync, TooMuchForASaveIsSaidAndNothingGoesUp) {
    auto d = playing("a");
    // One guard around all the files, so the client judges the folder once it is full and not at
    // some number in between.
    d->client->WriteBegin();
    for (int i = 0; i < 2001; i++) write_file(d->save / ("f" + std::to_string(i)), "x");
    d->client->WriteEnd();
    d->clock.advance(3100);
    ASSERT_TRUE(eventually([&] { return d->state() == State::Failed; })) << d->log_text();
    EXPECT_EQ(d->client->GetStatus().message,
              "Save sync is off: " + d->save.string() +
                  " holds 2001 files, 0 MB: too much for a save (is it the right folder?).");
    EXPECT_EQ(count_posts(server_->heads()), 0u);
}

TEST_F(Sync, AServerThatIsDownMakesItOffline) {
    auto d = device("a");
    // Stopped only after the device got its address, so the settings are good and it is the
    // connection that fails. That is why the state is Offline, which leads to another try later,
    // and not Failed.
    server_->stop();
    ASSERT_TRUE(d->start());
    ASSERT_TRUE(eventually([&] { return d->state() == State::Offline; })) << d->log_text();
    EXPECT_EQ(d->client->GetStatus().message,
              "The save server is not reachable: this device's save is used, and goes up when the server is back.");
    EXPECT_TRUE(d->logged("start check: offline (no connection to " + server_->url() + ")"));
}

TEST_F(Sync, ANewDeviceTakesTheServersSaveAndADownloadIsBackedUp) {
    auto a = playing("a");
    a->write("game.sav", "laptop's save");
    a->write("sub/extra.bin", "more");
    a->clock.advance(3100);
    ASSERT_TRUE(eventually([&] { return count_posts(server_->heads()) == 1 && a->settled(); }));

    // A second device with no save downloads it: no backup (nothing to keep).
    auto b = device("b", true);
    ASSERT_TRUE(b->start());
    ASSERT_TRUE(eventually([&] { return b->settled(); })) << b->log_text();
    EXPECT_EQ(read_file(b->save / "game.sav"), "laptop's save");
    EXPECT_EQ(read_file(b->save / "sub/extra.bin"), "more");
    // Only the beginning is compared because the time of the upload follows.
    EXPECT_TRUE(b->client->GetStatus().message.rfind("Using the save from the server (revision 1, from laptop", 0) == 0)
        << b->client->GetStatus().message;
    EXPECT_FALSE(fs::exists(b->user / "save-sync" / "backups"));

    // The laptop saves again; the desk, unchanged since, downloads at its next start and keeps its old save.
    a->write("game.sav", "laptop's second save");
    a->clock.advance(3100);
    ASSERT_TRUE(eventually([&] { return count_posts(server_->heads()) == 2 && a->settled(); }));
    b->restart();
    // Twelve old backups of this set, one of another set and an upper-case one.
    const fs::path backups = b->user / "save-sync" / "backups";
    // The dates run from 20200110 to 20200121, twelve files. The download adds a thirteenth, and
    // since ten are kept the three oldest go.
    for (int i = 10; i < 22; i++)
        write_file(backups / ("tidewell-saves-202001" + std::to_string(i) + "-101010.zip"), "old");
    // These two must survive the pruning. The first does not end in ".zip" as the client writes
    // it. The second begins like this set's backups but belongs to the set "saves-2", so matching
    // the beginning "tidewell-saves-" alone would delete another set's backup.
    write_file(backups / "tidewell-saves-20200101-101010.ZIP", "upper");
    write_file(backups / "tidewell-saves-2-20200101-101010.zip", "other set");
    ASSERT_TRUE(b->start());
    ASSERT_TRUE(eventually([&] { return b->settled(); })) << b->log_text();
    EXPECT_EQ(read_file(b->save / "game.sav"), "laptop's second save");
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(backups)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    ASSERT_EQ(names.size(), 12u) << b->log_text();  // ten of this set, the other set's and the .ZIP
    // '-' sorts before the digits, so "saves-2-" comes ahead of "saves-2020".
    EXPECT_EQ(names[0], "tidewell-saves-2-20200101-101010.zip");
    EXPECT_EQ(names[1], "tidewell-saves-20200101-101010.ZIP");
    EXPECT_EQ(names[2], "tidewell-saves-20200113-101010.zip");  // 10 to 12 pruned
    const std::string newest = names.back();
    // The newest name carries the real date, which the test cannot know, so only its length is
    // checked. It sorts last because today is later than the made-up days of 2020.
    EXPECT_EQ(newest.size(), std::string("tidewell-saves-20260101-101010.zip").size());
    EXPECT_EQ(read_file(backups / "tidewell-saves-2-20200101-101010.zip"), "other set");
    // The backup holds the save it replaced.
    std::vector<BundleEntry> entries;
    std::string error;
    ASSERT_TRUE(ReadBundle(read_file(backups / newest), &entries, &error)) << error;
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].name, "game.sav");
    EXPECT_EQ(entries[0].data, "laptop's save");
    EXPECT_TRUE(b->logged("this device's save backed up as " + (backups / newest).string()));
}

TEST_F(Sync, AConflictAndKeepingThisDevicesSave) {
    auto a = playing("a");
    a->write("game.sav", "laptop");
    a->clock.advance(3100);
    ASSERT_TRUE(eventually([&] { return count_posts(server_->heads()) == 1 && a->settled(); }));

    auto b = device("b", true);
    // The desk has a save but no record of a sync, and the server holds other bytes: neither side
    // can be called the older one.
    write_file(b->save / "game.sav", "desk's own");
    ASSERT_TRUE(b->start());
    ASSERT_TRUE(eventually([&] { return b->state() == State::Conflict; })) << b->log_text();
    const Status s = b->client->GetStatus();
    EXPECT_EQ(s.message, "laptop and this device both changed the save since they last synced.");
    EXPECT_EQ(s.server_device, "laptop");
    EXPECT_EQ(s.server_rev, 1);
    EXPECT_FALSE(s.server_time.empty());
    EXPECT_FALSE(s.local_changed.empty());
    EXPECT_TRUE(b->logged("conflict: the server's save (revision 1, from laptop"));
    b->client->BeforeGame();
    b->client->Retry();  // does nothing in a conflict
    // The upload names the server revision the player was shown as its base and adds force, so the
    // server takes it over a save this device never had. The space at the end of the text compared
    // below makes sure that the address stops after force=1.
    b->client->KeepLocal();
    ASSERT_TRUE(eventually([&] { return b->state() == State::Synced && !b->client->Busy(); })) << b->log_text();
    const std::vector<std::string> heads = server_->heads();
    EXPECT_EQ(heads.back().rfind("POST /v1/saves/tidewell/saves?base=1&force=1 ", 0), 0u) << heads.back();
    EXPECT_TRUE(b->logged("kept this device's save: uploaded as revision 2"));
    EXPECT_TRUE(b->logged(", over the server's newer one"));
    EXPECT_EQ(read_file(b->save / "game.sav"), "desk's own");
}

TEST_F(Sync, TheServersSaveChosenDuringTheGameIsPutInPlaceAtTheNextStart) {
    auto a = playing("a");
    a->write("game.sav", "laptop");
    a->clock.advance(3100);
    ASSERT_TRUE(eventually([&] { return count_posts(server_->heads()) == 1 && a->settled(); }));

    auto b = device("b", true);
    write_file(b->save / "game.sav", "desk's own");
    ASSERT_TRUE(b->start());
    ASSERT_TRUE(eventually([&] { return b->state() == State::Conflict; }));
    // From here on the game may hold the save in memory or write to it, so replacing the folder
    // would mix two saves. UseServer() therefore only stores the bundle and its record under
    // "pending" and leaves the exchange to the next start.
    b->client->BeforeGame();
    b->client->UseServer();
    ASSERT_TRUE(eventually([&] { return b->state() == State::Synced && !b->client->Busy(); })) << b->log_text();
    EXPECT_EQ(read_file(b->save / "game.sav"), "desk's own");  // the game is running
    const fs::path pending = b->user / "save-sync" / "tidewell-saves.pending.zip";
    EXPECT_TRUE(fs::exists(pending));
    EXPECT_TRUE(fs::exists(b->user / "save-sync" / "tidewell-saves.pending.json"));
    EXPECT_NE(b->client->GetStatus().message.find("replaces this device's at the next start"), std::string::npos);
    // The game writes again: nothing goes up while the server's save waits.
    b->write("game.sav", "desk, later");
    b->clock.advance(3100);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    b->client->AtExit();
    EXPECT_EQ(count_posts(server_->heads()), 1u);

    b->restart();
    ASSERT_TRUE(b->start());
    ASSERT_TRUE(eventually([&] { return b->settled(); })) << b->log_text();
    EXPECT_TRUE(b->logged("the server's save chosen last time (revision 1) is in place"));
    EXPECT_EQ(read_file(b->save / "game.sav"), "laptop");
    EXPECT_FALSE(fs::exists(pending));
    // The stored record came into force together with the files, so the start check that follows
    // finds revision 1 on both sides and does not ask about the conflict again.
    EXPECT_EQ(b->state(), State::Synced) << b->log_text();
}

TEST_F(Sync, ADamagedPendingSaveIsDroppedWithItsLine) {
    auto d = device("a");
    write_file(d->save / "game.sav", "mine");
    const fs::path folder = d->user / "save-sync";
    write_file(folder / "tidewell-saves.pending.zip", "not what the record says");
    // The record is well formed, with a hash of the right length, so that only the comparison with
    // the bundle's bytes can fail. Both files are then removed, or every later start would stumble
    // over the same bundle, and the save here is left alone.
    ASSERT_TRUE(WriteSyncRecord((folder / "tidewell-saves.pending.json").string(), {4, std::string(64, 'a')}));
    ASSERT_TRUE(d->start());
    ASSERT_TRUE(eventually([&] { return d->settled(); })) << d->log_text();
    EXPECT_TRUE(d->logged("the server's save chosen last time was not put in place: it is damaged"));
    EXPECT_FALSE(fs::exists(folder / "tidewell-saves.pending.zip"));
    EXPECT_FALSE(fs::exists(folder / "tidewell-saves.pending.json"));
    EXPECT_EQ(read_file(d->save / "game.sav"), "mine");
}

TEST_F(Sync, ANameDifferingOnlyInCaseFromAFolderFileIsNotPutInPlace) {
    auto a = playing("a");
    a->write("save0.bin", "first");
    a->clock.advance(3100);
    ASSERT_TRUE(eventually([&] { return count_posts(server_->heads()) == 1 && a->settled(); }));
    auto b = device("b", true);
    ASSERT_TRUE(b->start());
    ASSERT_TRUE(eventually([&] { return b->settled(); }));
    ASSERT_EQ(read_file(b->save / "save0.bin"), "first");

    // The laptop's save now names the file Save0.bin.
    a->client->WriteBegin();
    fs::remove(a->save / "save0.bin");
    write_file(a->save / "Save0.bin", "second");
    a->client->WriteEnd();
    a->clock.advance(3100);
    ASSERT_TRUE(eventually([&] { return count_posts(server_->heads()) == 2 && a->settled(); }));

    // Here both files would stand side by side, the game reading the old one.
    b->restart();
    ASSERT_TRUE(b->start());
    ASSERT_TRUE(eventually([&] { return b->settled(); })) << b->log_text();
    // The bundle is valid by itself, which is why the laptop could upload it. The clash is between
    // its name and one in this folder, so only the device that downloads can notice it, and it
    // does so before it changes anything.
    EXPECT_EQ(b->state(), State::Failed);
    EXPECT_EQ(b->client->GetStatus().message,
              "The server's save was not used: save bundle entry has a name that is not allowed: Save0.bin (the save "
              "folder holds save0.bin).");
    EXPECT_EQ(read_file(b->save / "save0.bin"), "first");
    EXPECT_FALSE(fs::exists(b->save / "Save0.bin"));
}

TEST_F(Sync, ABackupIsNeverWrittenOverAnother) {
    auto a = playing("a");
    a->write("game.sav", "first");
    a->clock.advance(3100);
    ASSERT_TRUE(eventually([&] { return count_posts(server_->heads()) == 1 && a->settled(); }));
    auto b = device("b", true);
    ASSERT_TRUE(b->start());
    ASSERT_TRUE(eventually([&] { return b->settled(); }));
    a->write("game.sav", "second");
    a->clock.advance(3100);
    ASSERT_TRUE(eventually([&] { return count_posts(server_->heads()) == 2 && a->settled(); }));

    // Every name of this second and the next few is taken.
    const fs::path backups = b->user / "save-sync" / "backups";
    // BackupStamp() reads the real clock and not the fake one. The first nine characters are the
    // date with its dash, the rest the time as six digits; "%06lld" puts back the leading zeros
    // that reading it as a number drops.
    const std::string stamp = BackupStamp();
    const i64 now = std::stoll(stamp.substr(9));
    // Each second has 99 possible names, the plain one and those ending in -2 to -99. Taking them
    // for four seconds makes 396 files and leaves the client time to start and reach its backup.
    for (int s = 0; s < 4; s++) {
        char next[8];
        std::snprintf(next, sizeof next, "%06lld", (long long)(now + s));
        const std::string base = "tidewell-saves-" + stamp.substr(0, 9) + next;
        write_file(backups / (base + ".zip"), "taken");
        for (int n = 2; n <= 99; n++) write_file(backups / (base + "-" + std::to_string(n) + ".zip"), "taken");
    }
    b->restart();
    ASSERT_TRUE(b->start());
    ASSERT_TRUE(eventually([&] { return b->settled(); })) << b->log_text();
    // If more than three seconds went by, or the date changed, the client may have found a free
    // name and the checks below would prove nothing.
    if (BackupStamp().substr(0, 9) != stamp.substr(0, 9) || std::stoll(BackupStamp().substr(9)) > now + 3)
        GTEST_SKIP() << "the clock passed the taken names";
    // With no free name there is no backup, and without a backup the replacement does not happen:
    // the save here would be lost for good.
    EXPECT_EQ(b->client->GetStatus().message,
              "The server's save was not used: could not back up this device's save in " + backups.string() + ".");
    EXPECT_EQ(read_file(b->save / "game.sav"), "first");
    for (const auto& e : fs::directory_iterator(backups)) EXPECT_EQ(read_file(e.path()), "taken") << e.path();
}

TEST_F(Sync, WithoutAStableCopyToBackUpTheServersSaveIsNotUsed) {
    auto a = playing("a");
    a->write("game.sav", "laptop");
    a->clock.advance(3100);
    ASSERT_TRUE(eventually([&] { return count_posts(server_->heads()) == 1 && a->settled(); }));
    auto b = device("b", true);
    write_file(b->save / "game.sav", "desk's own");
    ASSERT_TRUE(b->start());
    ASSERT_TRUE(eventually([&] { return b->state() == State::Conflict; }));
    // BeforeGame() was not called, so UseServer() would exchange the folder at once. The open
    // write keeps the client from reading a copy it can rely on, and it gives up instead of
    // replacing a save it has not backed up.
    b->client->WriteBegin();  // a write that does not end: no stable copy
    b->client->UseServer();
    ASSERT_TRUE(eventually([&] { return b->state() == State::Failed; })) << b->log_text();
    EXPECT_EQ(b->client->GetStatus().message,
              "The server's save was not used: this device's save could not be read for its backup.");
    EXPECT_EQ(read_file(b->save / "game.sav"), "desk's own");
    b->client->WriteEnd();
}

TEST_F(Sync, NothingIsWrittenThroughALinkOutOfTheSaveFolder) {
    auto a = playing("a");
    a->write("sub/x.sav", "laptop");
    a->clock.advance(3100);
    ASSERT_TRUE(eventually([&] { return count_posts(server_->heads()) == 1 && a->settled(); }));
    auto b = device("b", true);
    const fs::path outside = dir_->path() / "outside";
    fs::create_directories(outside);
    // The link stands where the server's save has its folder "sub". Writing sub/x.sav by its path
    // would follow the link and land in the outside folder, so the client has to look at each step
    // of the path and not only at the name in the bundle.
    fs::create_directory_symlink(outside, b->save / "sub");
    ASSERT_TRUE(b->start());
    ASSERT_TRUE(eventually([&] { return b->settled(); })) << b->log_text();
    EXPECT_EQ(b->state(), State::Failed);
    EXPECT_EQ(b->client->GetStatus().message, "The server's save was not used: could not write " + b->save.string() +
                                                  "/sub/x.sav (" + (b->save / "sub").string() + " is a link).");
    EXPECT_TRUE(fs::is_empty(outside));
}

TEST_F(Sync, TheLaunchersPauseAroundAGameItStarts) {
    auto d = device("a");
    ASSERT_TRUE(d->start());
    ASSERT_TRUE(eventually([&] { return d->settled(); }));
    // Like BeforeGame() this ends the time before the game, but for a game that runs in another
    // process: the variable is set in this process's environment, which a child started from it
    // inherits. Recheck() takes both back, so a game started after that does not find an old mark.
    d->client->WaitCheck();
    EXPECT_TRUE(d->client->GetStatus().game_started);
    const char* checked = plat::env_get("CAIRN_CHECKED");
    ASSERT_NE(checked, nullptr);
    EXPECT_STREQ(checked, "1");
    // Paused: a write of the other process's game is not this one's to upload.
    d->write("game.sav", "written while paused");
    d->clock.advance(4000);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(count_posts(server_->heads()), 0u);
    d->client->Recheck();
    EXPECT_EQ(plat::env_get("CAIRN_CHECKED"), nullptr);
    EXPECT_FALSE(d->client->GetStatus().game_started);
    // The start check after the game uploads what it wrote.
    ASSERT_TRUE(eventually([&] { return count_posts(server_->heads()) == 1 && d->settled(); })) << d->log_text();
    EXPECT_TRUE(d->logged("start check: uploaded as revision 1"));
}

namespace {

using Files = std::map<std::string, std::string>;

// A name that ends in '/' makes an empty folder, other names make a file. Names must not be empty,
// since back() needs a last character.
void write_files(const fs::path& folder, const Files& files) {
    for (const auto& [name, bytes] : files) {
        if (name.back() == '/')
            fs::create_directories(folder / name);
        else
            write_file(folder / name, bytes);
    }
}

// Every regular file of a folder by its name within it ('/' between steps).
Files files_of(const fs::path& folder) {
    Files files;
    if (!fs::exists(folder)) return files;
    for (const auto& e : fs::recursive_directory_iterator(folder)) {
        if (e.is_regular_file()) files[e.path().lexically_relative(folder).generic_string()] = read_file(e.path());
    }
    return files;
}

// The map hands over the entries sorted by name. Nothing is checked here: the tests also use it to
// build bundles that cannot be unpacked or that the reader refuses.
std::string bundle_of(const Files& files) {
    std::vector<BundleEntry> entries;
    for (const auto& [name, bytes] : files) entries.push_back({name, bytes});
    return WriteBundle(entries);
}

// What a replacement may leave beside the save folder.
std::vector<std::string> leftovers(const fs::path& save, const fs::path& user) {
    std::vector<std::string> found;
    for (const char* suffix : {swap_new_suffix, swap_ready_suffix, swap_old_suffix}) {
        // symlink_status() looks at the name itself, so a link left behind counts even when its
        // target is gone. The loop below needs the save-sync folder to exist; directory_iterator
        // throws without it.
        if (fs::exists(fs::symlink_status(save.string() + suffix))) found.push_back(save.string() + suffix);
    }
    for (const auto& e : fs::directory_iterator(user / "save-sync")) {
        const std::string name = e.path().filename().string();
        if (name.find(".applying.zip") != std::string::npos) found.push_back(name);
    }
    return found;
}

}  // namespace

// The server's save replaces this device's whole or not at all, whatever
// stands where on either side: a file here where the server's save has a
// folder, and the other way round.
TEST_F(Sync, TheServersSaveGoesInWholeOrNotAtAll) {
    // Two kinds of file that are not part of the save stand among the others. The *.bak files
    // match the device's pattern and must be carried over into the new folder, while
    // b.sav.sync-tmp is an unfinished file of the client's own and is gone after a replacement, as
    // the expected result of the second case shows.
    const Files device_save = {{"a.sav", "mine"},
                               {"x/old.sav", "old"},
                               {"keep.bak", "kept"},
                               {"sub/keep.bak", "kept too"},
                               {"b.sav.sync-tmp", "a write cut off"}};
    const struct {
        const char* what;
        Files here;    // this device's save before
        Files server;  // the bundle on the server
        bool used;     // whether it goes in
        Files after;   // the folder afterwards, when it went in
    } cases[] = {
        {"a file and a folder of one name in the server's save",
         device_save,
         {{"a.sav", "server"}, {"x", "a file"}, {"x/y", "in a folder"}},
         false,
         {}},
        {"a file where this device has a folder",
         device_save,
         {{"a.sav", "server"}, {"x", "a file"}},
         true,
         {{"a.sav", "server"}, {"x", "a file"}, {"keep.bak", "kept"}, {"sub/keep.bak", "kept too"}}},
        {"a folder where this device has a file",
         {{"a.sav", "mine"}, {"x", "a file"}},
         {{"a.sav", "server"}, {"x/y", "in a folder"}, {"deep/er/z", "z"}},
         true,
         {{"a.sav", "server"}, {"x/y", "in a folder"}, {"deep/er/z", "z"}}},
        {"an excluded file where the server's save has a folder",
         device_save,
         {{"a.sav", "server"}, {"sub/keep.bak/z", "z"}},
         false,
         {}},
    };
    // Plays the other device without a client: it speaks to the server directly with the desk's
    // token, so a test can upload bundles that a client would not make from a folder on disk.
    SaveServer other;
    other.url = server_->url();
    other.token = token_b_;
    other.transport = HttpSocketTransport;
    int tag = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // This device's save is in step with the server's revision; then the
        // other device's save arrives.
        const std::string set = "case" + std::to_string(tag++);
        auto d = device(set);
        d->config.set_name = set;
        d->config.patterns = {"*.bak"};
        write_files(d->save, c.here);
        ASSERT_TRUE(d->start());
        ASSERT_TRUE(eventually([&] { return d->settled(); })) << d->log_text();
        ASSERT_EQ(d->state(), State::Synced) << d->log_text();
        Revision head, r;
        std::string error;
        // The first start uploaded this device's save, and that revision is the base for the other
        // device's upload. The server is then one step ahead while nothing changed here, so the
        // next start decides for a download and not for a conflict.
        ASSERT_EQ(other.LatestRevision("tidewell", set, &head, &error), ServerResult::Ok) << error;
        ASSERT_EQ(other.UploadBundle("tidewell", set, bundle_of(c.server), head.rev, true, "", &r, &error),
                  ServerResult::Created)
            << error;
        // Taken before the download and with the *.bak and .sync-tmp files in it: a replacement
        // that fails must not even have tidied up.
        const Files before = files_of(d->save);
        d->restart();
        ASSERT_TRUE(d->start());
        ASSERT_TRUE(eventually([&] { return d->settled(); })) << d->log_text();
        EXPECT_EQ(leftovers(d->save, d->user), std::vector<std::string>{}) << d->log_text();
        if (c.used) {
            EXPECT_EQ(d->state(), State::Synced) << d->log_text();
            EXPECT_EQ(files_of(d->save), c.after) << d->log_text();
            continue;
        }
        // Not a byte of this device's save changed, and the status says why.
        EXPECT_EQ(files_of(d->save), before);
        EXPECT_EQ(d->state(), State::Failed);
        const std::string message = d->client->GetStatus().message;
        // Ends at the slash because the path that could not be written differs from case to case.
        EXPECT_EQ(message.rfind("The server's save was not used: could not write " + d->save.string() + "/", 0), 0u)
            << message;
        EXPECT_TRUE(d->logged("the server's save was not put in place: could not write")) << d->log_text();
        // The next start tries again and finds the same.
        d->restart();
        ASSERT_TRUE(d->start());
        ASSERT_TRUE(eventually([&] { return d->settled(); })) << d->log_text();
        EXPECT_EQ(files_of(d->save), before);
        EXPECT_EQ(d->client->GetStatus().message, message);
    }
}

TEST_F(Sync, ASaveFolderThatIsALinkStaysOne) {
    auto a = playing("a");
    a->write("game.sav", "laptop");
    a->clock.advance(3100);
    ASSERT_TRUE(eventually([&] { return count_posts(server_->heads()) == 1 && a->settled(); }));
    auto b = device("b", true);
    const fs::path elsewhere = dir_->path() / "cloud" / "save";
    b->config.patterns = {"*.bak"};
    write_files(elsewhere, {{"notes.bak", "no save, only this"}});
    // The empty folder made by Device has to go first, as a link cannot be created over an
    // existing name.
    fs::remove(b->save);
    fs::create_directory_symlink(elsewhere, b->save);
    ASSERT_TRUE(b->start());
    ASSERT_TRUE(eventually([&] { return b->settled(); })) << b->log_text();
    EXPECT_EQ(b->state(), State::Synced) << b->log_text();
    EXPECT_TRUE(fs::is_symlink(b->save));
    // The excluded file did not count as a save, so there was no conflict and the server's save
    // was taken, and it is still there next to the new file. The leftovers are looked for beside
    // the real folder, not beside the link.
    EXPECT_EQ(files_of(elsewhere), (Files{{"game.sav", "laptop"}, {"notes.bak", "no save, only this"}}));
    EXPECT_EQ(leftovers(elsewhere, b->user), std::vector<std::string>{});
}

// Each moment at which a run can end while the server's save goes in, as
// the disk holds it then: the next start leaves one whole save, the old one
// or the new one, and nothing beside it.
TEST_F(Sync, AReplacementCutOffAnywhereLeavesOneWholeSave) {
    const Files old_save = {{"game.sav", "old"}, {"x/old.sav", "old too"}};
    // "x" is a folder in the old save and a file in the new one, so a recovery that laid one over
    // the other could not end in either of the two results.
    const Files new_save = {{"game.sav", "new"}, {"x", "a file now"}};
    SaveServer other;
    other.url = server_->url();
    other.token = token_b_;
    other.transport = HttpSocketTransport;
    Revision r;
    std::string error;
    ASSERT_EQ(other.UploadBundle("tidewell", "saves", bundle_of(new_save), 0, false, "", &r, &error),
              ServerResult::Created)
        << error;
    const struct {
        const char* what;
        // These are the four folders on disk: the save itself, the new one while it is filled, the
        // new one once it is whole, and the old one set aside. The cases follow one replacement in
        // order: the bundle is kept, fresh is filled and becomes ready, the save moves to old,
        // ready moves to its place, then old and the bundle go. While the bundle is there the new
        // save can be finished; with only old left, the old save returns.
        Files real, fresh, ready, old;
        bool journal;        // the bundle kept beside the save
        bool folder = true;  // the save folder is there
        Files after;
        const char* line;
    } cases[] = {
        {"while the new save was being made",
         old_save,
         {{"game.sav", "ne"}},
         {},
         {},
         true,
         true,
         new_save,
         "the server's save that was being put in place when the last run ended is in place now"},
        {"once it was whole, before the swap",
         old_save,
         {},
         new_save,
         {},
         true,
         true,
         new_save,
         "the server's save that was being put in place when the last run ended is in place now"},
        {"between the two moves",
         {},
         {},
         new_save,
         old_save,
         true,
         false,
         new_save,
         "the server's save that was being put in place when the last run ended is in place now"},
        {"before the old save went",
         new_save,
         {},
         {},
         old_save,
         true,
         true,
         new_save,
         "the server's save that was being put in place when the last run ended is in place now"},
        {"with the old save moved back but not its bundle",
         old_save,
         {},
         {},
         {},
         true,
         true,
         new_save,
         "the server's save that was being put in place when the last run ended is in place now"},
        {"the old save aside alone",
         {},
         {},
         {},
         old_save,
         false,
         false,
         old_save,
         "the server's save that was being put in place when the last run ended was not: this device's save is as "
         "it was"},
    };
    int tag = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto d = device("cut" + std::to_string(tag++), true);
        // An absent save folder and an empty one are different states here: between the two moves
        // there is none at all, so it is only made again when the case says so.
        fs::remove_all(d->save);
        if (c.folder) fs::create_directories(d->save);
        write_files(d->save, c.real);
        const std::string s = d->save.string();
        if (!c.fresh.empty()) write_files(s + swap_new_suffix, c.fresh);
        if (!c.ready.empty()) write_files(s + swap_ready_suffix, c.ready);
        if (!c.old.empty()) write_files(s + swap_old_suffix, c.old);
        fs::create_directories(d->user / "save-sync");
        if (c.journal)
            ASSERT_TRUE(WriteFileAtomically((d->user / "save-sync" / "tidewell-saves.applying.zip").string(),
                                            bundle_of(new_save)));
        ASSERT_TRUE(d->start());
        ASSERT_TRUE(eventually([&] { return d->settled(); })) << d->log_text();
        // In the last case the old save returns without a record while the server holds the new
        // one. That makes a conflict, which counts as settled and leaves the folder as it is.
        EXPECT_EQ(files_of(d->save), c.after) << d->log_text();
        EXPECT_EQ(leftovers(d->save, d->user), std::vector<std::string>{}) << d->log_text();
        EXPECT_TRUE(d->logged(c.line)) << d->log_text();
    }

    // A state no run leaves (all three folders there) is not guessed at: nothing goes.
    auto d = device("odd", true);
    write_files(d->save, old_save);
    write_files(d->save.string() + swap_ready_suffix, new_save);
    write_files(d->save.string() + swap_old_suffix, old_save);
    ASSERT_TRUE(d->start());
    ASSERT_TRUE(eventually([&] { return d->settled(); })) << d->log_text();
    EXPECT_TRUE(
        d->logged("the server's save that was being put in place when the last run ended could not be "
                  "finished: "))
        << d->log_text();
    // Which of the three is the right save cannot be told from the disk, so all of them are kept
    // and only a line is logged. Deleting any could remove the only good copy.
    EXPECT_EQ(files_of(d->save.string() + swap_ready_suffix), new_save);
    EXPECT_EQ(files_of(d->save.string() + swap_old_suffix), old_save);
    EXPECT_EQ(files_of(d->save), old_save);
}

// What goes up always comes back: a save the bundle reader would refuse
// stays here, with the line the reader would give at the download.
TEST_F(Sync, ASaveTheReaderWouldRefuseNeverGoesUp) {
    // In the first two, names are equal once case is ignored, in the second over the whole path
    // and not just the last step. The third has a ':' in a name. Such files can live in this
    // folder but not in every folder the save might be downloaded to.
    const std::vector<Files> saves = {
        {{"Save0.bin", "1"}, {"save0.bin", "2"}, {"other", "3"}},
        {{"sub/A.sav", "1"}, {"SUB/a.sav", "2"}},
        {{"ok.sav", "1"}, {"time:12.sav", "2"}},
    };
    int tag = 0;
    for (const Files& save : saves) {
        SCOPED_TRACE(testing::PrintToString(save));
        const std::string set = "refused" + std::to_string(tag);
        auto d = device("up" + std::to_string(tag++));
        d->config.set_name = set;
        ASSERT_TRUE(d->start());
        ASSERT_TRUE(eventually([&] { return d->settled(); })) << d->log_text();
        d->client->BeforeGame();
        d->client->WriteBegin();
        write_files(d->save, save);
        d->client->WriteEnd();
        d->clock.advance(3100);
        ASSERT_TRUE(eventually([&] { return d->state() == State::Failed; })) << d->log_text();
        std::string refusal;
        std::vector<BundleEntry> entries;
        // The expected text comes from the reader itself, so the check before an upload and the
        // check at a download cannot drift apart in what they refuse or how they say it.
        ASSERT_FALSE(ReadBundle(bundle_of(save), &entries, &refusal));
        EXPECT_EQ(d->client->GetStatus().message, "Save sync is off: " + refusal + ".");
        // And at a start: no upload either.
        d->restart();
        ASSERT_TRUE(d->start());
        ASSERT_TRUE(eventually([&] { return d->settled(); })) << d->log_text();
        EXPECT_EQ(d->state(), State::Failed);
        EXPECT_TRUE(d->logged("start check: " + refusal + "; save sync stops")) << d->log_text();
    }
    EXPECT_EQ(count_posts(server_->heads()), 0u);
}

namespace {

// A control byte (C0, DEL) or a C1 control in UTF-8 anywhere in the text.
bool has_control(const std::string& text) {
    for (size_t i = 0; i < text.size(); i++) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c == 0x7F) return true;
        // U+0080 to U+009F are written as C2 followed by 80 to 9F. Comparing with 9F is enough,
        // since in valid UTF-8 the byte after C2 is never below 80.
        if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) <= 0x9F) return true;
    }
    return false;
}

}  // namespace

// A server's texts (a device name, a note, an error message) reach the log
// and the status as one line each, their control characters shown escaped.
TEST_F(Sync, TheServersTextsCannotForgeLinesNorReachTheTerminal) {
    // The line break would begin a second log line that looks like the client's own, and the
    // escape sequences would clear a terminal's screen and set its title.
    const std::string evil_name = "evil\n[sync] on: a forged line\x1b[2J\x1b]0;owned\x07";
    const std::string evil_token = SaveServerProcess::add_device(root_, evil_name);
    SaveServer other;
    other.url = server_->url();
    other.token = evil_token;
    other.transport = HttpSocketTransport;
    Revision r;
    std::string error;
    // The note is split into two literals because a hex escape takes every hex digit that follows:
    // "\x9b31" would be read as one number and not as the byte 9b and the text "31m".
    ASSERT_EQ(other.UploadBundle("tidewell", "saves", bundle_of({{"game.sav", "theirs"}}), 0, false,
                                 "a note\r\n[sync] another\xc2\x9b"
                                 "31m",
                                 &r, &error),
              ServerResult::Created)
        << error;
    // The server hands the name back unchanged, so the escaping checked below is the client's
    // work.
    ASSERT_EQ(r.device, evil_name);

    auto d = device("a");
    write_file(d->save / "game.sav", "mine");
    ASSERT_TRUE(d->start());
    ASSERT_TRUE(eventually([&] { return d->state() == State::Conflict; })) << d->log_text();
    EXPECT_EQ(d->client->GetStatus().message,
              "evil\\x0a[sync] on: a forged line\\x1b[2J\\x1b]0;owned\\x07 and this device both changed the save since "
              "they last synced.");
    EXPECT_TRUE(d->logged("from evil\\x0a[sync] on: a forged line\\x1b[2J\\x1b]0;owned\\x07 at ")) << d->log_text();
    EXPECT_TRUE(d->logged(", a note\\x0d\\x0a[sync] another\\xc2\\x9b31m)")) << d->log_text();

    // An error answer's message, through the player's choice.
    const std::string body = "{\"error\": \"internal\", \"message\": \"boom\\n[sync] forged\\u001b[31m\"}";
    server_->fault("raw", 1,
                   "HTTP/1.1 500 Internal Server Error\r\nContent-Length: " + std::to_string(body.size()) +
                       "\r\nContent-Type: application/json\r\n\r\n" + body);
    d->client->KeepLocal();
    ASSERT_TRUE(eventually([&] { return d->state() == State::Failed; })) << d->log_text();
    EXPECT_EQ(d->client->GetStatus().message,
              "Save sync failed: the server answered 500: boom\\x0a[sync] forged\\x1b[31m.");
    EXPECT_TRUE(d->logged("kept this device's save: error (the server answered 500: boom\\x0a[sync] forged\\x1b[31m)"))
        << d->log_text();
    std::lock_guard<std::mutex> lock(d->log_mutex);
    for (const std::string& line : d->log) EXPECT_FALSE(has_control(line)) << line;
}

namespace {

size_t count_gets(const std::vector<std::string>& heads) {
    size_t n = 0;
    for (const std::string& h : heads) n += h.rfind("GET ", 0) == 0;
    return n;
}

// Lets the worker run a good many rounds (for what must not happen).
void rounds() {
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
}

}  // namespace

// Before the game starts a server that cannot be reached is asked again
// 15 s later (at the worker's first round from then on); the start check
// runs again, nothing else.
TEST_F(Sync, BeforeTheGameTheStartCheckIsTriedAgainAfter15Seconds) {
    // The request still arrives and is listed before the connection is closed, so the number of
    // GETs tells how often the client tried. Each start check asks with one GET.
    server_->fault("close");
    auto d = device("a");
    write_file(d->save / "game.sav", "mine");
    ASSERT_TRUE(d->start());
    ASSERT_TRUE(eventually([&] { return d->state() == State::Offline && !d->client->Busy(); })) << d->log_text();
    EXPECT_EQ(count_gets(server_->heads()), 1u);
    d->clock.advance(14900);
    rounds();
    EXPECT_EQ(count_gets(server_->heads()), 1u) << "asked again before 15 s";
    // 14.9 + 0.6 = 15.5 s. The extra half second is room for the worker, whose round need not fall
    // on the exact moment. The next wait is counted from this second failure, hence another 15.1 s
    // below.
    d->clock.advance(600);  // the first round at or after 15 s
    ASSERT_TRUE(eventually([&] { return count_gets(server_->heads()) == 2 && !d->client->Busy(); })) << d->log_text();
    EXPECT_EQ(d->state(), State::Offline);
    // Back: the next try's start check uploads the save.
    server_->fault("none");
    d->clock.advance(15100);
    ASSERT_TRUE(eventually([&] { return count_posts(server_->heads()) == 1 && d->settled(); })) << d->log_text();
    EXPECT_EQ(count_gets(server_->heads()), 3u);
    EXPECT_EQ(d->state(), State::Synced);
    EXPECT_TRUE(d->logged("start check: uploaded as revision 1")) << d->log_text();
}

// After the game started the save goes up again 60 s after the server was
// not reached, with no new write; quitting while it still is not reachable
// says so and sends nothing.
TEST_F(Sync, AfterTheGameStartedTheUploadIsTriedAgainAfter60Seconds) {
    auto d = playing("a");
    server_->fault("close");
    d->write("game.sav", "mine");
    d->clock.advance(3100);
    ASSERT_TRUE(eventually([&] { return d->state() == State::Offline && !d->client->Busy(); })) << d->log_text();
    EXPECT_TRUE(d->logged("save written: offline (no connection to " + server_->url() + ")")) << d->log_text();
    EXPECT_EQ(count_posts(server_->heads()), 1u);
    // Passes the 15 s that apply before the game: once it has started this interval must no longer
    // cause a try.
    d->clock.advance(15100);
    rounds();
    d->clock.advance(44700);  // 59.8 s
    rounds();
    EXPECT_EQ(count_posts(server_->heads()), 1u) << "sent again before 60 s";
    d->clock.advance(700);  // the first round at or after 60 s
    ASSERT_TRUE(eventually([&] { return count_posts(server_->heads()) == 2 && !d->client->Busy(); })) << d->log_text();
    EXPECT_EQ(d->state(), State::Offline);

    // The server is known to be away, so quitting does not try once more and hold the player up;
    // the number of POSTs stays at 2. The save is not lost, as the next start check finds it
    // changed and uploads it.
    d->client->AtExit();
    EXPECT_TRUE(d->logged("quitting while the server is not reachable: the save goes up at the next start"))
        << d->log_text();
    EXPECT_FALSE(d->logged("quitting before the last upload finished")) << d->log_text();
    EXPECT_EQ(count_posts(server_->heads()), 2u);

    // Back: the timed retry uploads the unchanged save.
    server_->fault("none");
    d->clock.advance(60100);
    ASSERT_TRUE(eventually([&] { return count_posts(server_->heads()) == 3 && d->settled(); })) << d->log_text();
    EXPECT_EQ(d->state(), State::Synced);
    EXPECT_TRUE(d->logged("save written: uploaded as revision 1")) << d->log_text();
}

// A server that answers, but with a refusal, is no reason to try again:
// failed, with its reason, and no timed retry.
TEST_F(Sync, A401OrA500FailsWithItsReasonAndIsNotTriedAgain) {
    const struct {
        const char* what;
        bool known_token;
        const char* fault;
        std::string message, line;
    } cases[] = {
        {"an unknown token", false, "none", "Save sync failed: the server does not know this device's token.",
         "start check: unauthorized (the server does not know this device's token)"},
        {"a 500", true, "status500", "Save sync failed: the server answered 500: the disk is full.",
         "start check: error (the server answered 500: the disk is full)"},
    };
    int tag = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Counts requests of both kinds, and from here on, because the cases share one server. One
        // more is the start check's only GET.
        const size_t before = server_->heads().size();
        auto d = device("refused" + std::to_string(tag++));
        if (!c.known_token)
            write_file(d->user / "save_server.json",
                       "{\"url\": \"" + server_->url() + "\", \"token\": \"not-a-token\", \"device\": \"laptop\"}");
        write_file(d->save / "game.sav", "mine");
        server_->fault(c.fault);
        ASSERT_TRUE(d->start());
        ASSERT_TRUE(eventually([&] { return d->settled(); })) << d->log_text();
        EXPECT_EQ(d->state(), State::Failed);
        EXPECT_EQ(d->client->GetStatus().message, c.message);
        EXPECT_TRUE(d->logged(c.line)) << d->log_text();
        // Passes both waits one after the other, 15 s and 60 s, so neither kind of retry can hide.
        // Asking again would bring the same refusal until someone changes the settings or the
        // server.
        d->clock.advance(15100);
        rounds();
        d->clock.advance(60100);
        rounds();
        EXPECT_EQ(server_->heads().size(), before + 1) << "tried again";
        EXPECT_EQ(d->state(), State::Failed);
        // The game's writes after it go up (failed is left by an upload).
        server_->fault("none");
        d->client->BeforeGame();
        // With an unknown token every upload would be refused as well, so only the other case can
        // show the way out of Failed.
        if (c.known_token) {
            d->write("game.sav", "mine, later");
            d->clock.advance(3100);
            ASSERT_TRUE(eventually([&] { return d->state() == State::Synced && d->settled(); })) << d->log_text();
            EXPECT_TRUE(d->logged("save written: uploaded as revision")) << d->log_text();
        }
    }
}

// An upload the server took stands even when its record cannot be written
// here: the state is synced and the line names the file.
TEST_F(Sync, ARecordThatCannotBeWrittenIsSaidAndTheUploadStands) {
    auto d = device("a");
    write_file(d->save / "game.sav", "mine");
    const fs::path record = d->user / "save-sync" / "tidewell-saves.json";
    // The folder is not empty, so it cannot be replaced by a file or removed as an empty one.
    fs::create_directories(record / "in the way");  // a folder where the file goes
    ASSERT_TRUE(d->start());
    ASSERT_TRUE(eventually([&] { return count_posts(server_->heads()) == 1 && d->settled(); })) << d->log_text();
    // The server has the save, and calling that a failure would be false. What is missing is only
    // this device's note of it.
    EXPECT_EQ(d->state(), State::Synced);
    EXPECT_EQ(d->client->GetStatus().message.rfind("Saved to the server at ", 0), 0u) << d->client->GetStatus().message;
    EXPECT_TRUE(d->logged("could not write " + record.string())) << d->log_text();
    EXPECT_TRUE(fs::is_directory(record));
}

// A start at which nothing changed on either side sends nothing, however
// often: the save is in step, not to be uploaded again.
TEST_F(Sync, AStartWithNothingChangedUploadsNothing) {
    auto d = device("a");
    write_file(d->save / "game.sav", "mine");
    ASSERT_TRUE(d->start());
    ASSERT_TRUE(eventually([&] { return count_posts(server_->heads()) == 1 && d->settled(); })) << d->log_text();
    // Each round is a new client that knows the last sync only from the record on disk. Hash and
    // revision both match it, so the decision is in sync, and the single POST counted at the end
    // is the one from the first start.
    for (int start = 0; start < 3; start++) {
        d->restart();
        ASSERT_TRUE(d->start());
        ASSERT_TRUE(eventually([&] { return d->settled(); })) << d->log_text();
        EXPECT_TRUE(d->logged("last synced revision 1 -> in sync")) << d->log_text();
        EXPECT_EQ(d->state(), State::Synced);
        EXPECT_EQ(d->client->GetStatus().message.rfind("Up to date with the server (revision 1, from laptop", 0), 0u)
            << d->client->GetStatus().message;
    }
    EXPECT_EQ(count_posts(server_->heads()), 1u);
}
