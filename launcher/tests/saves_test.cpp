// The saves import on save trees of the test's own: a save manager's backup
// folders, an emulator-like user folder, the program's own save folder; the
// folder dialog is a fake zenity on PATH.
#include "launcher/saves.h"

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <string>
#include <vector>

#include "launcher/state.h"
#include "launcher/text.h"
#include "support.h"

namespace {

using namespace std::chrono;

// Fixture for the import tests. They read the result from launcher::state, where saves_state is 0
// with nothing shown, 2 with an offer waiting, 3 after an import and 4 after a failure with its
// text in saves_message.
class SavesImport : public LauncherTest {
protected:
    // The base class goes first, since the user folder and the environment used here belong to it.
    // VXN_SAVE_DIR names the parent folder; the saves themselves lie in savedata below it.
    void SetUp() override {
        LauncherTest::SetUp();
        own = user / "native-save" / "savedata";
        env.set("VXN_SAVE_DIR", (user / "native-save").string());
    }

    // A save file with its last-write time days ago (at a whole minute and
    // 30 s, so its minute is not near a boundary); the minute as local
    // time, as the offer shows it.
    std::string save_file(const fs::path& file, int days_ago = 1, const std::string& text = "save") {
        // Written before the time is set, because writing renews the last-write time.
        write_file(file, text);
        // With days_ago = 2 at 10:07:42 this takes off 48 hours and 2 minutes, rounds 10:05:42
        // down to 10:05 and adds the 30 s: 10:05:30 two days ago, returned as "10:05" after the
        // date.
        const auto wanted =
            floor<minutes>(system_clock::now() - hours(24 * days_ago) - minutes(days_ago)) + seconds(30);
        // The file clock may count from another epoch than the system clock, so the age is carried
        // over and not the time point. The clocks are read a moment apart, which the 30 s keep
        // from changing the minute.
        fs::last_write_time(file, fs::file_time_type::clock::now() -
                                      duration_cast<fs::file_time_type::duration>(system_clock::now() - wanted));
        const std::time_t t = system_clock::to_time_t(wanted);
        char text_out[64];
        std::strftime(text_out, sizeof text_out, "%Y-%m-%d %H:%M", std::localtime(&t));
        return text_out;
    }

    // Searches in the calling thread, without the dialog, so the tests can read the state right
    // after it.
    void search(const fs::path& folder) { launcher::SearchSaves(folder.string()); }

    // An offer of the folder, as ChooseSaves' search leaves it.
    void offer(const fs::path& folder) {
        // The lock lasts until the function returns, so it is no longer held when the test goes on
        // to call ImportSaves.
        auto lock = launcher::LockLauncher();
        launcher::state.saves_state = 2;
        launcher::state.saves_folder = folder;
        launcher::state.saves_offer = "offer";
    }

    // Keeps the order in which the candidates come, so comparing with a vector checks the ranking
    // as well as the set.
    std::vector<fs::path> found(const fs::path& root) {
        std::vector<fs::path> folders;
        for (const launcher::SaveCandidate& c : launcher::FindSaveFolders(root)) folders.push_back(c.info.folder);
        return folders;
    }

