// The IPC pieces on their own: the JSON escaper and member reader, frames
// taken from the inbox, the activity object and the SET_ACTIVITY command,
// the pipes tried; and bounded random mutations of what the app may send.
#include "discord/ipc.h"

#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <string>
#include <vector>

#include "expected.h"
#include "platform/system.h"

namespace {

// The expected json includes the enclosing quotes, which the escaper adds itself.
struct EscapeCase {
    std::string text, json;
};

TEST(DiscordJson, EscapesQuotesBackslashesAndEveryControlByteOnly) {
    const std::vector<EscapeCase> cases = {
        {"", "\"\""},
        {"Playing", "\"Playing\""},
        {"a \"quote\"", "\"a \\\"quote\\\"\""},
        {"back\\slash", "\"back\\\\slash\""},
        {"tab\there", "\"tab\\u0009here\""},
        {"line\nfeed\r", "\"line\\u000afeed\\u000d\""},
        {std::string("nul\0byte", 8), "\"nul\\u0000byte\""},
        {"\x1f\x7f", "\"\\u001f\x7f\""},
        {"/ stays", "\"/ stays\""},
        // UTF-8 byte for byte, a broken sequence included.
        {"Pr\xc3\xa8s \xe2\x80\x94 \xff", "\"Pr\xc3\xa8s \xe2\x80\x94 \xff\""},
    };
    for (const EscapeCase& c : cases) EXPECT_EQ(embr_discord_json_escape(c.text), c.json) << c.json;
}

// An empty value stands for a missing member, an unfinished one and one that really is empty; the
// reader's result does not tell them apart.
struct MemberCase {
    std::string json;
    const char* name;
    std::string value;
};

// The reader searches text and does not parse. A quoted value without its closing quote gives
// nothing, while a bare one may also end with the text, so an unfinished "code":42 still gives 42.
// In the last case the first "evt" is a value with a comma after it instead of a colon, and the
// search does not go on to the real member.
TEST(DiscordJson, TheMemberReaderTakesTheFirstMemberOfThatName) {
    const std::vector<MemberCase> cases = {
        {"{\"evt\":\"READY\"}", "evt", "READY"},
        {"{\"evt\": \"READY\"}", "evt", "READY"},
        {"{\"evt\" : \t\"READY\"}", "evt", "READY"},
        {"{\"evt\":null,\"x\":1}", "evt", "null"},
        {"{\"data\":{\"code\":4000,\"message\":\"bad\"},\"evt\":\"ERROR\"}", "code", "4000"},
        {"{\"data\":{\"code\":4000}}", "code", "4000"},
        {"{\"code\":42", "code", "42"},
        // Nesting means nothing: the first one wins.
        {"{\"data\":{\"message\":\"inner\"},\"message\":\"outer\"}", "message", "inner"},
        // Escapes are kept; the value ends at the next quote whatever it is.
        {"{\"message\":\"a\\nb\"}", "message", "a\\nb"},
        {"{\"message\":\"say \\\"hi\\\"\"}", "message", "say \\"},
        {"{\"evt\":\"READY", "evt", ""},
        {"{\"evt\"", "evt", ""},
        {"{\"evt\": ", "evt", ""},
        {"{\"evt\":\"\"}", "evt", ""},
        {"{\"other\":1}", "evt", ""},
        {"", "evt", ""},
        // A value that reads as the name counts too.
        {"{\"a\":\"evt\",\"evt\":\"READY\"}", "evt", ""},
    };
    for (const MemberCase& c : cases) EXPECT_EQ(embr_discord_json_member(c.json, c.name), c.value) << c.json;
}

TEST(DiscordFrames, HalfAFrameWaitsAndTwoFramesInOnePieceAreBothTakenInOrder) {
    DiscordConnection c;
    const std::string one = embr_discord_frame_bytes(1, "{\"evt\":\"READY\"}");
    ASSERT_EQ(one.size(), 8u + 15u);
    // The header is two little-endian 32-bit numbers, the opcode (1) and then the payload's length
    // (15, 0x0f). The length argument 8 keeps the NUL bytes in the expected string.
    EXPECT_EQ(one.substr(0, 8), std::string("\x01\0\0\0\x0f\0\0\0", 8));

    const std::string twenty = embr_discord_frame_bytes(3, "123456789012");
    ASSERT_EQ(twenty.size(), 20u);
    DiscordFrame f;
    // Twelve bytes are the whole header and 4 of the 12 payload bytes: the length is known, but
    // the frame is not complete, so the take must return 0 and leave the inbox as it was.
    c.inbox = twenty.substr(0, 12);
    EXPECT_EQ(embr_discord_take(c, &f), 0);
    EXPECT_EQ(c.inbox.size(), 12u);
    c.inbox += twenty.substr(12);
    ASSERT_EQ(embr_discord_take(c, &f), 1);
    EXPECT_EQ(f.opcode, 3u);
    EXPECT_EQ(f.payload, "123456789012");
    EXPECT_TRUE(c.inbox.empty());

    // A whole frame of 23 bytes, one of 8 with an empty payload, and 5 bytes that are not even a
    // full header. An empty payload is still a frame and returns 1, not 0.
    c.inbox = one + embr_discord_frame_bytes(4, "") + embr_discord_frame_bytes(2, "x").substr(0, 5);
    ASSERT_EQ(embr_discord_take(c, &f), 1);
    EXPECT_EQ(f.opcode, 1u);
    EXPECT_EQ(f.payload, "{\"evt\":\"READY\"}");
    ASSERT_EQ(embr_discord_take(c, &f), 1);
    EXPECT_EQ(f.opcode, 4u);
    EXPECT_EQ(f.payload, "");
    EXPECT_EQ(embr_discord_take(c, &f), 0);
    // Counted with embr_discord_untaken and not by the inbox's size, since bytes of frames already
    // taken may still lie at its front.
    EXPECT_EQ(embr_discord_untaken(c), 5u);
}

// A peer's many small frames cost no more than their bytes: they are taken
// where they lie, and the bytes of those taken go at the next read, at once.
TEST(DiscordFrames, AMebibyteOfEmptyFramesIsTakenInPlace) {
    DiscordConnection c;
    // With the limit at 1048576 this is 131073 frames of 8 bytes, together just over what a single
    // payload may hold: the limit is for one frame, not for the inbox.
    const size_t frames = (size_t(discord_frame_limit) + 8) / 8;
    c.inbox.reserve(frames * 8 + 5);
    for (size_t i = 0; i < frames; i++) c.inbox += embr_discord_frame_bytes(i % 5, "");
    c.inbox += embr_discord_frame_bytes(1, "x").substr(0, 5);
    const char* const bytes = c.inbox.data();
    const auto start = std::chrono::steady_clock::now();
    DiscordFrame f;
    size_t taken = 0;
    while (embr_discord_take(c, &f) == 1) {
        // The opcodes run 0 to 4 and round again, so a frame skipped or taken twice shows at once
        // as a wrong opcode.
        ASSERT_EQ(f.opcode, taken % 5);
        ASSERT_EQ(f.payload, "");
        taken++;
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(taken, frames);
    EXPECT_EQ(embr_discord_untaken(c), 5u);
    // In place: not a byte moved (moving what is left after every frame
    // takes many seconds for so many).
    EXPECT_EQ(c.inbox.data(), bytes);
    EXPECT_LT(seconds, 2.0);
}

TEST(DiscordFrames, ALengthAboveOneMebibyteIsNeverWaitedFor) {
    DiscordConnection c;
    DiscordFrame f;
    // Exactly the limit is waited for.
    c.inbox = std::string("\x01\0\0\0\0\0\x10\0", 8) + "abc";
    EXPECT_EQ(embr_discord_take(c, &f), 0);
    EXPECT_EQ(c.inbox.size(), 11u);
    // The length bytes read 0x00100001, one more than the limit of 0x00100000 above. The refusal
    // comes from the header alone, with 3 payload bytes there, and drops the whole inbox.
    c.inbox = std::string("\x01\0\0\0\x01\0\x10\0", 8) + "abc";
    EXPECT_EQ(embr_discord_take(c, &f), -1);
    EXPECT_TRUE(c.inbox.empty());
    EXPECT_FALSE(embr_discord_connected(c));
    // The largest length there is: 8 more in 32-bit arithmetic would wrap to 7 and look like a
    // frame that has already arrived, so the length has to be checked before it is added to.
    c.inbox = std::string("\x01\0\0\0\xff\xff\xff\xff", 8);
    EXPECT_EQ(embr_discord_take(c, &f), -1);
}

TEST(DiscordMessages, TheHandshakeNamesTheApplication) {
    // The id goes out as a JSON string. Nineteen digits are more than a double holds exactly, and
    // the quotes keep them whole.
    EXPECT_EQ(embr_discord_handshake("1234567890123456789"), "{\"v\":1,\"client_id\":\"1234567890123456789\"}");
    EXPECT_EQ(std::string(embr_discord_app_id).size(), 19u);
}

TEST(DiscordMessages, TheActivityObjectOfTheLauncherAndOfTheGame) {
    std::string summary;
    Wanted launcher;
    launcher.launcher = true;
    launcher.details = "ignored";
    launcher.state = "ignored too";
    // The launcher flag wins over both texts, and the start time passed in is left out too.
    EXPECT_EQ(embr_discord_activity(launcher, 1765000000, &summary),
              "{\"details\":\"In the launcher\"," + expected_buttons() + "}");
    EXPECT_EQ(summary, "In the launcher");

    // A fresh Wanted is the game with empty texts, which gives the title screen line and no state
    // member.
    Wanted game;
    EXPECT_EQ(embr_discord_activity(game, 1765000000, &summary),
              "{\"details\":\"On the title screen\",\"timestamps\":{\"start\":1765000000}," + expected_buttons() + "}");
    EXPECT_EQ(summary, "On the title screen");

    game.details = "In a dungeon";
    game.state = "Near \"the\" Gate";
    // A start of 0 means no timestamps. The quotes are escaped in the object only; the summary
    // keeps the text as it was.
    EXPECT_EQ(embr_discord_activity(game, 0, &summary),
              "{\"details\":\"In a dungeon\",\"state\":\"Near \\\"the\\\" Gate\"," + expected_buttons() + "}");
    EXPECT_EQ(summary, "In a dungeon, Near \"the\" Gate");

    game.state = "";
    // Without a state the summary has no trailing comma. The next check shows that only 0 leaves
    // the start out, a negative one being written, and that the summary pointer may be null.
    embr_discord_activity(game, -5, &summary);
    EXPECT_EQ(summary, "In a dungeon");
    EXPECT_NE(embr_discord_activity(game, -5, nullptr).find("{\"start\":-5}"), std::string::npos);
}

TEST(DiscordMessages, CommandsCountTheirNoncesAndTheClearingOneHasThePidAlone) {
    // The counter is raised before it is used, so the first command from 0 carries "1".
    u32 nonce = 0;
    const std::string pid = std::to_string(plat::process_id());
    EXPECT_EQ(
        embr_discord_args("{\"details\":\"x\"}", &nonce),
        "{\"cmd\":\"SET_ACTIVITY\",\"args\":{\"pid\":" + pid + ",\"activity\":{\"details\":\"x\"}},\"nonce\":\"1\"}");
    // An empty activity leaves the member out altogether, neither null nor an empty object; this
    // is the command that clears.
    EXPECT_EQ(embr_discord_args("", &nonce),
              "{\"cmd\":\"SET_ACTIVITY\",\"args\":{\"pid\":" + pid + "},\"nonce\":\"2\"}");
    EXPECT_EQ(nonce, 2u);
    // The unsigned counter wraps from 4294967295 to 0, and "0" is sent like any other nonce.
    nonce = 0xFFFFFFFF;
    EXPECT_NE(embr_discord_args("", &nonce).find("\"nonce\":\"0\""), std::string::npos);
}

TEST(DiscordPipes, TheSwitchNamesOnePipeAndOtherwiseTheTenNumbersComeInOrder) {
    // An absolute path is taken as it stands and gives one entry; a bare name is put into each
    // candidate folder, so it may give several.
    EXPECT_EQ(embr_discord_pipe_paths("/run/x/custom"), std::vector<std::string>{"/run/x/custom"});
    std::vector<std::string> named = embr_discord_pipe_paths("custom");
    ASSERT_FALSE(named.empty());
    for (const std::string& p : named) EXPECT_EQ(p.substr(p.size() - 7), "/custom");

    std::vector<std::string> all = embr_discord_pipe_paths(nullptr);
    // The number of folders depends on the machine, so it is asked for here. The pipe number is
    // the outer order: with 3 folders, entries 0 to 2 end in 0 and entries 3 to 5 in 1.
    const size_t folders = plat::local_pipe_paths("x").size();
    ASSERT_EQ(all.size(), 10 * folders);
    for (size_t i = 0; i < all.size(); i++) {
        const std::string tail = "/discord-ipc-" + std::to_string(i / folders);
        EXPECT_EQ(all[i].substr(all[i].size() - tail.size()), tail) << all[i];
    }
}

// What the app's answers look like, for mutating.
const std::vector<std::string> answer_samples = {
    "{\"cmd\":\"DISPATCH\",\"data\":{\"v\":1,\"config\":{\"cdn_host\":\"cdn\"}},\"evt\":\"READY\",\"nonce\":null}",
    "{\"cmd\":\"SET_ACTIVITY\",\"data\":{\"code\":4000,\"message\":\"child \\\"activity\\\" fails\"},\"evt\":\"ERROR\","
    "\"nonce\":\"3\"}",
    "{\"code\":4001,\"message\":\"Invalid Origin\"}",
    "{\"cmd\":\"SET_ACTIVITY\",\"data\":{\"details\":\"In the launcher\"},\"evt\":null,\"nonce\":\"1\"}",
};

// Makes one to six random edits on its own copy: overwrite a byte, insert one, erase up to 8, cut
// the end off, or repeat a piece of up to 15 bytes.
std::string mutate(std::string s, std::mt19937& rng) {
    // The NUL in the middle is meant to be drawn as well; sizeof counts it, and the minus 1 leaves
    // out only the terminator.
    const char interesting[] = "\"\\:,{} \t\0nulREADY";
    int edits = 1 + int(rng() % 6);
    for (int e = 0; e < edits; e++) {
        // May equal the size, which is valid for inserting and cutting; overwriting and erasing
        // check for it first.
        const size_t at = s.empty() ? 0 : rng() % (s.size() + 1);
        switch (rng() % 5) {
        case 0:
            if (!s.empty() && at < s.size()) s[at] = char(rng());
            break;
        case 1: s.insert(at, 1, interesting[rng() % (sizeof interesting - 1)]); break;
        case 2:
            if (at < s.size()) s.erase(at, 1 + rng() % 8);
            break;
        case 3: s.resize(at); break;
        default: s.insert(at, s.substr(rng() % (s.size() + 1), rng() % 16)); break;
        }
    }
    return s;
}

TEST(DiscordFuzz, TheMemberReaderOnMutatedAnswersGivesOnlyTextOfTheAnswer) {
    // The seed is fixed, so a failing round comes back when the same build runs again.
    std::mt19937 rng(0xD15C0);
    // The empty name and the lone quote are there to upset a search that puts quotes around the
    // name.
    const char* names[] = {"evt", "cmd", "message", "code", "nonce", "data", "", "\""};
    for (int i = 0; i < 30000; i++) {
        const std::string json = mutate(answer_samples[rng() % answer_samples.size()], rng);
        for (const char* name : names) {
            const std::string value = embr_discord_json_member(json, name);
            // Whatever it finds is a piece of the text, never more.
            if (!value.empty()) {
                ASSERT_NE(json.find(value), std::string::npos) << json;
            }
        }
    }
}

TEST(DiscordFuzz, TheFrameReaderOnRandomBytesInRandomPiecesKeepsItsBounds) {
    std::mt19937 rng(0xF2A3E);
    for (int run = 0; run < 3000; run++) {
        // Frames, some good, some with mangled headers, cut anywhere.
        std::string stream;
        const int frames = 1 + int(rng() % 6);
        for (int f = 0; f < frames; f++) {
            std::string frame = embr_discord_frame_bytes(rng() % 6, mutate(answer_samples[rng() % 4], rng));
            // One frame in four is changed again after framing, so its header may no longer fit
            // its payload. Frames behind it may then be read from the wrong place, which is why
            // the checks below count bytes and do not compare contents.
            if (rng() % 4 == 0) frame = mutate(frame, rng);
            stream += frame;
        }
        DiscordConnection c;
        size_t fed = 0, taken = 0;
        bool closed = false;
        while (fed < stream.size() && !closed) {
            // Pieces of 1 to 64 bytes, so a header of 8 can be split between two of them.
            const size_t n = std::min(stream.size() - fed, size_t(1 + rng() % 64));
            c.inbox.append(stream, fed, n);
            fed += n;
            DiscordFrame frame;
            for (;;) {
                const size_t before = embr_discord_untaken(c);
                int r = embr_discord_take(c, &frame);
                if (r == 0) break;
                if (r < 0) {
                    closed = true;
                    ASSERT_TRUE(c.inbox.empty());
                    break;
                }
                ASSERT_LE(frame.payload.size(), size_t(discord_frame_limit));
                // Each take must use up exactly its header and payload, whatever still lies in the
                // inbox.
                ASSERT_EQ(before - embr_discord_untaken(c), 8 + frame.payload.size());
                taken += 8 + frame.payload.size();
            }
        }
        // Nothing lost and nothing made up: what was taken and what waits
        // is what came.
        if (!closed) {
            ASSERT_EQ(taken + embr_discord_untaken(c), stream.size());
        }
    }
}

}  // namespace
