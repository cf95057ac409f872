// APT through its command buffers: the lock and events, parameters between
// the game and the library applets, the software keyboard with a scripted
// name box, the Mii selector and the applets that close at once.
#include "guest/services/apt.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "guest/cpu/guest_mem.h"
#include "guest/kernel/kernel.h"
#include "guest/services/service.h"
#include "overlay/overlay.h"
#include "service_client.h"

using namespace svct;

namespace {

// The name box the keyboard opens: it remembers what it was asked, and the
// test answers for the player through apt_swkbd_finish.
struct NameBox {
    int opened = 0;
    std::string offered;
    int letters = 0;
};
// The fixture does not clear this, so a test that reads it assigns g_box = {} before the keyboard
// opens.
NameBox g_box;

constexpr u32 parameter_address = 0x00600000;
constexpr u32 block_address = 0x00610000;
constexpr u32 receive_address = 0x00620000;

// A keyboard's start as the game makes it.
struct KeyboardStart {
    u32 buttons = 1;  // minus 1
    u16 max_length = 10;
    i32 initial = -1;  // offset of the offered text in the text block
    std::vector<u16> block_text;
    u32 block_size = 0x100;
};

// Fills 0x1000 bytes with 0xCC whatever block_size says, so that a write past the block's end, or
// one that should not happen, shows up. The object may be given a smaller size than its text
// needs. With a text in block_text, initial must be 0 or more, since it is added to the block's
// address.
u32 make_text_block(const KeyboardStart& k) {
    fill_bytes(block_address, 0x1000, 0xCC);
    for (size_t i = 0; i < k.block_text.size(); i++)
        write16(block_address + u32(k.initial) + 2 * u32(i), k.block_text[i]);
    KernelObject* block = kernel_object_new(kernel_kind_shmem);
    block->address = block_address;
    block->size = k.block_size;
    return kernel_handle_insert(block);
}

// Builds the parameter record and the text block, then starts the applet. In the header 0x001E0084
// the 0x84 stands for two plain words and four translated ones, so six words follow: applet, size,
// 0, the block's handle, the buffer descriptor and its address.
const u32* start_keyboard(Client& c, const KeyboardStart& k) {
    fill_bytes(parameter_address, apt_parameter_bytes, 0);
    write32(parameter_address + 0x04, k.buttons);
    write16(parameter_address + 0x20, k.max_length);
    write32(parameter_address + 0x120, u32(k.initial));
    // Fields the keyboard writes on closing start out as stale bytes.
    fill_bytes(parameter_address + 0x138, 0x10, 0xEE);
    u32 block = make_text_block(k);
    return c.send("APT:U", {0x001E0084, apt_applet_keyboard, apt_parameter_bytes, 0, block,
                            apt_parameter_bytes << 14 | 2, parameter_address});
}

// Id 0x0D takes the waiting parameter and 0x0E only looks at it. The receive buffer must be set
// before the send, as the reply's bytes go there. The pointer returned is into the client's
// command buffer, so its words must be read before the next send.
const u32* receive(Client& c, u32 id, u32 buffer_size, u32 wanted = 0x1000) {
    c.set_receive_buffer(buffer_size << 14 | 2, receive_address);
    return c.send("APT:U", {id << 16 | 0x80, 0x300, wanted});
}

// The reply of ReceiveParameter or GlanceParameter.
struct Parameter {
    u32 sender, signal, length, handle;
    bool operator==(const Parameter&) const = default;
};
// Checks the words that are the same in every such reply and returns the others. 0x104 in the
// header means four plain words (r[1] to r[4]) and four translated ones (r[5] to r[8]). The
// descriptor repeats the length: 256 bytes give 0x400002. It expects the buffer at
// receive_address, so a test that puts it elsewhere reads the words itself.
Parameter parameter_of(const u32* r, u32 id) {
    EXPECT_EQ(r[0], id << 16 | 0x104);
    EXPECT_EQ(r[1], 0u);
    EXPECT_EQ(r[5], 0x10u);
    EXPECT_EQ(r[7], r[4] << 14 | 2);
    EXPECT_EQ(r[8], receive_address);
    return {r[2], r[3], r[4], r[6]};
}

// CRC-16/XMODEM, byte by byte through a table (the reply's is bit by bit).
u16 crc16(const u8* bytes, size_t n) {
    static u16 table[256];
    // table[1] tells whether the table is built: it is 0x1021 afterwards, while table[0] stays 0
    // and could not tell.
    if (!table[1])
        for (u32 i = 0; i < 256; i++) {
            u16 c = u16(i << 8);
            for (int b = 0; b < 8; b++) c = u16(c & 0x8000 ? (c << 1) ^ 0x1021 : c << 1);
            table[i] = c;
        }
    u16 crc = 0;
    for (size_t i = 0; i < n; i++) crc = u16(crc << 8 ^ table[(crc >> 8 ^ bytes[i]) & 0xFF]);
    return crc;
}

// Returns without an answer, so the keyboard stays open until the test calls apt_swkbd_finish.
void fake_prompt_name(const char* initial_text, int max_letters) {
    g_box.opened++;
    g_box.offered = initial_text;
    g_box.letters = max_letters;
}

class Apt : public ksvc::OnHostClock {
protected:
    void SetUp() override {
        ksvc::OnHostClock::SetUp();
        ServiceHostCalls host{};
        host.prompt_name = fake_prompt_name;
        services_set_host_calls(host);
    }
};

}  // namespace

