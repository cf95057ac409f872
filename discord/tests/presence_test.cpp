// The presence client against the Python peer on a Unix socket of the
// test's own, with a clock the test moves: the handshake, what is shown and
// when, clearing, holding, the setting, and the app coming and going.
#include "discord/presence.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "discord/ipc.h"
#include "expected.h"
#include "peer.h"
#include "platform/system.h"
#include "presence_harness.h"

namespace {

using discord::Presence;

// The id is asked for at run time because it differs from run to run; expected payloads are
// compared as whole strings, so it has to be the very number the client sends.
std::string pid_text() {
    return std::to_string(embr_discord_pid());
}

// Builds the payload exactly as it crosses the pipe, without spaces and with cmd, args and nonce
// in that order, since the tests compare whole strings. The nonce is a number in quotes. An empty
// activity drops the key altogether, which is the clearing command: with nonce 2 it gives
// {"cmd":"SET_ACTIVITY","args":{"pid":N},"nonce":"2"}.
std::string set_activity(const std::string& activity, int nonce) {
    return "{\"cmd\":\"SET_ACTIVITY\",\"args\":{\"pid\":" + pid_text() +
           (activity.empty() ? "" : ",\"activity\":" + activity) + "},\"nonce\":\"" + std::to_string(nonce) + "\"}";
}

// Unlike the game's activity it has neither a state nor a start time.
const std::string launcher_activity = "{\"details\":\"In the launcher\"," + expected_buttons() + "}";

// The texts are pasted in unescaped, so this suits texts without quotes, backslashes or control
// characters. An empty state leaves its key out instead of sending an empty string. The start is
// the harness's fixed wall time, 1765000000, which makes the result predictable.
std::string game_activity(const std::string& details, const std::string& state) {
    return "{\"details\":\"" + details + "\"" + (state.empty() ? "" : ",\"state\":\"" + state + "\"") +
           ",\"timestamps\":{\"start\":" + std::to_string(PresenceHarness::wall) + "}," + expected_buttons() + "}";
}

// A test's Presence is a local of its body, so it is gone before these members are destroyed; its
// callbacks hold a pointer to the harness and rely on that.
class PresenceTest : public ::testing::Test {
protected:
    // The variables are set before the test body makes a Presence, whatever the outer environment
    // holds. No peer is started here, so that a test can begin without an app.
    void SetUp() override {
        plat::env_unset("EMBR_NO_DISCORD");
        plat::env_set("EMBR_DISCORD_PIPE", socket.c_str());
    }
    void TearDown() override { plat::env_unset("EMBR_DISCORD_PIPE"); }

    // The new peer is built before the old one is released, so a test that wants a second peer on
    // the same socket must reset the first beforehand. The reference is good until then.
    DiscordPeer& StartPeer() {
        peer = std::make_unique<DiscordPeer>(socket, dir / "report.txt");
        return *peer;
    }

    // Waits for the handshake and the READY, as a good app answers.
    void ExpectConnected(int times = 1) {
        // Waiting for this line moves the report cursor past what came before it, so a "connected"
        // or "frame 0" line has to be waited for earlier. The times argument is the total in the
        // log since the start, not the number of new connections: pass 2 after the second one. A
        // failed ASSERT leaves this helper, not the calling test.
        ASSERT_EQ(peer->Wait("handshake "), std::string("handshake ok ") + embr_discord_app_id) << h.LogText();
        ASSERT_TRUE(h.WaitLog("discord: connected to the Discord app: Rich Presence on", times)) << h.LogText();
    }

    // The next SET_ACTIVITY's payload as it crossed the pipe.
    std::string NextCommand() { return frame_payload(peer->Wait("frame 1 ")); }

