// The module's plain functions in whole processes (discord_probe and tdw
// running a test game) against the Python peer: the end of a process clears
// what it showed, EMBR_NO_DISCORD starts nothing, and the game run shows its
// presence and clears it at its end.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <regex>
#include <string>
#include <thread>

#include "boot_run.h"
#include "peer.h"
#include "probe.h"
#include "testgames/testgames.h"

namespace {

// The probe's exit status, standard error into err.
int run_probe(const std::string& env, const std::string& args, const std::string& err) {
    const std::string cmd = "env " + env + " " + sh_quote(DISCORD_PROBE_PATH) + " " + args + " 2>" + sh_quote(err);
    return std::system(cmd.c_str());
}

const std::regex clearing(R"(decoded \{"args":\{"pid":[0-9]+\},"cmd":"SET_ACTIVITY","nonce":"[0-9]+"\})");

// Returning from main (exit, the static destructors) and quick_exit (the
// game's ExitProcess) without a call of embr_discord_stop.
class DiscordProcessEnd : public ::testing::TestWithParam<const char*> {};

TEST_P(DiscordProcessEnd, AProcessThatEndsWithoutStopStillClearsItsActivity) {
    TempFolder dir("end");
    DiscordPeer app(dir / "discord-ipc-0", dir / "report.txt");
    const std::string go = dir / "go";
    std::FILE* probe =
        popen(("env -u EMBR_NO_DISCORD EMBR_DISCORD_PIPE=" + sh_quote(dir / "discord-ipc-0") + " " +
               sh_quote(DISCORD_PROBE_PATH) + " " + GetParam() + " " + sh_quote(go) + " 2>" + sh_quote(dir / "err.txt"))
                  .c_str(),
              "r");
    ASSERT_NE(probe, nullptr);
    const std::string shown = app.Wait("decoded ");
    EXPECT_NE(shown.find("\"details\":\"In the launcher\""), std::string::npos) << shown;
    std::ofstream(go).close();
    EXPECT_EQ(pclose(probe), 0);
    const std::string cleared = app.Wait("decoded ");
    EXPECT_TRUE(std::regex_match(cleared, clearing)) << cleared;
    EXPECT_EQ(app.Wait("closed"), "closed");
    const std::string err = probe_read(dir.path() / "err.txt");
    EXPECT_NE(err.find("discord: showing \"In the launcher\"\n"), std::string::npos) << err;
    EXPECT_EQ(err.find("terminate"), std::string::npos) << err;
}

INSTANTIATE_TEST_SUITE_P(Ends, DiscordProcessEnd, ::testing::Values("end-without-stop", "quick-exit"));

TEST(DiscordProcess, AnEmptyNoDiscordSwitchStartsNothing) {
    TempFolder dir("off");
    DiscordPeer app(dir / "discord-ipc-0", dir / "report.txt");
    const std::string err = dir / "err.txt";
    EXPECT_EQ(run_probe("EMBR_NO_DISCORD= EMBR_DISCORD_PIPE=" + sh_quote(dir / "discord-ipc-0"), "every-call", err), 0);
    EXPECT_EQ(probe_read(err), "");
    EXPECT_EQ(app.Count("connected"), 0);
    // And without it the same calls do connect.
    EXPECT_EQ(run_probe("-u EMBR_NO_DISCORD EMBR_DISCORD_PIPE=" + sh_quote(dir / "discord-ipc-0"), "every-call", err),
              0);
    EXPECT_EQ(app.Count("connected"), 1);
    EXPECT_NE(probe_read(err).find("discord: connected to the Discord app: Rich Presence on\n"), std::string::npos)
        << probe_read(err);
}

TEST(DiscordProcess, TheGameRunShowsItsPresenceAndClearsItAtItsEnd) {
    if (!TDW_TESTGAMES_BUILT) GTEST_SKIP() << "the ARM cross compiler was not found: no test games";
    TempFolder dir("game");
    DiscordPeer app(dir / "discord-ipc-0", dir / "report.txt");
    BootSetup setup;
    setup.game = "waits";
    setup.settings.clear();
    setup.limit_s = 60;
    // Found as the Discord app's own pipe in the user's runtime folder.
    setup.env = "-u EMBR_NO_DISCORD -u EMBR_DISCORD_PIPE XDG_RUNTIME_DIR=" + sh_quote(dir.path().string());
    setup.signal = "TERM";
    // The waits game never draws a touch screen: the view keeps it on its title screen.
    setup.signal_after = "discord: showing \"On the title screen\"";
    BootRun r = boot_run("discord-game", setup);
    EXPECT_EQ(r.rc, 0) << boot_log_text(r);
    EXPECT_TRUE(boot_lines_in_order(
        r, {"discord: connected to the Discord app: Rich Presence on", "discord: showing \"On the title screen\"",
            "native: the system asked it to end with SIGTERM"}));

    EXPECT_EQ(app.Wait("handshake "), std::string("handshake ok ") + TDW_DISCORD_APP_ID_TEXT);
    std::string playing;
    for (std::string line; !(line = app.Wait("decoded ")).empty();) {
        if (line.find("\"details\":\"On the title screen\"") != std::string::npos) {
            playing = line;
            break;
        }
    }
    EXPECT_TRUE(std::regex_search(playing, std::regex(R"("timestamps":\{"start":[0-9]{10}\})"))) << playing;
    EXPECT_EQ(playing.find("\"state\""), std::string::npos) << playing;
    const std::string cleared = app.Wait("decoded ");
    EXPECT_TRUE(std::regex_match(cleared, clearing)) << cleared;
    EXPECT_EQ(app.Wait("closed"), "closed");
}

// A program on the Discord pipe that sends as fast as it can, before its
// READY or after it, holds nothing up: the process ends within a second of
// the game's end.
TEST(DiscordProcess, APeerFloodingThePipeDoesNotHoldTheGamesEnd) {
    if (!TDW_TESTGAMES_BUILT) GTEST_SKIP() << "the ARM cross compiler was not found: no test games";
    const struct {
        const char* flood;
        bool ready;
        bool deaf = false;  // and nothing of the game's read: its pipe fills up
    } cases[] = {{"error", true}, {"empty", true}, {"empty", false}, {"ping", true}, {"ping", true, true}};
    for (const auto& c : cases) {
        const std::string name =
            std::string(c.flood) + (c.ready ? "-after-ready" : "-before-ready") + (c.deaf ? "-deaf" : "");
        SCOPED_TRACE(name);
        // A busy machine may slow one end past the bound; a flood that held
        // the end would hold each, so a slow end is tried once more.
        double fastest = -1;
        for (int attempt = 0; attempt < 2 && (fastest < 0 || fastest >= 1.0); attempt++) {
            TempFolder dir("flood");
            DiscordPeer app(dir / "discord-ipc-0", dir / "report.txt");
            if (!c.ready) app.Say("auto-ready off");
            BootSetup setup;
            setup.game = "waits";
            setup.settings.clear();
            setup.limit_s = 120;
            setup.env = "-u EMBR_NO_DISCORD -u EMBR_DISCORD_PIPE XDG_RUNTIME_DIR=" + sh_quote(dir.path().string());
            setup.signal = "TERM";
            setup.signal_after = c.ready ? "discord: connected to the Discord app" : "game: waits: waiting";
            setup.signal_delay_ms = 1500;
            std::thread flooder([&] {
                if (app.Wait("handshake ", 60000).rfind("handshake ok", 0) != 0) return;
                if (c.deaf) app.Say("deaf on");
                app.Say(std::string("flood ") + c.flood);
            });
            const BootRun r = boot_run("discord-flood-" + name, setup);
            flooder.join();
            app.Say("flood off");
            EXPECT_NE(app.Wait("flooded "), "flooded 0");
            if (c.deaf) app.Say("deaf off");
            EXPECT_EQ(r.rc, 0) << boot_log_text(r);
            EXPECT_TRUE(
                boot_lines_in_order(r, {"native: the system asked it to end with SIGTERM", "exit: the session ended"}));
            std::printf("%s: the process ended %.2f s after the game\n", name.c_str(), r.signal_to_end_s);
            EXPECT_GE(r.signal_to_end_s, 0.0);
            if (fastest < 0 || r.signal_to_end_s < fastest) fastest = r.signal_to_end_s;
        }
        EXPECT_LT(fastest, 1.0);
    }
}

}  // namespace