TEST_F(Apt, InitializeMakesTwoEventsAndQueuesAWakeUp) {
    Client c;
    const u32* r = c.send("APT:U", {0x00020080, 0x300, 0});
    ASSERT_EQ(r[0], 0x00020043u);
    EXPECT_EQ(r[1], 0u);
    // The header's 0x43 counts one plain word, the result, and three translated ones: this
    // descriptor and the two handles at r[3] and r[4].
    EXPECT_EQ(r[2], 0x04000000u);
    KernelObject* notification = kernel_handle_object(r[3]);
    KernelObject* parameter = kernel_handle_object(r[4]);
    ASSERT_NE(notification, nullptr);
    ASSERT_NE(parameter, nullptr);
    EXPECT_NE(notification, parameter);
    EXPECT_EQ(notification->kind, u32(kernel_kind_event));
    EXPECT_EQ(parameter->kind, u32(kernel_kind_event));
    EXPECT_EQ(notification->signaled, 0u);
    // The parameter event is already signaled because Initialize has queued a parameter; the
    // receive below finds it, with signal 1 and sender 0.
    EXPECT_EQ(parameter->signaled, 1u);
    EXPECT_EQ(parameter->reset_type, 0u);
    EXPECT_EQ(parameter_of(receive(c, 0x0D, 0x400), 0x0D), (Parameter{0, 1, 0, 0}));

    r = c.send("APT:U", {0x00010040, 0});
    EXPECT_EQ(r[0], 0x000100C2u);
    EXPECT_EQ(r[4], 0x04000000u);
    // Three plain words come first here (0xC2 in the header), so the descriptor is r[4] and the
    // handle r[5].
    u32 lock = r[5];
    ASSERT_NE(kernel_handle_object(lock), nullptr);
    EXPECT_EQ(kernel_handle_object(lock)->kind, u32(kernel_kind_mutex));
    EXPECT_EQ(c.send("APT:A", {0x00010040, 0})[5], lock);  // one lock for the three names
}