    // The order of the members matters: the socket path is made from the folder, and the peer,
    // declared last, is destroyed first, before the folder that holds its socket and report is
    // removed.
    TempFolder dir{"presence"};
    std::string socket = dir / "discord-ipc-0";
    PresenceHarness h;
    std::unique_ptr<DiscordPeer> peer;
};

TEST_F(PresenceTest, TheLauncherShakesHandsShowsItselfAndClearsAtStop) {
    DiscordPeer& app = StartPeer();
    {
        // The inner block ends the client's life before the final counts, so lines logged by its
        // destructor would be counted too.
        Presence p(h.Calls());
        p.Start(true);
        // The waits follow the order of the report, because the cursor moves forward: asking for
        // the handshake first would skip both this line and the raw frame.
        ASSERT_EQ(app.Wait("connected"), "connected");
        std::string handshake = frame_payload(app.Wait("frame 0 "));
        EXPECT_EQ(handshake, std::string("{\"v\":1,\"client_id\":\"") + embr_discord_app_id + "\"}");
        ExpectConnected();
        EXPECT_EQ(NextCommand(), set_activity(launcher_activity, 1));
        EXPECT_TRUE(h.WaitLog("discord: showing \"In the launcher\"")) << h.LogText();
        // The app's answer to it.
        EXPECT_TRUE(h.WaitLog("discord: the Discord app shows it")) << h.LogText();
        p.Stop();
        // The clearing command has the process id alone in its arguments.
        EXPECT_EQ(NextCommand(), set_activity("", 2));
        // The cursor is already past the second command's frame, so this is the decoding of the
        // clearing command and not that of the first. The peer prints the keys sorted, hence args
        // before cmd.
        EXPECT_EQ(app.Wait("decoded "),
                  "decoded {\"args\":{\"pid\":" + pid_text() + "},\"cmd\":\"SET_ACTIVITY\",\"nonce\":\"2\"}");
        EXPECT_EQ(app.Wait("closed"), "closed");
    }
    EXPECT_EQ(h.Count("discord: the Discord app shows it"), 1);
    // The three lines are connected, showing and shows it; a clearing by Stop adds none.
    EXPECT_EQ(h.Log().size(), 3u) << h.LogText();
}

TEST_F(PresenceTest, TheGameShowsTheTitleScreenFirstThenItsTextsAtMostEveryFourSeconds) {
    StartPeer();
    Presence p(h.Calls());
    p.Start(false);
    ExpectConnected();
    // No Update has been made yet, so this text is the client's own and the texts callback has not
    // been asked.
    EXPECT_EQ(NextCommand(), set_activity(game_activity("On the title screen", ""), 1));
    ASSERT_TRUE(h.WaitLog("discord: showing \"On the title screen\"")) << h.LogText();

    h.SetTexts("Exploring a dungeon", "Beginner");
    p.Update();
    // Counted from the first send, the clock goes 2000, then 3999 (2000 + 1999), then 4000 ms. The
    // first two are inside the 4 s gap and must send nothing; the last one ends it.
    h.Advance(2000);
    h.SetTexts("Exploring a tower", "Near the Ember Gate");
    p.Update();
    h.Advance(1999);
    // Something that must not happen gives no line to wait for, so the thread gets real time for
    // many passes before the count is read.
    settle();
    EXPECT_EQ(peer->Count("frame 1 "), 1) << "a second activity within 4 s";
    h.Advance(1);  // 4 s after the last send
    // The texts of that moment; the ones in between are never shown.
    EXPECT_EQ(NextCommand(), set_activity(game_activity("Exploring a tower", "Near the Ember Gate"), 2));
    EXPECT_TRUE(h.WaitLog("discord: showing \"Exploring a tower, Near the Ember Gate\"")) << h.LogText();
    // The dungeon texts were replaced while the gap was still running, so they must not turn up in
    // the log either.
    EXPECT_EQ(h.Count("discord: showing \"Exploring a dungeon, Beginner\""), 0);

    // The same texts again send nothing, however long it waits.
    p.Update();
    h.Advance(60000);
    settle();
    EXPECT_EQ(peer->Count("frame 1 "), 2);
    // One call for each of the three updates, including the one whose texts were overtaken and the
    // one that changed nothing. The title screen at the start needed no call.
    EXPECT_EQ(h.text_calls.load(), 3);
}

TEST_F(PresenceTest, UpdatesChangeNothingInTheLauncher) {
    StartPeer();
    Presence p(h.Calls());
    p.Start(true);
    ExpectConnected();
    EXPECT_EQ(NextCommand(), set_activity(launcher_activity, 1));
    h.SetTexts("Playing", "Somewhere");
    p.Update();
    // Ten seconds is well past the 4 s gap, so it is the launcher mode and not the gap that keeps
    // the update from being sent.
    h.Advance(10000);
    settle();
    EXPECT_EQ(h.text_calls.load(), 0);
    EXPECT_EQ(peer->Count("frame 1 "), 1);
}

TEST_F(PresenceTest, HostileTextsCrossThePipeAsValidJsonByteForByte) {
    DiscordPeer& app = StartPeer();
    // A quote, a backslash, a tab, a line feed, another control byte and
    // letters beyond ASCII, then a text longer than the 127 bytes it keeps.
    h.SetTexts("say \"hi\" \\ tab\there\nline\x01 Pr\xc3\xa8s du Ch\xc3\xa2teau", std::string(200, 'x'));
    Presence p(h.Calls());
    p.Start(false);
    // Start has already let the thread run, so this update may come before or after its first
    // pass; the test accepts both orders below.
    p.Update();
    ExpectConnected();
    std::string command = NextCommand();
    // The decoded line is taken right after its frame, here and in the branch below, so that both
    // strings describe the same command.
    std::string decoded = app.Wait("decoded ");
    if (command.find("On the title screen") != std::string::npos) {
        // The first pass came before the update: the texts go out 4 s later.
        h.Advance(4000);
        command = NextCommand();
        decoded = app.Wait("decoded ");
    }
    EXPECT_NE(command.find("\"details\":\"say \\\"hi\\\" \\\\ tab\\u0009here\\u000aline\\u0001 "
                           "Pr\xc3\xa8s du Ch\xc3\xa2teau\""),
              std::string::npos)
        << command;
    // The quotes on both sides are part of the search, so a state of 126 or 128 letters would not
    // match: the 200 given are cut to exactly 127.
    EXPECT_NE(command.find("\"state\":\"" + std::string(127, 'x') + "\""), std::string::npos) << command;
    // Python reads it back to the very same texts.
    EXPECT_NE(decoded.find("\"details\":\"say \\\"hi\\\" \\\\ tab\\there\\nline\\u0001 Pr\\u00e8s du "
                           "Ch\\u00e2teau\""),
              std::string::npos)
        << decoded;
    // Count looks at the whole report, wherever the cursor stands.
    EXPECT_EQ(app.Count("json bad"), 0);
    // The log shows the texts on one line, their control bytes escaped.
    EXPECT_TRUE(
        h.WaitLog("discord: showing \"say \"hi\" \\ tab\\x09here\\x0aline\\x01 Pr\xc3\xa8s du Ch\xc3\xa2teau, " +
                  std::string(127, 'x') + "\""))
        << h.LogText();
}

// Lets a message with line feeds and control bytes be handed to the peer as plain digits. The cast
// to u8 matters: where char is signed, a byte such as 0xC3 would otherwise give a negative index.
// With it, 0xC3 gives digits 12 and 3, "c3".
std::string hex_of(const std::string& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    for (const char c : bytes) {
        hex += digits[u8(c) >> 4];
        hex += digits[u8(c) & 15];
    }
    return hex;
}

// The app's texts reach the log one line each, control characters escaped:
// none forges a line or reaches the terminal as a command.
TEST_F(PresenceTest, TheAppsTextsCannotForgeLinesNorReachTheTerminal) {
    DiscordPeer& app = StartPeer();
    Presence p(h.Calls());
    p.Start(true);
    ExpectConnected();
    NextCommand();
    // The literal is split before "31m" because a hex escape takes in every hex digit that
    // follows: \x9b31 would be read as one escape.
    const std::string message =
        "no\ndiscord: connected to the Discord app: forged\x1b[2J\xc2\x9b"
        "31m";
    // The control bytes stand raw inside the JSON strings, which strict JSON forbids, and the code
    // is a string instead of a number. The client is still expected to read both and to log them
    // escaped.
    app.Say("sendhex 1 " +
            hex_of("{\"evt\":\"ERROR\",\"data\":{\"code\":\"40\r00\",\"message\":\"" + message + "\"}}"));
    const std::string shown = "no\\x0adiscord: connected to the Discord app: forged\\x1b[2J\\xc2\\x9b31m";
    EXPECT_TRUE(h.WaitLog("discord: the Discord app refused the presence: " + shown + " (40\\x0d00)")) << h.LogText();
    // The same message in a close frame takes another path to the log, so it is checked on its
    // own.
    app.Say("sendhex 2 " + hex_of("{\"code\":1000,\"message\":\"" + message + "\"}"));
    EXPECT_TRUE(h.WaitLog("discord: the Discord app closed the connection: " + shown)) << h.LogText();
    // The last byte of a line is its own line end and is left out, which also keeps line[i + 1] in
    // range. Besides the ASCII controls, the pair C2 80 to C2 9F is looked for: it is the UTF-8
    // form of U+0080 to U+009F, among them the one-character terminal escape 9B.
    for (const std::string& line : h.Log()) {
        ASSERT_FALSE(line.empty());
        for (size_t i = 0; i + 1 < line.size(); i++) {
            const u8 c = u8(line[i]);
            EXPECT_FALSE(c < 0x20 || c == 0x7F || (c == 0xC2 && u8(line[i + 1]) <= 0x9F)) << line;
        }
    }
}

TEST_F(PresenceTest, PingsAreAnsweredWithTheirPayloadAndFramesReadTogetherAreTakenInOrder) {
    DiscordPeer& app = StartPeer();
    Presence p(h.Calls());
    p.Start(true);
    ExpectConnected();
    NextCommand();
    // The pong must carry the payload unchanged, spaces included.
    app.Say("ping {\"ping\":\"1 2 3\"}");
    EXPECT_EQ(app.Wait("frame 4 "), "frame 4 {\"ping\":\"1 2 3\"}");
    app.Say("twice");
    // Each wait returns the next pong whatever it holds, so comparing the payloads checks the
    // order as well: a pong for 2 coming first would fail here.
    EXPECT_EQ(app.Wait("frame 4 "), "frame 4 1");
    EXPECT_EQ(app.Wait("frame 4 "), "frame 4 2");
}

TEST_F(PresenceTest, OnlyTheFirstFiveRefusalsAreLogged) {
    DiscordPeer& app = StartPeer();
    Presence p(h.Calls());
    p.Start(true);
    ExpectConnected();
    NextCommand();
    // The number in each text lets the counts below tell which refusals were logged, not just how
    // many.
    for (int i = 1; i <= 7; i++) app.Say("error 4000 refusal " + std::to_string(i));
    // A pong after them: every refusal has been read.
    app.Say("ping after");
    ASSERT_EQ(app.Wait("frame 4 "), "frame 4 after");
    for (int i = 1; i <= 5; i++)
        EXPECT_EQ(h.Count("discord: the Discord app refused the presence: refusal " + std::to_string(i) + " (4000)"), 1)
            << h.LogText();
    EXPECT_EQ(h.Count("discord: the Discord app refused the presence: refusal 6 (4000)"), 0);
    EXPECT_EQ(h.Count("discord: the Discord app refused the presence: refusal 7 (4000)"), 0);
}

TEST_F(PresenceTest, HoldClearsAndDisconnectsAndReleasingReconnectsAtTheNextAttempt) {
    DiscordPeer& app = StartPeer();
    Presence p(h.Calls());
    p.Start(true);
    ExpectConnected();
    EXPECT_EQ(NextCommand(), set_activity(launcher_activity, 1));
    p.Hold(true);
    EXPECT_EQ(NextCommand(), set_activity("", 2));
    EXPECT_EQ(app.Wait("closed"), "closed");
    EXPECT_TRUE(h.WaitLog("discord: the game shows its own Rich Presence: the launcher's cleared")) << h.LogText();
    // Three attempts would fall due in this minute; holding must suppress them.
    h.Advance(60000);
    settle();
    EXPECT_EQ(app.Count("connected"), 1) << "it connected while held";
    // A hold is not the setting being off, and must not be logged as if it were.
    EXPECT_EQ(h.Count("discord: Rich Presence is off (the Game tab's Discord Rich Presence)"), 0);

    p.Hold(false);
    // The attempt after the first connection was due 20 s after it.
    ExpectConnected(2);
    // The nonce runs on across connections: 1 showed, 2 cleared, 3 shows again.
    EXPECT_EQ(NextCommand(), set_activity(launcher_activity, 3));
}

TEST_F(PresenceTest, TurningTheSettingOffClearsAndOnShowsAnewAtTheNextAttempt) {
    DiscordPeer& app = StartPeer();
    Presence p(h.Calls());
    p.Start(false);
    ExpectConnected();
    EXPECT_EQ(NextCommand(), set_activity(game_activity("On the title screen", ""), 1));
    // No call tells the client of the change; its thread finds it by asking the presence_on
    // callback.
    h.on = false;
    EXPECT_EQ(NextCommand(), set_activity("", 2));
    EXPECT_EQ(app.Wait("closed"), "closed");
    EXPECT_TRUE(h.WaitLog("discord: Rich Presence turned off: cleared")) << h.LogText();
    settle();
    // That line says it: not the "is off" one as well.
    EXPECT_EQ(h.Count("discord: Rich Presence is off (the Game tab's Discord Rich Presence)"), 0) << h.LogText();

    h.on = true;
    // The clock has not moved since the first connection, so turning the setting on again must not
    // bring the next attempt forward.
    settle();
    EXPECT_EQ(app.Count("connected"), 1) << "before the next attempt";
    h.Advance(20000);
    ExpectConnected(2);
    // The same texts are shown anew on the new connection.
    EXPECT_EQ(NextCommand(), set_activity(game_activity("On the title screen", ""), 3));
}

TEST_F(PresenceTest, OffFromTheStartIsSaidOncePerOffPeriodAndTouchesNoPipe) {
    DiscordPeer& app = StartPeer();
    h.on = false;
    Presence p(h.Calls());
    p.Start(false);
    ASSERT_TRUE(h.WaitLog("discord: Rich Presence is off (the Game tab's Discord Rich Presence)")) << h.LogText();
    h.Advance(60000);
    settle();
    EXPECT_EQ(h.Count("discord: Rich Presence is off (the Game tab's Discord Rich Presence)"), 1);
    // The counts are read after the stop, so they also cover what stopping might do: connect in
    // order to clear, or log a line.
    p.Stop();
    EXPECT_EQ(app.Count("connected"), 0);
    EXPECT_EQ(h.Log().size(), 1u) << h.LogText();
}

TEST_F(PresenceTest, WithoutAnAppOneLineThenSilentAttemptsUntilItComes) {
    Presence p(h.Calls());
    p.Start(true);
    ASSERT_TRUE(h.WaitLog("discord: no Discord app running on this computer (looked for every 20 s)")) << h.LogText();
    // The pause after each step lets an attempt be made at that time; moving 60 s in one go could
    // let one attempt stand for all three.
    for (int i = 0; i < 3; i++) {
        h.Advance(20000);
        settle();
    }
    EXPECT_EQ(h.Count("discord: no Discord app running on this computer (looked for every 20 s)"), 1);
    DiscordPeer& app = StartPeer();
    settle();
    EXPECT_EQ(app.Count("connected"), 0) << "before the next attempt";
    h.Advance(20000);
    ExpectConnected();
    EXPECT_EQ(NextCommand(), set_activity(launcher_activity, 1));
    EXPECT_TRUE(h.WaitLog("discord: the Discord app shows it"));
    // One line for the missing app, then connected, showing and shows it.
    EXPECT_EQ(h.Log().size(), 4u) << h.LogText();
}

TEST_F(PresenceTest, RefusedHandshakesSayWhyAndAfterThreeTheAttemptsComeEvery120s) {
    DiscordPeer& app = StartPeer();
    // Said before Start, so that the first handshake already goes without a READY.
    app.Say("auto-ready off");
    Presence p(h.Calls());
    p.Start(true);
    for (int i = 1; i <= 3; i++) {
        ASSERT_EQ(app.Wait("handshake "), std::string("handshake ok ") + embr_discord_app_id) << "attempt " << i;
        app.Say("error 4000 Invalid Client ID");
        // The same line comes after each failure, so the wait asks for its i-th appearance. It
        // also makes sure the failure is done with before the clock moves.
        ASSERT_TRUE(h.WaitLog("discord: the Discord app did not take the connection: Invalid Client ID (4000)", i))
            << h.LogText();
        if (i < 3) h.Advance(20000);
    }
    // From the third failure the clock goes to 20000, then 119999 (20000 + 99999), then 120000 ms,
    // and only the last may bring a fourth connection.
    h.Advance(20000);
    settle();
    EXPECT_EQ(app.Count("connected"), 3) << "an attempt 20 s after the third failure";
    h.Advance(99999);
    settle();
    EXPECT_EQ(app.Count("connected"), 3);
    app.Say("auto-ready on");
    h.Advance(1);
    ExpectConnected();
    EXPECT_EQ(NextCommand(), set_activity(launcher_activity, 1));
    // A good handshake starts the count again: the next failure retries in 20 s.
    app.Say("hangup");
    ASSERT_TRUE(h.WaitLog("discord: the Discord app closed the connection (looked for again in 20 s)")) << h.LogText();
    app.Say("auto-ready off");
    h.Advance(20000);
    ASSERT_EQ(app.Wait("handshake "), std::string("handshake ok ") + embr_discord_app_id);
    app.Say("error 4000 Invalid Client ID");
    // Four in total: three before the good connection and this one. Had the count of failures run
    // on, the attempt expected after the next 20 s would be 120 s away.
    ASSERT_TRUE(h.WaitLog("discord: the Discord app did not take the connection: Invalid Client ID (4000)", 4));
    h.Advance(20000);
    EXPECT_EQ(app.Wait("handshake "), std::string("handshake ok ") + embr_discord_app_id);
}

TEST_F(PresenceTest, ACloseFrameDuringTheHandshakeIsItsError) {
    DiscordPeer& app = StartPeer();
    app.Say("auto-ready off");
    Presence p(h.Calls());
    p.Start(true);
    ASSERT_EQ(app.Wait("handshake "), std::string("handshake ok ") + embr_discord_app_id);
    // Sent ahead of the close frame, so by the time the failure is logged the ping has been read
    // too, and the missing pong is a real result.
    app.Say("ping dropped while it shakes hands");
    app.Say("close 4001 Invalid Origin");
    EXPECT_TRUE(h.WaitLog("discord: the Discord app did not take the connection: Invalid Origin (4001)"))
        << h.LogText();
    EXPECT_EQ(app.Count("frame 4 "), 0);
}

// The log is compared by whole lines, so the wait below also proves that no reason follows the
// text. With sleeps cut to 4 ms, the 250 of them take about a second of real time, far inside the
// 20 s allowed.
TEST_F(PresenceTest, AnAppThatNeverSaysReadyFailsTheHandshakeWithoutAReason) {
    DiscordPeer& app = StartPeer();
    app.Say("auto-ready off");
    Presence p(h.Calls());
    p.Start(true);
    ASSERT_EQ(app.Wait("handshake "), std::string("handshake ok ") + embr_discord_app_id);
    // Fifty turns of five sleeps.
    EXPECT_TRUE(h.WaitLog("discord: the Discord app did not take the connection", 1, 20000)) << h.LogText();
    EXPECT_EQ(app.Wait("closed"), "closed");
}

TEST_F(PresenceTest, TheAppGoingAwayAndComingBackIsFollowed) {
    DiscordPeer& app = StartPeer();
    Presence p(h.Calls());
    p.Start(true);
    ExpectConnected();
    EXPECT_EQ(NextCommand(), set_activity(launcher_activity, 1));

    // Gone mid-frame.
    app.Say("half");
    ASSERT_TRUE(h.WaitLog("discord: the Discord app closed the connection (looked for again in 20 s)")) << h.LogText();
    // One millisecond short of the 20 s named in the log line; the next step of 1 ms completes
    // them.
    h.Advance(19999);
    settle();
    EXPECT_EQ(app.Count("connected"), 1);
    h.Advance(1);
    ExpectConnected(2);
    // Nonce 2 directly after 1: no clearing command was counted for the connection that broke.
    EXPECT_EQ(NextCommand(), set_activity(launcher_activity, 2));

    // The app's own close frame.
    app.Say("close 1000 the app is quitting");
    ASSERT_TRUE(h.WaitLog("discord: the Discord app closed the connection: the app is quitting")) << h.LogText();
    EXPECT_EQ(app.Wait("closed"), "closed");

    // Quit altogether, then started again.
    app.Say("unlisten");
    h.Advance(20000);
    ASSERT_TRUE(h.WaitLog("discord: no Discord app running on this computer (looked for every 20 s)")) << h.LogText();
    app.Say("listen");
    // The socket must be open before the clock moves. An attempt made too early would fail, and
    // the next would be due 20 s later on a clock that nobody moves.
    ASSERT_EQ(app.Wait("listening"), "listening");
    h.Advance(20000);
    ExpectConnected(3);
    EXPECT_EQ(NextCommand(), set_activity(launcher_activity, 3));
    // Said once on each connection.
    EXPECT_TRUE(h.WaitLog("discord: the Discord app shows it", 3)) << h.LogText();
}

TEST_F(PresenceTest, AFrameLengthAboveOneMebibyteClosesTheConnectionAtOnce) {
    DiscordPeer& app = StartPeer();
    Presence p(h.Calls());
    p.Start(true);
    ExpectConnected();
    NextCommand();
    // The answer to the first activity is the last line expected on this connection; without
    // waiting for it, it could arrive after the size is taken and spoil the comparison.
    ASSERT_TRUE(h.WaitLog("discord: the Discord app shows it"));
    const size_t lines = h.Log().size();
    app.Say("huge");
    EXPECT_EQ(app.Wait("closed"), "closed");
    settle();
    EXPECT_EQ(h.Log().size(), lines) << "nothing is said of it: " << h.LogText();
    // The connection is given up without a word, yet the usual attempt 20 s later must still be
    // made.
    h.Advance(20000);
    ExpectConnected(2);
}

TEST_F(PresenceTest, EmptyNoDiscordSwitchStartsNothing) {
    DiscordPeer& app = StartPeer();
    plat::env_set("EMBR_NO_DISCORD", "");
    Presence p(h.Calls());
    p.Start(true);
    p.Update();
    p.Hold(true);
    p.Hold(false);
    settle();
    p.Stop();
    // TearDown removes the pipe variable alone, so this test clears its own.
    plat::env_unset("EMBR_NO_DISCORD");
    EXPECT_EQ(app.Count("connected"), 0);
    EXPECT_TRUE(h.Log().empty()) << h.LogText();
    EXPECT_EQ(h.text_calls.load(), 0);
}

TEST_F(PresenceTest, TheModuleStartsOnceAndNotAgainAfterStop) {
    DiscordPeer& app = StartPeer();
    Presence p(h.Calls());
    p.Start(true);
    // The launcher activity expected below is what shows that this call did not switch the client
    // to the game's mode.
    p.Start(false);  // no second thread, and still the launcher
    ExpectConnected();
    EXPECT_EQ(NextCommand(), set_activity(launcher_activity, 1));
    p.Stop();
    EXPECT_EQ(NextCommand(), set_activity("", 2));
    p.Start(true);
    // A minute makes further attempts due, so a thread started by the last call would show itself
    // as a second connection.
    h.Advance(60000);
    settle();
    EXPECT_EQ(app.Count("connected"), 1);
}

TEST_F(PresenceTest, StopDuringTheHandshakeIsQuickOnTheRealClock) {
    DiscordPeer& app = StartPeer();
    app.Say("auto-ready off");
    // The cap is a plain field that the client's thread reads, so it is set before the thread
    // exists. At 2^62 ns, about 146 years, it no longer shortens a wait.
    h.real_limit_ns = i64(1) << 62;  // every wait as long as asked
    Presence p(h.Calls());
    p.Start(true);
    ASSERT_EQ(app.Wait("handshake "), std::string("handshake ok ") + embr_discord_app_id);
    // The real clock is needed here, as the harness's own stands still unless the test moves it.
    const auto before = std::chrono::steady_clock::now();
    p.Stop();
    const auto took = std::chrono::steady_clock::now() - before;
    EXPECT_LT(took, std::chrono::milliseconds(1000));
    EXPECT_EQ(app.Wait("closed"), "closed");
    // Nothing was shown, so nothing is cleared, and nothing is said.
    EXPECT_EQ(app.Count("frame 1 "), 0);
    EXPECT_TRUE(h.Log().empty()) << h.LogText();
}

// An app (or any program on the pipe) that sends as fast as it can, before
// its READY or after it: the program's end still ends the client at once.
TEST_F(PresenceTest, AStopEndsTheClientAtOnceWhateverTheAppSends) {
    const struct {
        const char* flood;
        bool ready;         // sent after READY, else during the handshake
        bool deaf = false;  // and nothing of the client's read: its pipe fills up
    } cases[] = {{"error", false}, {"empty", false}, {"ping", false},     {"error", true},
                 {"empty", true},  {"ping", true},   {"ping", true, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.flood) + (c.ready ? " after READY" : " during the handshake"));
        // A harness for each case, because WaitLog counts from the start of the log and a line
        // left by an earlier case would satisfy it at once. It is declared before the client and
        // so outlives it.
        PresenceHarness harness;
        harness.real_limit_ns = i64(1) << 62;  // every wait as long as asked
        peer = std::make_unique<DiscordPeer>(socket, dir / ("report-" + std::string(c.flood) + ".txt"));
        if (!c.ready) peer->Say("auto-ready off");
        auto p = std::make_unique<Presence>(harness.Calls());
        p->Start(true);
        ASSERT_EQ(peer->Wait("handshake "), std::string("handshake ok ") + embr_discord_app_id);
        if (c.ready) ASSERT_TRUE(harness.WaitLog("discord: connected to the Discord app: Rich Presence on"));
        // Comes before the flood, so that the client's pongs pile up unread from the beginning and
        // its writes have nowhere to go.
        if (c.deaf) peer->Say("deaf on");
        peer->Say(std::string("flood ") + c.flood);
        // Long enough for a good many mebibytes to come.
        std::this_thread::sleep_for(std::chrono::milliseconds(c.deaf ? 1600 : 700));
        const auto before = std::chrono::steady_clock::now();
        p->Stop();
        const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - before).count();
        std::printf("stop with a flood of %s frames %s%s: %.3f s\n", c.flood, c.ready ? "after READY" : "before it",
                    c.deaf ? ", the peer reading nothing" : "", took);
        EXPECT_LT(took, 0.5);
        peer->Say("flood off");
        if (c.deaf) peer->Say("deaf off");
        // With no frame sent the case would have proved nothing about stopping under a flood.
        EXPECT_NE(peer->Wait("flooded "), "flooded 0");
        // The pipe was closed (by the stop, or before it by a handshake the
        // app's frames failed); the peer may tell it before or after.
        for (int i = 0; i < 1000 && peer->Count("closed") == 0; i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_EQ(peer->Count("closed"), 1);
        // The client goes first, then the peer, so that the next round can open the same socket
        // path.
        p.reset();
        peer.reset();
    }
}