    fs::path own;
};

TEST_F(SavesImport, BackupFolderChosenDirectlyIsOfferedAtOnce) {
    // The chosen folder holds the save itself, so it is the offer, with no remark about other
    // folders or a search higher up.
    const fs::path backup = dir / "Checkpoint" / "saves" / "0x00b7d Embercrown" / "2026-03-01 backup";
    const std::string when = save_file(backup / "save_0.bin");
    // Must not be counted: the offer below speaks of 1 save file.
    write_file(backup / "notes.txt", "not a save");
    // Put in place before the search, whose log line goes to standard error.
    StderrCapture err(dir / "err.txt");
    search(backup);
    EXPECT_EQ(launcher::state.saves_state, 2);
    EXPECT_EQ(launcher::state.saves_folder, backup);
    EXPECT_EQ(launcher::state.saves_offer, "1 save file, last saved " + when + ".");
    EXPECT_TRUE(launcher::state.saves_message.empty());
    EXPECT_TRUE(contains(err.text(), "launcher: saves: 1 in " + backup.string() + " (1 found)"));
}

TEST_F(SavesImport, ParentOffersTheNewestAndCountsTheOthers) {
    struct Case {
        int backups;
        std::string ending;
    };
    // Two backups leave one other, worded in the singular; five leave four, worded with the
    // number.
    const Case cases[] = {
        {2, " Another save folder is there too: to import it instead, choose its folder."},
        {5, " 4 other save folders are there too: to import one of them, choose its folder."},
    };
    for (const Case& c : cases) {
        const fs::path parent = dir / ("JKSM-" + std::to_string(c.backups));
        std::string newest_when;
        // With 5 backups, i = 0 to 4 get the ages 2, 3, 4, 5 and 1 days. The last folder, "backup
        // 4", is thus the newest, and being first by name is not enough to be offered.
        for (int i = 0; i < c.backups; i++) {
            // Backup 1 is the newest; the others are older in turn.
            const std::string when =
                save_file(parent / ("backup " + std::to_string(i)) / "save_0.bin", 1 + (i + 1) % c.backups);
            // Counted as a save in spite of its capitals, which makes the "2 save files" in the
            // offer.
            save_file(parent / ("backup " + std::to_string(i)) / "SaveCommon.bin", 1 + (i + 1) % c.backups);
            // The minute of the one-day-old save is the one the offer has to show.
            if (i == c.backups - 1) newest_when = when;
        }
        search(parent);
        EXPECT_EQ(launcher::state.saves_state, 2);
        EXPECT_EQ(launcher::state.saves_folder, parent / ("backup " + std::to_string(c.backups - 1)));
        EXPECT_EQ(launcher::state.saves_offer, "2 save files, last saved " + newest_when + "." + c.ending);
    }
}

TEST_F(SavesImport, TitleIdBeforeNewerCopyAndBackupsLast) {
    const fs::path emu = dir / "emu";
    const fs::path titled =
        emu / "sdmc" / "Nintendo 3DS" / "0" / "0" / "title" / "00040000" / "000b7d00" / "data" / "00000001";
    // The ages run against the expected order: the folder under the title id is the oldest at 9
    // days and must come first, and the one below save-backups is the newest of the three at 1 day
    // and must come last.
    save_file(titled / "save_0.bin", 9);
    save_file(emu / "copy" / "save_0.bin", 2);
    save_file(emu / "old" / "save-backups" / "x" / "save_0.bin", 1);
    fs::path deep = emu / "deep";
    for (int i = 0; i < 12; i++) deep /= "d" + std::to_string(i);  // 13 levels below emu
    save_file(deep / "save_0.bin", 1);
    // The save in the deep folder is as new as the newest one here but is missing from the list,
    // because it lies beyond the search depth.
    EXPECT_EQ(found(emu), (std::vector<fs::path>{titled, emu / "copy", emu / "old" / "save-backups" / "x"}));
}

TEST_F(SavesImport, DepthThirteenIsNotFound) {
    // The two trees lie on either side of the depth limit: a save 13 levels below the chosen
    // folder is not found, one 12 levels below is.
    fs::path deep = dir / "deep";
    // Keeps the top of the tree, since the loop goes on to lengthen deep itself.
    fs::path chosen = deep;
    for (int i = 0; i < 13; i++) deep /= "d" + std::to_string(i);
    save_file(deep / "save_1.bin", 1);
    fs::path twelve = dir / "twelve";
    fs::path shallow = twelve;
    for (int i = 0; i < 12; i++) shallow /= "d" + std::to_string(i);
    save_file(shallow / "save_1.bin", 1);
    EXPECT_EQ(found(twelve), (std::vector<fs::path>{shallow}));
    StderrCapture err(dir / "err.txt");
    // A search with no result ends in state 4, and the message names the chosen folder, not the
    // last one looked at.
    search(chosen);
    EXPECT_EQ(launcher::state.saves_state, 4);
    EXPECT_EQ(launcher::state.saves_message,
              "No Embercrown saves were found in " + chosen.string() +
                  ". Choose a Checkpoint or JKSM backup of the game, or the folder of a 3DS emulator (Citra, "
                  "Lime3DS, Azahar) that has played it.");
    EXPECT_TRUE(contains(err.text(), "launcher: saves: none found\n"));
}

TEST_F(SavesImport, OwnSaveFolderIsNeverOffered) {
    // Real saves lie here, so an empty result below can only come from leaving this folder out.
    save_file(own / "save_0.bin", 1);
    save_file(own / "savecommon.bin", 1);
    // Only the own save folder: choosing the user folder or the save folder
    // itself finds nothing.
    for (const fs::path& chosen : {user, own, user / "native-save"}) {
        search(chosen);
        EXPECT_EQ(launcher::state.saves_state, 4) << chosen;
        EXPECT_TRUE(launcher::state.saves_folder.empty()) << chosen;
    }
    // With an earlier import's backup in the user folder: that one is
    // offered, never the save folder.
    const fs::path backup = user / "embr" / "save-backups" / "2026-01-01_10-00-00" / "savedata";
    save_file(backup / "save_0.bin", 3);
    // From the user folder the backup is found below it; from the save folder, where nothing may
    // be offered, the search has to climb to the user folder first.
    for (const fs::path& chosen : {user, own}) {
        search(chosen);
        EXPECT_EQ(launcher::state.saves_state, 2) << chosen;
        EXPECT_EQ(launcher::state.saves_folder, backup) << chosen;
    }
    // Looks at the last choice, the save folder itself, where the offer must say that the saves
    // come from elsewhere.
    EXPECT_TRUE(launcher::state.saves_offer.starts_with("There are none in the folder you chose"));
}

TEST_F(SavesImport, EmptyFolderInsideAnEmulatorClimbsToItsUserFolder) {
    const fs::path emu = dir / "Citra";
    const fs::path titled = emu / "sdmc" / "Nintendo 3DS" / "title" / "00040000" / "000b7d00" / "data" / "00000001";
    const std::string when = save_file(titled / "save_2.bin", 4);
    // The chosen folder is empty and lies in nand, beside the sdmc branch with the save, so the
    // search must climb three levels to reach a folder above both.
    fs::create_directories(emu / "nand" / "data" / "x");
    search(emu / "nand" / "data" / "x");
    EXPECT_EQ(launcher::state.saves_state, 2);
    EXPECT_EQ(launcher::state.saves_folder, titled);
    // The offer names the folder it climbed to, so the player can tell that these saves are not
    // from the chosen one.
    EXPECT_EQ(launcher::state.saves_offer,
              "There are none in the folder you chose: these are from the user folder it "
              "is in, " +
                  emu.string() + ". 1 save file, last saved " + when + ".");
}

TEST_F(SavesImport, FoldersDifferingInCaseAreTwoCandidates) {
    // Needs a file system that tells upper and lower case apart; elsewhere both names would be one
    // folder. The ages of 1 and 2 days fix the order of the result.
    save_file(dir / "b" / "Saves" / "save_0.bin", 1);
    save_file(dir / "b" / "saves" / "save_0.bin", 2);
    EXPECT_EQ(found(dir / "b"), (std::vector<fs::path>{dir / "b" / "Saves", dir / "b" / "saves"}));
    EXPECT_NE(launcher::ComparablePath(dir / "b" / "Saves"), launcher::ComparablePath(dir / "b" / "saves"));
    // Different spellings of one folder, with a "." or a closing separator, must compare equal, or
    // it could count as two.
    EXPECT_EQ(launcher::ComparablePath(dir / "b" / "." / "saves" / ""), launcher::ComparablePath(dir / "b" / "saves"));
}

TEST_F(SavesImport, ImportBacksUpAndReplaces) {
    const fs::path source = dir / "backup";
    // The trees differ on purpose: sub/extra.bin is only in the source and save_1.bin only in the
    // old saves, so a merge would show up as one file too many.
    save_file(source / "save_0.bin", 1, "imported 0");
    save_file(source / "sub" / "extra.bin", 1, "extra");
    save_file(own / "save_0.bin", 2, "old 0");
    save_file(own / "save_1.bin", 2, "old 1");
    // The stamps of the next seconds are taken already: the backup gets the
    // "_2" of whichever second it is made in.
    const fs::path root = user / "embr" / "save-backups";
    // Covers ten seconds from now, so the name is taken whenever within them the import makes its
    // backup.
    for (int s = 0; s < 10; s++) {
        const std::time_t t = std::time(nullptr) + s;
        char stamp[64];
        std::strftime(stamp, sizeof stamp, "%Y-%m-%d_%H-%M-%S", std::localtime(&t));
        fs::create_directories(root / stamp);
    }
    offer(source);
    StderrCapture err(dir / "err.txt");
    launcher::ImportSaves();
    ASSERT_EQ(launcher::state.saves_state, 3) << launcher::state.saves_message;
    const std::string prefix = "Saves imported. The previous ones are in ";
    ASSERT_TRUE(launcher::state.saves_message.starts_with(prefix)) << launcher::state.saves_message;
    // Cuts off the words before the path, and the next line the full stop after it, to get the
    // folder as the player is told it.
    const std::string shown = launcher::state.saves_message.substr(prefix.size());
    const fs::path backup = shown.substr(0, shown.size() - 1);
    EXPECT_EQ(backup.parent_path(), root);
    const std::string name = backup.filename().string();
    ASSERT_TRUE(name.ends_with("_2")) << name;
    // The name without its "_2" must be a folder made above, which shows that the number was added
    // because of a clash.
    EXPECT_TRUE(fs::is_directory(root / name.substr(0, name.size() - 2)));
    // The whole source tree is there, subfolder included, and save_1.bin is gone: the import
    // replaces the folder and does not add to it.
    EXPECT_EQ(files_below(own), (std::set<std::string>{"save_0.bin", "sub/extra.bin"}));
    EXPECT_EQ(read_file(own / "save_0.bin"), "imported 0");
    EXPECT_EQ(read_file(backup / "savedata" / "save_1.bin"), "old 1");
    // Neither working folder beside the save folder may remain after a successful import.
    EXPECT_FALSE(fs::exists(user / "native-save" / "savedata.import"));
    EXPECT_FALSE(fs::exists(user / "native-save" / "savedata.previous"));
    EXPECT_TRUE(launcher::state.saves_folder.empty());
    EXPECT_TRUE(launcher::state.saves_offer.empty());
    // The order matters: the sync's start check is waited for first, the folder is changed between
    // write_begin and write_end, and only then is the sync told to look again.
    EXPECT_EQ(world.calls, (std::vector<std::string>{"cairn_wait_check", "cairn_write_begin", "cairn_write_end",
                                                     "cairn_recheck", "cairn_retry"}));
    EXPECT_TRUE(contains(err.text(), "launcher: saves: import from " + source.string() + ": done\n"));
    // An import without an offer changes nothing.
    world.calls.clear();
    // The offer was used up by the first import, so this call must return before it reaches the
    // sync and must leave the state at 3.
    launcher::ImportSaves();
    EXPECT_TRUE(world.calls.empty());
    EXPECT_EQ(launcher::state.saves_state, 3);
}

TEST_F(SavesImport, ImportIntoAnEmptySaveFolderMakesNoBackup) {
    save_file(dir / "backup" / "save_0.bin", 1, "imported");
    // Once without a save folder and once with an empty one: neither has anything to back up, so
    // the message names no backup.
    for (bool folder_there : {false, true}) {
        if (folder_there) fs::create_directories(own);
        offer(dir / "backup");
        launcher::ImportSaves();
        EXPECT_EQ(launcher::state.saves_state, 3);
        EXPECT_EQ(launcher::state.saves_message, "Saves imported.");
        EXPECT_EQ(read_file(own / "save_0.bin"), "imported");
        EXPECT_FALSE(fs::exists(user / "embr" / "save-backups"));
        // Takes the imported save away, or the second round would find saves to back up.
        fs::remove_all(own);
    }
}

TEST_F(SavesImport, BackupInTheWayLeavesTheSavesAlone) {
    save_file(dir / "backup" / "save_0.bin", 1, "imported");
    save_file(own / "save_0.bin", 2, "mine");
    // Makes the backup fail before the saves are touched, as no folder can be made below a plain
    // file.
    write_file(user / "embr" / "save-backups", "a file where the folder goes");
    offer(dir / "backup");
    launcher::ImportSaves();
    EXPECT_EQ(launcher::state.saves_state, 4);
    // Only the start and the end are compared, because the reason between the parentheses is the
    // system's own text.
    EXPECT_TRUE(launcher::state.saves_message.starts_with("Could not back up the current saves ("))
        << launcher::state.saves_message;
    EXPECT_TRUE(launcher::state.saves_message.ends_with(")."));
    EXPECT_EQ(files_below(own), (std::set<std::string>{"save_0.bin"}));
    EXPECT_EQ(read_file(own / "save_0.bin"), "mine");
    EXPECT_FALSE(fs::exists(user / "native-save" / "savedata.import"));
    // After the failure write_end and recheck still come, so the sync does not stay held up, but
    // cairn_retry is left out, unlike after a successful import.
    EXPECT_EQ(world.calls,
              (std::vector<std::string>{"cairn_wait_check", "cairn_write_begin", "cairn_write_end", "cairn_recheck"}));
}

TEST_F(SavesImport, SyncStillDownloadingChangesNothing) {
    save_file(dir / "backup" / "save_0.bin", 1, "imported");
    save_file(own / "save_0.bin", 2, "server's");
    // The faked sync still reports this state after cairn_wait_check has returned, as when the
    // wait runs out before the download ends.
    world.status.state = 4;
    offer(dir / "backup");
    launcher::ImportSaves();
    EXPECT_EQ(launcher::state.saves_state, 4);
    EXPECT_EQ(launcher::state.saves_message,
              "The save sync is still putting the server's save in place: try again in a moment.");
    EXPECT_EQ(read_file(own / "save_0.bin"), "server's");
    EXPECT_FALSE(fs::exists(user / "embr" / "save-backups"));
    // No write_begin: the import gives up before it claims the folder, and so before any backup.
    EXPECT_EQ(world.calls, (std::vector<std::string>{"cairn_wait_check", "cairn_recheck"}));
}

TEST_F(SavesImport, ChooseSavesAsksTheDialogAndSearches) {
    const fs::path backup = dir / "Checkpoint" / "b1";
    save_file(backup / "save_0.bin", 1);
    const fs::path bin = dir / "bin";
    // The fake dialog writes its arguments one a line to args.txt and answers with the backup's
    // path, as zenity prints the chosen folder.
    write_file(bin / "zenity", "#!/bin/sh\nprintf '%s\\n' \"$@\" > " + sh_quote((dir / "args.txt").string()) +
                                   "\nprintf '%s\\n' " + sh_quote(backup.string()) + "\n");
    fs::permissions(bin / "zenity", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                        fs::perms::others_read | fs::perms::others_exec);
    // With only this folder on PATH no real dialog can open. The script still runs, as its shell
    // is given by full path and printf is built into it.
    env.set("PATH", bin.string());
    launcher::ChooseSaves();
    {
        auto lock = launcher::LockLauncher();
        EXPECT_TRUE(launcher::state.saves_thread.joinable());
    }
    // Joined after the block above has released the lock, since a thread waiting for that lock
    // could never end. From here on the state can be read without it.
    launcher::state.saves_thread.join();
    EXPECT_EQ(read_file(dir / "args.txt"),
              "--file-selection\n--directory\n--title=Select the folder with your Embercrown saves\n");
    EXPECT_EQ(launcher::state.saves_state, 2);
    EXPECT_EQ(launcher::state.saves_folder, backup);
    // Dismissing clears the folder and the text along with the state, so no later import can use
    // the old offer.
    launcher::DismissSaves();
    EXPECT_EQ(launcher::state.saves_state, 0);
    EXPECT_TRUE(launcher::state.saves_folder.empty());
    EXPECT_TRUE(launcher::state.saves_offer.empty());
    // While the game runs, no dialog.
    fs::remove(dir / "args.txt");
    launcher::state.game_running = true;
    launcher::ChooseSaves();
    EXPECT_FALSE(fs::exists(dir / "args.txt"));
    // The state is global, so the flag is put back and does not reach what runs after this.
    launcher::state.game_running = false;
}

}  // namespace