TEST_F(Apt, AppletInfoAndRegistrationKnowTheLibraryApplets) {
    // 0x401 and 0x409 are the ends of the library applets' range, 0x400 and 0x40A the ids just
    // outside it. 0x300, the id these tests give as the game's own, is registered without being a
    // library applet.
    struct Case {
        u32 id;
        bool library, registered;
    } cases[] = {{0x401, true, true},   {0x409, true, true},  {0x400, false, false},
                 {0x40A, false, false}, {0x300, false, true}, {0x101, false, false}};
    Client c;
    for (const Case& k : cases) {
        const u32* r = c.send("APT:U", {0x00060040, k.id});
        EXPECT_EQ(r[0], 0x000601C0u);
        // The seven words are copied because the next send overwrites the buffer r points into.
        // For 0x401 the second word is 0x0100 | 0x8000 = 0x8100.
        std::vector<u32> got(r + 1, r + 8), want = {0, 0, 0, 0, 0, 0, 0};
        if (k.library) want = {0, ((k.id & 0xFF) << 8) | 0x8000, 0x00040030, 0, 1, 1, 0};
        EXPECT_EQ(got, want) << std::hex << k.id;
        r = c.send("APT:U", {0x00090040, k.id});
        EXPECT_EQ(r[0], 0x00090080u);
        EXPECT_EQ(r[2], k.registered ? 1u : 0u) << std::hex << k.id;
    }
}

TEST_F(Apt, TheSimpleCommandsAndUnknownOnesAreAnswered) {
    Client c;
    for (u32 header : {0x00030040u, 0x00160040u, 0x00180040u, 0x003E0080u, 0x003F0040u, 0x00430040u}) {
        const u32* r = c.send("APT:S", {header, 0x300});
        // A reply keeps the command's id in the high half and counts its own words in the low
        // half: 0x40 is the result alone, 0x80 the result and one word more.
        EXPECT_EQ(r[0], (header & 0xFFFF0000) | 0x40) << std::hex << header;
        EXPECT_EQ(r[1], 0u);
    }
    for (u32 header : {0x000B0040u, 0x004B00C2u}) {
        const u32* r = c.send("APT:U", {header, 5, 6});
        EXPECT_EQ(r[0], (header & 0xFFFF0000) | 0x80) << std::hex << header;
        EXPECT_EQ(r[2], 0u);
    }
    testing::internal::CaptureStderr();
    // This one is sent to APT:A, and the expected log line names APT:U all the same.
    const u32* r = c.send("APT:A", {0x004C0000});
    c.send("APT:U", {0x00040000});
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "svc: unhandled APT:U command 004c0000 (replying success)\n"
              "svc: unhandled APT:U command 00040000 (replying success)\n");
    EXPECT_EQ(r[0], 0x00040040u);  // the buffer holds the last reply
}

TEST_F(Apt, TheKeyboardRoundTripTurnsTheNameIntoUtf16Characters) {
    // A broken sequence becomes one question mark, not one for each byte: three stray 0x80 bytes
    // before a z give two units, '?' and 'z'. The literals are UTF-8, so the twelve é are 24 bytes
    // and are cut to ten units.
    struct Case {
        const char* typed;
        u16 max_length;
        std::vector<u16> units;
    } cases[] = {
        {"é", 10, {0x00E9}},
        {"abcdefghijkl", 10, {'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i', 'j'}},
        {"éééééééééééé", 10, std::vector<u16>(10, 0x00E9)},  // characters count, not bytes
        {"\xF0\x9F\x98\x80", 10, {'?'}},                     // outside the 16-bit range
        {"a\xE2\x82\xAC\xF0\x9F\x98\x80z", 0, {'a', 0x20AC, '?', 'z'}},
        {"\xC3z", 10, {'?', 'z'}},          // a lead byte without its continuation
        {"\x80\x80\x80z", 10, {'?', 'z'}},  // stray continuation bytes
        {"\xED\xA0\x80z", 10, {'?', 'z'}},  // half of a surrogate pair
        {"", 10, {}},
    };
    Client c;
    for (const Case& k : cases) {
        SCOPED_TRACE(k.typed);
        KeyboardStart start;
        start.max_length = k.max_length;
        g_box = {};
        const u32* r = start_keyboard(c, start);
        EXPECT_EQ(r[0], 0x001E0040u);
        EXPECT_EQ(r[1], 0u);
        ASSERT_EQ(g_box.opened, 1);
        // Holds for the case with max_length 0 too, which opens the box with the limit of 10.
        EXPECT_EQ(g_box.letters, 10);
        // Nothing comes back until the box closes.
        EXPECT_EQ(parameter_of(receive(c, 0x0E, 0x400), 0x0E), (Parameter{0, 0, 0, 0}));

        apt_swkbd_finish(k.typed, 1);
        std::vector<u16> text;
        // One unit more than the text is read, to check the 0 that ends it; the block held 0xCC
        // bytes before, so that 0 must have been written.
        for (size_t i = 0; i < k.units.size() + 1; i++) text.push_back(read16(block_address + 2 * u32(i)));
        std::vector<u16> want = k.units;
        want.push_back(0);
        EXPECT_EQ(text, want);

        fill_bytes(receive_address, 0x400, 0);
        EXPECT_EQ(parameter_of(receive(c, 0x0D, 0x400), 0x0D), (Parameter{0x401, 0xA, 1024, 0}));
        std::vector<u8> back = read_bytes(receive_address, 0x400);
        EXPECT_EQ(back[0x138], 2);  // OK of two buttons
        // The length is in 16-bit units: the twelve é typed count as 10 here, not as 20 or 24
        // bytes.
        EXPECT_EQ(back[0x148], k.units.size());
        // The bytes from 0x139 to 0x147 held 0xEE when the keyboard started, so a 0 in them was
        // written on closing.
        for (u32 zero : {0x139u, 0x13Au, 0x13Bu, 0x144u, 0x145u, 0x146u, 0x147u, 0x149u}) EXPECT_EQ(back[zero], 0);
        EXPECT_EQ(back[0x20], k.max_length);  // the rest is the game's own record
    }
}