// Points the runtime folder at one of its own, so that the search for a pipe sees just the sockets
// a test puts there and not those of an app on this computer.
class PipeChoiceTest : public ::testing::Test {
protected:
    void SetUp() override {
        plat::env_unset("EMBR_NO_DISCORD");
        plat::env_unset("EMBR_DISCORD_PIPE");
        // A string cannot be made from a null pointer, hence the fallback to "". The flag then
        // tells a variable that was not set from one that was set to "", so that TearDown restores
        // the right one of the two.
        saved_ = plat::env_get("XDG_RUNTIME_DIR") ? plat::env_get("XDG_RUNTIME_DIR") : "";
        had_ = plat::env_get("XDG_RUNTIME_DIR") != nullptr;
        plat::env_set("XDG_RUNTIME_DIR", dir.path().c_str());
    }
    void TearDown() override {
        plat::env_unset("EMBR_DISCORD_PIPE");
        if (had_)
            plat::env_set("XDG_RUNTIME_DIR", saved_.c_str());
        else
            plat::env_unset("XDG_RUNTIME_DIR");
    }
    TempFolder dir{"pipes"};
    PresenceHarness h;

private:
    std::string saved_;
    bool had_ = false;
};

TEST_F(PipeChoiceTest, TheSwitchNamesTheOnlyPipeTriedEvenWhenDiscordIpc0IsThere) {
    DiscordPeer zero(dir / "discord-ipc-0", dir / "zero.txt");
    DiscordPeer named(dir / "my-discord", dir / "named.txt");
    // The name has no folder in it and is still found, because the client looks for it in the
    // runtime folder.
    plat::env_set("EMBR_DISCORD_PIPE", "my-discord");
    Presence p(h.Calls());
    p.Start(true);
    EXPECT_EQ(named.Wait("handshake "), std::string("handshake ok ") + embr_discord_app_id);
    named.Say("hangup");
    ASSERT_TRUE(h.WaitLog("discord: the Discord app closed the connection (looked for again in 20 s)")) << h.LogText();
    named.Say("unlisten");
    // The named pipe is now gone while discord-ipc-0 still listens, so the line about no app shows
    // that the client does not fall back on the other.
    h.Advance(20000);
    ASSERT_TRUE(h.WaitLog("discord: no Discord app running on this computer (looked for every 20 s)")) << h.LogText();
    EXPECT_EQ(zero.Count("connected"), 0);
}

TEST_F(PipeChoiceTest, TheRuntimeFolderIsSearchedPastASocketNobodyListensOn) {
    DiscordPeer one(dir / "discord-ipc-1", dir / "one.txt");
    one.Say("stale " + (dir / "discord-ipc-0"));
    // Waiting for the peer's word makes sure the dead socket is in place before the search starts;
    // otherwise the client might find no file there and the test would miss its case.
    ASSERT_EQ(one.Wait("stale "), "stale " + (dir / "discord-ipc-0"));
    Presence p(h.Calls());
    p.Start(true);
    EXPECT_EQ(one.Wait("handshake "), std::string("handshake ok ") + embr_discord_app_id);
    EXPECT_TRUE(h.WaitLog("discord: connected to the Discord app: Rich Presence on")) << h.LogText();
}

}  // namespace