TEST_F(Apt, TheButtonPressedFollowsTheNumberOfButtons) {
    // The code depends on both the number of buttons and the answer: OK gives 0, 2 or 5 for one,
    // two or three buttons, Cancel gives 0, 1 or 3. A cancelled box reports 0 letters although
    // "Tal" is passed in.
    struct Case {
        u32 buttons;
        int ok;
        u8 code;
        const char* line;
    } cases[] = {
        {0, 1, 0, "apt: the software keyboard closed: OK, 3 letters\n"},
        {0, 0, 0, "apt: the software keyboard closed: Cancel, 0 letters\n"},
        {1, 1, 2, "apt: the software keyboard closed: OK, 3 letters\n"},
        {1, 0, 1, "apt: the software keyboard closed: Cancel, 0 letters\n"},
        {2, 1, 5, "apt: the software keyboard closed: OK, 3 letters\n"},
        {2, 0, 3, "apt: the software keyboard closed: Cancel, 0 letters\n"},
    };
    Client c;
    for (const Case& k : cases) {
        KeyboardStart start;
        start.buttons = k.buttons;
        testing::internal::CaptureStderr();
        start_keyboard(c, start);
        // Drops the line logged at the start, so that the second capture holds the closing line
        // alone.
        testing::internal::GetCapturedStderr();
        testing::internal::CaptureStderr();
        apt_swkbd_finish("Tal", k.ok);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), k.line);
        // Taking the parameter also empties the queue for the next case.
        receive(c, 0x0D, 0x400);
        EXPECT_EQ(read_bytes(receive_address + 0x138, 1)[0], k.code) << k.buttons << " " << k.ok;
    }
}

TEST_F(Apt, TheOfferedTextIsTheGamesTextAsAsciiWithinTheLimit) {
    // The é has no ASCII form and is offered as '?'. The 'x' after the 0 unit must not appear in
    // any case.
    const std::vector<u16> link = {'L', 'i', 0x00E9, 'n', 'k', 0, 'x'};
    struct Case {
        u16 max_length;
        i32 initial;
        // The room for the text is the block's size less the offset: 0x16 - 0x10 leaves 6 bytes,
        // three units, hence "Li?"; 0x11 - 0x10 leaves 1 byte, less than one unit.
        u32 block_size;
        const char* offered;
        int letters;
    } cases[] = {
        {10, 0x10, 0x100, "Li?nk", 10},                                 // ends at its 0 unit
        {4, 0x10, 0x100, "Li?n", 4},    {0, 0x10, 0x100, "Li?nk", 10},  // a limit of 0 means 10
        {64, 0x10, 0x100, "Li?nk", 10},                                 // and so does one past 63
        {63, 0x10, 0x16, "Li?", 63},                                    // stops before a unit outside the block
        {10, 0x10, 0x11, "", 10},                                       // the block cannot hold one unit there
        {10, -1, 0x100, "", 10},        {10, -8, 0x100, "", 10},
    };
    Client c;
    for (const Case& k : cases) {
        SCOPED_TRACE(k.initial);
        KeyboardStart start;
        start.max_length = k.max_length;
        start.initial = k.initial;
        // With a negative offset no text is written, as make_text_block would put it before the
        // block's start.
        if (k.initial >= 0) start.block_text = link;
        start.block_size = k.block_size;
        g_box = {};
        testing::internal::CaptureStderr();
        start_keyboard(c, start);
        std::string log = testing::internal::GetCapturedStderr();
        EXPECT_EQ(g_box.offered, k.offered);
        EXPECT_EQ(g_box.letters, k.letters);
        EXPECT_EQ(log, "apt: the software keyboard (up to " + std::to_string(k.letters) + " letters, \"" + k.offered +
                           "\" offered, its text block 00610000, " + std::to_string(k.block_size) +
                           " bytes): the name box\n");
        // Closes the box, so that the next case starts with no keyboard open.
        apt_swkbd_finish("", 0);
    }
}

TEST_F(Apt, ATextTheBlockCannotHoldIsNotWrittenButItsLengthIsTold) {
    Client c;
    KeyboardStart start;
    start.block_size = 6;  // three units and the end need 8 bytes
    start_keyboard(c, start);
    apt_swkbd_finish("abc", 1);
    // The text is left out as a whole, not cut to fit: the bytes inside the block are still 0xCC
    // too.
    EXPECT_EQ(read_bytes(block_address, 8), std::vector<u8>(8, 0xCC));
    receive(c, 0x0D, 0x400);
    EXPECT_EQ(read_bytes(receive_address + 0x148, 1)[0], 3);

    // Without a text block at all.
    start_keyboard(c, start);
    // Starts the keyboard again on the record just filled, this time with 0 for the block's handle
    // and for the descriptor. The answer has nowhere to go as text, yet the 1024-byte record comes
    // back with the length 2 in it.
    c.send("APT:U", {0x001E0084, apt_applet_keyboard, apt_parameter_bytes, 0, 0, 0, parameter_address});
    apt_swkbd_finish("ab", 1);
    EXPECT_EQ(parameter_of(receive(c, 0x0D, 0x400), 0x0D), (Parameter{0x401, 0xA, 1024, 0}));
    EXPECT_EQ(read_bytes(receive_address + 0x148, 1)[0], 2);

    // A block that runs past the end of guest memory is neither read nor written.
    KernelObject* top = kernel_object_new(kernel_kind_shmem);
    top->address = 0xFFFFFFF8;
    // The end wraps in 32 bits: 0xFFFFFFF8 + 0x100 is 0xF8, so comparing that sum with a limit
    // would let the block pass.
    top->size = 0x100;
    // The pattern serves both ways: had the block been read, the offered text would not be empty,
    // and had it been written, these bytes would differ.
    fill_bytes(0xFFFFFFF8, 8, 'A');
    // Offset 0 is a valid place for the offered text, so only the block's own range can keep it
    // from being read.
    write32(parameter_address + 0x120, 0);
    g_box = {};
    c.send("APT:U",
           {0x001E0084, apt_applet_keyboard, apt_parameter_bytes, 0, kernel_handle_insert(top), 0, parameter_address});
    EXPECT_EQ(g_box.offered, "");
    apt_swkbd_finish("ab", 1);
    EXPECT_EQ(read_bytes(0xFFFFFFF8, 8), std::vector<u8>(8, 'A'));
    EXPECT_EQ(parameter_of(receive(c, 0x0D, 0x400), 0x0D).length, 1024u);
    EXPECT_EQ(read_bytes(receive_address + 0x148, 1)[0], 2);
}

TEST_F(Apt, AnAnswerWithoutAnOpenKeyboardIsDropped) {
    Client c;
    apt_swkbd_finish("lost", 1);
    // A glance is enough to show that the dropped answer queued nothing.
    EXPECT_EQ(parameter_of(receive(c, 0x0E, 0x400), 0x0E), (Parameter{0, 0, 0, 0}));
    start_keyboard(c, KeyboardStart{});
    apt_swkbd_finish("one", 1);
    apt_swkbd_finish("two", 1);  // the box closes once
    // The 'o' of "one" is still there; a second answer taken would have left the 't' of "two".
    EXPECT_EQ(read16(block_address), 'o');
    EXPECT_EQ(parameter_of(receive(c, 0x0D, 0x400), 0x0D).sender, 0x401u);
    EXPECT_EQ(parameter_of(receive(c, 0x0D, 0x400), 0x0D), (Parameter{0, 0, 0, 0}));
}

TEST_F(Apt, ReceiveGivesAtMostWhatTheBufferAndTheGameTake) {
    Client c;
    start_keyboard(c, KeyboardStart{});
    apt_swkbd_finish("Tal", 1);
    fill_bytes(receive_address, 0x400, 0xAA);
    const u32* r = receive(c, 0x0D, 0x100);  // descriptor 0x400002
    EXPECT_EQ(r[7], 0x400002u);
    EXPECT_EQ(parameter_of(r, 0x0D), (Parameter{0x401, 0xA, 256, 0}));
    std::vector<u8> got = read_bytes(receive_address, 0x400);
    // The first 0x100 bytes end before the fields written on closing (from 0x138), so the game's
    // own record serves as the expected data.
    std::vector<u8> want = read_bytes(parameter_address, 0x100);
    EXPECT_TRUE(std::equal(want.begin(), want.end(), got.begin()));
    EXPECT_EQ(got[0x100], 0xAA);                                                      // nothing past the buffer
    EXPECT_EQ(parameter_of(receive(c, 0x0D, 0x400), 0x0D), (Parameter{0, 0, 0, 0}));  // received once

    // The game's own limit, and a buffer outside guest memory.
    start_keyboard(c, KeyboardStart{});
    apt_swkbd_finish("Tal", 1);
    // The buffer has room for 0x400 bytes, so the 0x20 the game asks for is what cuts the length.
    // Being a glance, it leaves the parameter queued for the command below.
    EXPECT_EQ(parameter_of(receive(c, 0x0E, 0x400, 0x20), 0x0E).length, 0x20u);
    c.set_receive_buffer(0x400 << 14 | 2, 0xFFFFFFF0);
    testing::internal::CaptureStderr();
    // Sent directly because receive would set the buffer back to receive_address. The 1024 bytes
    // from 0xFFFFFFF0 would run past the top of the address space.
    r = c.send("APT:U", {0x000D0080, 0x300, 0x400});
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "apt: the receive buffer fffffff0 (1024 bytes) lies outside guest memory\n");
    // Sender and signal are still reported when the bytes cannot be delivered; the length is 0,
    // and so the descriptor is 0 << 14 | 2 = 2.
    EXPECT_EQ(r[2], 0x401u);
    EXPECT_EQ(r[4], 0u);
    EXPECT_EQ(r[7], 2u);
}

TEST_F(Apt, GlanceLeavesTheParameterQueuedAndReceiveTakesIt) {
    Client c;
    // This applet closes during the start command itself, so its parameter is waiting by the time
    // the reply is back.
    c.send("APT:U", {0x001E0084, 0x404, 0, 0, 0, 0, 0});
    fill_bytes(receive_address, 0x10, 0xAA);
    Parameter first = parameter_of(receive(c, 0x0E, 0x400), 0x0E);
    Parameter second = parameter_of(receive(c, 0x0E, 0x400), 0x0E);
    EXPECT_EQ(first, (Parameter{0x404, 0xA, 0, 0}));
    EXPECT_EQ(second, first);
    EXPECT_EQ(parameter_of(receive(c, 0x0D, 0x400), 0x0D), first);
    EXPECT_EQ(parameter_of(receive(c, 0x0E, 0x400), 0x0E), (Parameter{0, 0, 0, 0}));
    // A parameter of length 0 leaves the receive buffer as it was.
    EXPECT_EQ(read_bytes(receive_address, 1)[0], 0xAA);
}

TEST_F(Apt, OtherLibraryAppletsCloseAtOnceAndSignalTheParameterEvent) {
    Client c;
    KernelObject* event = kernel_handle_object(c.send("APT:U", {0x00020080, 0x300, 0})[4]);
    // Takes the parameter queued by Initialize, so that the last receive of the test gets the
    // applet's.
    receive(c, 0x0D, 0x400);
    // Initialize leaves the event signaled; cleared here, it can only be signaled below by the
    // applet's closing.
    event->signaled = 0;
    testing::internal::CaptureStderr();
    const u32* r = c.send("APT:U", {0x001E0084, 0x404, 0, 0, 0, 0, 0});
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "apt: library applet 0x404 is not available: it closes at once with no data\n"
              "apt: library applet 0x404 started and closed (0 bytes back)\n");
    EXPECT_EQ(r[0], 0x001E0040u);
    EXPECT_EQ(event->signaled, 1u);
    EXPECT_EQ(parameter_of(receive(c, 0x0D, 0x400), 0x0D), (Parameter{0x404, 0xA, 0, 0}));
}

TEST_F(Apt, TheMiiSelectorAnswersWithTheBuiltInMii) {
    Client c;
    testing::internal::CaptureStderr();
    c.send("APT:U", {0x001E0084, apt_applet_mii_selector, 0, 0, 0, 0, 0});
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "apt: library applet 0x402 started and closed (132 bytes back)\n");
    EXPECT_EQ(parameter_of(receive(c, 0x0D, 0x400), 0x0D), (Parameter{0x402, 0xA, 132, 0}));
    // The 132 bytes are 0x0C of words, the record of 0x5E, its checksum at 0x6A and 24 zero bytes
    // from 0x6C: 0x6C + 24 = 0x84 = 132.
    std::vector<u8> reply = read_bytes(receive_address, apt_mii_reply_bytes);
    u32 words[3];
    std::memcpy(words, reply.data(), sizeof words);
    EXPECT_EQ(words[0], 0u);
    EXPECT_EQ(words[1], 0u);
    EXPECT_EQ(words[2], 0xFFFFFFFFu);
    const u8* mii = reply.data() + 0x0C;
    EXPECT_EQ(std::vector<u8>(mii, mii + 4), (std::vector<u8>{0x03, 0x00, 0x10, 0x30}));
    EXPECT_EQ(std::vector<u8>(mii + 0x2E, mii + 0x31), (std::vector<u8>{0x40, 0x40, 0x00}));
    // Reads ten little-endian 16-bit units and skips the zero ones instead of stopping at the
    // first, so stale characters after a name's end would show in the result.
    auto name_at = [&](size_t offset) {
        std::string name;
        for (size_t i = 0; i < 10; i++) {
            u16 unit = u16(mii[offset + 2 * i] | mii[offset + 2 * i + 1] << 8);
            if (unit) name += char(unit);
        }
        return name;
    };
    EXPECT_EQ(name_at(0x1A), "Player");
    EXPECT_EQ(name_at(0x48), "tideWell");
    // The checksum covers the record and the two bytes after it, high byte
    // first: run over them and it, the sum comes to zero.
    EXPECT_EQ(crc16(reinterpret_cast<const u8*>("123456789"), 9), 0x31C3);
    u16 stored = u16(reply[0x6A] << 8 | reply[0x6B]);
    EXPECT_EQ(stored, crc16(reply.data() + 0x0C, 0x5E));
    // 0x60 is the 0x5E bytes and the two of the checksum; a CRC without a final XOR comes to zero
    // over data followed by its own value, high byte first.
    EXPECT_EQ(crc16(reply.data() + 0x0C, 0x60), 0);
    EXPECT_EQ(std::vector<u8>(reply.begin() + 0x6C, reply.end()), std::vector<u8>(24, 0));
}

TEST_F(Apt, ARequestToALibraryAppletIsAnsweredWithTheAppletBlock) {
    Client c;
    write32(0x00630000, 0x1234);  // the size the game asks for
    // 0x104 in the header means four plain words (sender 0x300, receiver 0x401, signal 2, size 4)
    // and four translated ones, the last of them the address where the wanted size lies.
    const u32* r = c.send("APT:U", {0x000C0104, 0x300, 0x401, 2, 4, 0, 0, 4 << 14 | 2, 0x00630000});
    EXPECT_EQ(r[0], 0x000C0040u);
    EXPECT_EQ(r[1], 0u);
    Parameter p = parameter_of(receive(c, 0x0D, 0x400), 0x0D);
    // The applet asked is the sender of the answer, and signal 2 is answered by signal 3.
    EXPECT_EQ(p.sender, 0x401u);
    EXPECT_EQ(p.signal, 3u);
    EXPECT_EQ(p.length, 0u);
    KernelObject* block = kernel_handle_object(p.handle);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(block->kind, u32(kernel_kind_shmem));
    EXPECT_EQ(block->address, apt_applet_block_address);
    // The size asked for is rounded up to whole 0x1000 pages: 0x1234 becomes 0x2000.
    EXPECT_EQ(block->size, 0x2000u);
    // The area is committed up to its limit, not just for the 0x2000 bytes the object reports.
    EXPECT_TRUE(guest_mem_is_committed(apt_applet_block_address + apt_applet_block_limit - 1));

    // Later requests get the same block as it is.
    c.send("APT:U", {0x000C0104, 0x300, 0x402, 2, 0, 0, 0, 2, 0});
    EXPECT_EQ(parameter_of(receive(c, 0x0D, 0x400), 0x0D).handle, p.handle);
    EXPECT_EQ(block->size, 0x2000u);
    // A handle the game closed is replaced by a new one for the same block.
    kernel_handle_close(p.handle);
    c.send("APT:U", {0x000C0104, 0x300, 0x402, 2, 0, 0, 0, 2, 0});
    u32 again = parameter_of(receive(c, 0x0D, 0x400), 0x0D).handle;
    // The object is the same one as before the close, so the service's block outlives the game's
    // handle.
    EXPECT_EQ(kernel_handle_object(again), block);

    // Anything but a request to a library applet is not answered.
    testing::internal::CaptureStderr();
    // The first has a library applet as receiver but signal 1, the second signal 2 but the
    // receiver 0x300: both conditions are needed for an answer.
    c.send("APT:U", {0x000C0104, 0x300, 0x401, 1, 8, 0, 0, 2, 0});
    c.send("APT:U", {0x000C0104, 0x300, 0x300, 2, 8, 0, 0, 2, 0});
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "apt: SendParameter to 0x401 signal 1 (8 bytes) not answered\n"
              "apt: SendParameter to 0x300 signal 2 (8 bytes) not answered\n");
    EXPECT_EQ(parameter_of(receive(c, 0x0D, 0x400), 0x0D), (Parameter{0, 0, 0, 0}));
}

TEST_F(Apt, TheAppletBlockIsAtMostItsArea) {
    Client c;
    // A size far larger than the area; it is cut to apt_applet_block_limit and the request still
    // gets its block.
    write32(0x00630000, 0x7FFFFFFF);
    c.send("APT:U", {0x000C0104, 0x300, 0x403, 2, 4, 0, 0, 2, 0x00630000});
    KernelObject* block = kernel_handle_object(parameter_of(receive(c, 0x0D, 0x400), 0x0D).handle);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(block->size, apt_applet_block_limit);
}

TEST_F(Apt, WithoutASizeTheAppletBlockHasItsDefault) {
    Client c;
    // Three bytes cannot hold the 32-bit size, so the request counts as one without a size and the
    // block gets 0x8000 bytes.
    c.send("APT:U", {0x000C0104, 0x300, 0x403, 2, 3, 0, 0, 2, 0x00630000});
    KernelObject* block = kernel_handle_object(parameter_of(receive(c, 0x0D, 0x400), 0x0D).handle);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(block->size, 0x8000u);
}
