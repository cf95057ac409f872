// cfg, hid, ir, nfc and err:f through their command buffers.
#include "guest/services/services.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "base/settings.h"
#include "guest/gamefile/dump.h"
#include "guest/kernel/kernel.h"
#include "guest/services/apt.h"
#include "guest/services/service.h"
#include "guest/services/soc.h"
#include "service_client.h"
#include "soc_peer.h"
#include "state/state_buffer.h"

using namespace svct;

namespace {

// The input path as far as the hid service reaches it.
struct InputPath {
    int registered = 0;
    KernelObject* memory = nullptr;
    KernelObject* event = nullptr;
};
// The hook gets no context argument, so it leaves what it was given in this global; SetUp clears
// it before each test.
InputPath g_input;

constexpr u32 buffer_address = 0x00640000;
constexpr u32 release_usa = 0, release_europe = 1, release_japan = 2;

// The settings as cfg reads them: the settings module's own queries over a
// record of the test's.
EMBR::Settings g_settings = EMBR::settings_defaults();
// Together these three stand in for the settings store: a change to g_settings shows in the next
// request, and live_effective lays nothing over it.
EMBR::Settings live_get() {
    return g_settings;
}
void live_set(const EMBR::Settings& s) {
    g_settings = s;
}
EMBR::Settings live_effective(const EMBR::Settings& s) {
    return s;
}

// Sets both values that the language answer depends on. SetUp here does not touch dump_region, so
// a test that relies on the release calls this first.
void set_release(u32 release, int language) {
    dump_region = i32(release);
    g_settings.language = language;
}

std::string hex(const std::vector<u8>& bytes) {
    std::string out;
    char b[4];
    for (u8 v : bytes) {
        std::snprintf(b, sizeof b, "%02x ", v);
        out += b;
    }
    return out;
}

// GetConfigInfoBlk2 into a buffer of stale bytes: the size bytes it wrote
// (and the reply checked).
std::vector<u8> config_block(Client& c, u32 block, u32 size, const char* service = "cfg:u") {
    // The four bytes past the requested size are a guard. With size 0 the guard starts at the
    // buffer itself, so a single byte written would show.
    fill_bytes(buffer_address, size + 4, 0xAA);
    // The size stands in the command twice, once plain and once in the buffer's descriptor: 0x1C
    // becomes 0x1C << 4 | 0xC = 0x1CC. The reply must give descriptor and address back unchanged.
    const u32* r = c.send(service, {0x00010082, size, block, size << 4 | 0xC, buffer_address});
    EXPECT_EQ(r[0], 0x00010042u);
    EXPECT_EQ(r[1], 0u);
    EXPECT_EQ(r[2], size << 4 | 0xC);
    EXPECT_EQ(r[3], buffer_address);
    EXPECT_EQ(read_bytes(buffer_address + size, 4), std::vector<u8>(4, 0xAA)) << "written past the buffer";
    return read_bytes(buffer_address, size);
}

std::vector<u8> zeros(size_t n) {
    return std::vector<u8>(n, 0);
}

void fake_set_hid_memory(KernelObject* shared_memory, KernelObject* event) {
    g_input.registered++;
    g_input.memory = shared_memory;
    g_input.event = event;
}

class SmallServices : public ksvc::OnHostClock {
protected:
    void SetUp() override {
        ksvc::OnHostClock::SetUp();
        g_input = {};
        g_settings = EMBR::settings_defaults();
        ServiceHostCalls host{};
        host.set_hid_memory = fake_set_hid_memory;
        // Both lambdas read dump_region when they are called, not here, so a test can change the
        // release between two requests.
        host.system_language = [] { return settings_system_language(dump_region); };
        host.system_region = [] { return settings_system_region(dump_region); };
        services_set_host_calls(host);
        settings_set_live({live_get, live_set, live_effective});
    }
};

}  // namespace

TEST_F(SmallServices, ConfigBlocksHoldTheConsolesValues) {
    struct Case {
        u32 block, size;
        // The sizes are chosen to cut blocks short. Block 0x000A0000 holds two-byte characters and
        // gives out whole ones: 1 byte has room for none and reads 0, 5 bytes give V, X and a
        // zero. Block 0x00050005 may be cut inside a value: 6 bytes are 62.0f (00 00 78 42) and
        // the first half of 289.0f. Block 0x000A0001 needs its two bytes, or the answer is zero.
        std::vector<u8> want;
    } cases[] = {
        {0x000A0000, 0x1C,
         [] {
             auto v = zeros(0x1C);
             // The characters are 16 bits wide, low byte first, so the letters go to the even
             // offsets and the rest stays zero.
             v[0] = 'V', v[2] = 'X', v[4] = 'N';
             return v;
         }()},
        {0x000A0000, 1, {0}},
        {0x000A0000, 3, {'V', 0, 0}},
        {0x000A0000, 5, {'V', 0, 'X', 0, 0}},
        {0x00050005, 6, {0x00, 0x00, 0x78, 0x42, 0x00, 0x80}},
        {0x00070001, 4, {1, 0, 0, 0}},
        {0x000A0001, 2, {1, 1}},
        {0x000A0001, 1, {0}},
        {0x000B0000, 3, {0, 0, 0}},
        {0x000F0004, 4, zeros(4)},
        {0x00130000, 8, zeros(8)},
        {0x000A0000, 0, {}},
    };
    set_release(release_usa, 1);
    Client c;
    for (const Case& k : cases) EXPECT_EQ(hex(config_block(c, k.block, k.size)), hex(k.want)) << std::hex << k.block;

    // The screen's and camera's figures: eight floats, then zeros.
    std::vector<u8> figures = config_block(c, 0x00050005, 40, "cfg:s");
    const float want[8] = {62.0f, 289.0f, 76.8f, 46.08f, 10.0f, 5.0f, 55.58f, 21.57f};
    for (int i = 0; i < 8; i++) {
        float f;
        std::memcpy(&f, figures.data() + 4 * i, 4);
        EXPECT_EQ(f, want[i]) << i;
    }
    EXPECT_EQ(std::vector<u8>(figures.begin() + 32, figures.end()), zeros(8));
}

TEST_F(SmallServices, LanguageAndCountryFollowTheReleaseAndTheSetting) {
    // What the rows show: Europe answers the set language itself, the USA falls back to 1 for
    // language 3 and keeps 2, and Japan answers 0 for 3. The country goes with the language in
    // Europe, while both USA rows have 49.
    struct Case {
        u32 release;
        int setting;
        u8 language, country;
    } cases[] = {
        {release_europe, 3, 3, 0x4E},  // German in Europe: 00 00 00 4E
        {release_europe, 1, 1, 110},  {release_europe, 2, 2, 77},  {release_europe, 4, 4, 83},
        {release_europe, 5, 5, 105},  {release_europe, 6, 6, 110}, {release_europe, 7, 7, 110},
        {release_europe, 8, 8, 94},   {release_usa, 3, 1, 49},     {release_usa, 2, 2, 49},
        {release_japan, 3, 0, 1},
    };
    Client c;
    for (const Case& k : cases) {
        SCOPED_TRACE(std::to_string(k.release) + " " + std::to_string(k.setting));
        set_release(k.release, k.setting);
        EXPECT_EQ(config_block(c, 0x000A0002, 1), std::vector<u8>{k.language});
        EXPECT_EQ(config_block(c, 0x000B0000, 4), (std::vector<u8>{0, 0, 0, k.country}));
    }
}

TEST_F(SmallServices, AnUnknownBlockIsZeroedEachTimeAndLoggedOnce) {
    Client c;
    testing::internal::CaptureStderr();
    EXPECT_EQ(config_block(c, 0x00990001, 12), zeros(12));
    // Another size and another service name, yet no second line: the memory goes by the block
    // number.
    EXPECT_EQ(config_block(c, 0x00990001, 16, "cfg:i"), zeros(16));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "svc: cfg block 00990001 (size 12) not known, returning zeros\n");

    // Past the remembered blocks every new one is logged each time.
    for (u32 i = 1; i < services_cfg_unknown_limit; i++) config_block(c, 0x00A00000 + i, 4);
    // Block 0x00990001 holds one place already, hence the loop from 1: with its limit - 1 blocks
    // the memory is full. Their lines are not captured. 0x00A00001 is among them and stays quiet,
    // 0x00B00000 finds no place and is told twice.
    testing::internal::CaptureStderr();
    config_block(c, 0x00A00001, 4);
    config_block(c, 0x00B00000, 4);
    config_block(c, 0x00B00000, 4);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "svc: cfg block 00b00000 (size 4) not known, returning zeros\n"
              "svc: cfg block 00b00000 (size 4) not known, returning zeros\n");
}

TEST_F(SmallServices, AConfigBufferOutsideGuestMemoryIsRefused) {
    Client c;
    testing::internal::CaptureStderr();
    // The 0x20 bytes from 0xFFFFFFF0 run past the end of the 32-bit space: a sum kept in 32 bits
    // would be 0x10 and look like a low address. The request is built by hand because config_block
    // expects success.
    const u32* r = c.send("cfg:u", {0x00010082, 0x20, 0x000A0000, 0x20 << 4 | 0xC, 0xFFFFFFF0});
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "svc: cfg block 000a0000: the buffer fffffff0 (32 bytes) lies outside guest memory, refused\n");
    EXPECT_EQ(r[0], 0x00010042u);
    EXPECT_EQ(r[1], kernel_result_invalid_address);
    EXPECT_EQ(read_bytes(0xFFFFFFF0, 16), std::vector<u8>(16, 0));  // untouched
}

TEST_F(SmallServices, TheOtherConfigCommands) {
    // A row's reply gives as many words as are compared. Command 2's region numbers differ from
    // the release constants: USA is 0 as a release and 1 in the reply, Europe 1 and 2, Japan 2 and
    // 0.
    struct Case {
        u32 release, header;
        std::vector<u32> reply;
    } cases[] = {
        {release_europe, 0x00020000, {0x00020080, 0, 2}},
        {release_usa, 0x00020000, {0x00020080, 0, 1}},
        {release_japan, 0x00020000, {0x00020080, 0, 0}},
        {release_usa, 0x00040000, {0x00040080, 0, 1}},
        {release_europe, 0x00040000, {0x00040080, 0, 0}},
        {release_usa, 0x00030040, {0x000300C0, 0, 0x12345678, 0xDEF0}},
        {release_usa, 0x00050000, {0x00050080, 0, 0}},
        {release_usa, 0x00060000, {0x00060080, 0, 1}},
    };
    Client c;
    for (const Case& k : cases) {
        set_release(k.release, 1);
        const u32* r = c.send("cfg:s", {k.header, 7});
        EXPECT_EQ(std::vector<u32>(r, r + k.reply.size()), k.reply) << std::hex << k.header;
    }
    testing::internal::CaptureStderr();
    // Sent to cfg:i but logged as cfg:u: the log line does not tell which of the names was used.
    c.send("cfg:i", {0x00070000});
    c.send("cfg:u", {0x04010082});
    c.send("cfg:u", {0x00000000});
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "svc: unhandled cfg:u command 00070000 (replying success)\n"
              "svc: unhandled cfg:u command 04010082 (replying success)\n"
              "svc: unhandled cfg:u command 00000000 (replying success)\n");
}

TEST_F(SmallServices, ASecondGetIPCHandlesGivesTheSameSixHandles) {
    Client c;
    const u32* r = c.send("hid:USER", {0x000A0000});
    ASSERT_EQ(r[0], 0x000A0047u);
    EXPECT_EQ(r[1], 0u);
    EXPECT_EQ(r[2], 0x14000000u);
    // The reply's words 3 to 8 are the six handles: the shared memory first, then five events.
    // They are copied out for the comparison with the second reply.
    std::vector<u32> first(r + 3, r + 9);
    KernelObject* memory = kernel_handle_object(first[0]);
    ASSERT_NE(memory, nullptr);
    EXPECT_EQ(memory->kind, u32(kernel_kind_shmem));
    EXPECT_EQ(memory->size, 0x2B0u);
    EXPECT_EQ(memory->address, 0u);
    for (int i = 1; i < 6; i++) {
        KernelObject* event = kernel_handle_object(first[i]);
        ASSERT_NE(event, nullptr) << i;
        EXPECT_EQ(event->kind, u32(kernel_kind_event));
        EXPECT_EQ(event->reset_type, 0u);
        for (int j = 0; j < i; j++) EXPECT_NE(first[j], first[i]);
    }
    EXPECT_EQ(g_input.registered, 1);
    EXPECT_EQ(g_input.memory, memory);
    EXPECT_EQ(g_input.event, kernel_handle_object(first[1]));

    // Asking under the other service name finds the objects already made: the same handles come
    // back and the hook is not called again.
    r = c.send("hid:SPVR", {0x000A0000});
    EXPECT_EQ(std::vector<u32>(r + 3, r + 9), first);
    EXPECT_EQ(g_input.registered, 1);
}

TEST_F(SmallServices, HidSwitchesAreAnsweredAndOtherCommandsLogged) {
    Client c;
    // The answered range is 0x11 to 0x16; the two requests after the loop take the numbers just
    // outside it, 0x17 and 0x10.
    for (u32 id = 0x11; id <= 0x16; id++) {
        const u32* r = c.send("hid:USER", {id << 16, 1});
        EXPECT_EQ(r[0], id << 16 | 0x40);
        EXPECT_EQ(r[1], 0u);
    }
    testing::internal::CaptureStderr();
    c.send("hid:SPVR", {0x00170000});
    c.send("hid:USER", {0x00100000});
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "svc: unhandled hid:USER command 00170000 (replying success)\n"
              "svc: unhandled hid:USER command 00100000 (replying success)\n");
    EXPECT_EQ(g_input.registered, 0);
}

TEST_F(SmallServices, IrAndNfcGiveAnEventOfTheirOwnForEachCommand) {
    struct Case {
        const char* service;
        u32 id;
    } cases[] = {{"ir:USER", 0x0A}, {"ir:USER", 0x0B}, {"ir:USER", 0x0C}, {"nfc:u", 0x0B}, {"nfc:u", 0x0C}};
    Client c;
    std::vector<u32> handles;
    for (const Case& k : cases) {
        const u32* r = c.send(k.service, {k.id << 16});
        EXPECT_EQ(r[0], k.id << 16 | 0x42);
        EXPECT_EQ(r[1], 0u);
        EXPECT_EQ(r[2], 0u);
        KernelObject* event = kernel_handle_object(r[3]);
        ASSERT_NE(event, nullptr);
        EXPECT_EQ(event->kind, u32(kernel_kind_event));
        for (u32 h : handles) EXPECT_NE(h, r[3]);
        handles.push_back(r[3]);
    }
    // Asks a second time for each: the handle in word 3 must be the one kept from the first round,
    // with nothing made anew.
    for (size_t i = 0; i < std::size(cases); i++)
        EXPECT_EQ(c.send(cases[i].service, {cases[i].id << 16})[3], handles[i]) << cases[i].service;

    for (u32 header : {0x000D0000u, 0x000F0000u}) {
        const u32* r = c.send("nfc:u", {header});
        EXPECT_EQ(std::vector<u32>(r, r + 3), (std::vector<u32>{header | 0x80, 0, 0}));
    }
    testing::internal::CaptureStderr();
    c.send("ir:USER", {0x00090000});
    c.send("nfc:u", {0x000E0000});
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "svc: unhandled ir:USER command 00090000 (replying success)\n"
              "svc: unhandled nfc:u command 000e0000 (replying success)\n");
}

TEST_F(SmallServices, AFatalErrorReportIsLoggedAndTheGameGoesOn) {
    Client c;
    testing::internal::CaptureStderr();
    // Seventeen words go out and sixteen are printed, header included: the log ends with 0x0f, and
    // the last word, 16, is left out.
    const u32* r = c.send("err:f", {0x00010800, 1, 0xD8E007F7, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16});
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "kernel: err:f fatal error report: 00010800 00000001 d8e007f7 00000003 00000004 00000005 00000006"
              " 00000007 00000008 00000009 0000000a 0000000b 0000000c 0000000d 0000000e 0000000f\n");
    EXPECT_EQ(r[0], 0x00010040u);
    EXPECT_EQ(r[1], 0u);
    EXPECT_EQ(r[2], 0xD8E007F7u);  // the rest stays as the game wrote it
}

namespace {

std::vector<u8> serv_section() {
    // The buffer that the save fills belongs to the caller, so the bytes are copied before it is
    // freed.
    StateBuffer out;
    services_state_save(&out);
    std::vector<u8> bytes(out.data, out.data + out.size);
    std::free(out.data);
    return bytes;
}

void load_serv(const std::vector<u8>& bytes, i32 damaged) {
    StateReader in{bytes.data(), bytes.size()};
    services_state_load(&in);
    // damaged is 0 when the section was read whole and 1 when it ended too early.
    EXPECT_EQ(in.damaged, damaged);
}

u32 word_at(const std::vector<u8>& bytes, size_t offset) {
    u32 v;
    std::memcpy(&v, bytes.data() + offset, 4);
    return v;
}

std::vector<u32> words_at(const std::vector<u8>& bytes, size_t offset, size_t n) {
    std::vector<u32> out;
    for (size_t i = 0; i < n; i++) out.push_back(word_at(bytes, offset + 4 * i));
    return out;
}

// A connection the socket service has accepted from a peer of the test's,
// which waits to be told to go on and then says whether it was closed.
std::unique_ptr<SocPeer> accept_one(Client& c) {
    constexpr u32 address_at = 0x00660000;
    // The order matters: the port has to be bound and listening before the peer starts, as the
    // peer connects at once, and its "connected" is awaited before accept. The port goes into the
    // address high byte first, so 8080 (0x1F90) is 0x1F, 0x90.
    const int port = soc_free_port();
    const u32 s = c.send("soc:U", {0x000200C2, 2, 1, 0x20, 0})[2];
    write_bytes(address_at, {8, 2, u8(port >> 8), u8(port), 127, 0, 0, 1});
    EXPECT_EQ(c.send("soc:U", {0x00050084, s, 8, 0x20, 0, 8 << 14 | 2, address_at})[2], 0u);
    EXPECT_EQ(c.send("soc:U", {0x00030082, s, 1, 0x20, 0})[2], 0u);
    auto peer = std::make_unique<SocPeer>("hold " + std::to_string(port));
    EXPECT_EQ(peer->line(), "connected");
    EXPECT_GT(i32(c.send("soc:U", {0x00040082, s, 0x20, 0})[2]), 0);
    EXPECT_EQ(soc_connections(), 1);
    return peer;
}

}  // namespace

TEST_F(SmallServices, TheServSectionHoldsTheAptStateAndTheHandlesIn1100Bytes) {
    Client c;
    const u32* r = c.send("APT:U", {0x00020080, 0x300, 0});
    u32 notification = r[3], parameter_event = r[4];
    u32 lock = c.send("APT:U", {0x00010040, 0})[5];
    c.send("APT:U", {0x001E0084, apt_applet_mii_selector, 0, 0, 0, 0, 0});
    r = c.send("hid:USER", {0x000A0000});
    std::vector<u32> hid(r + 3, r + 9);
    // Of the three ir commands and the two nfc commands one each is sent, so the section has to
    // show zeros for the handles not made yet.
    u32 ir = c.send("ir:USER", {0x000B0000})[3];
    u32 nfc = c.send("nfc:u", {0x000C0000})[3];

    std::vector<u8> serv = serv_section();
    // The parts add up: 8 words (32 bytes), 1024 parameter bytes, 6 hid handles from 1056, 3 ir
    // handles from 1080 and 2 nfc handles from 1092, which end at 1100.
    ASSERT_EQ(serv.size(), 1100u);
    EXPECT_EQ(words_at(serv, 0, 8),
              (std::vector<u32>{lock, notification, parameter_event, 1, 0xA, 0x402, apt_mii_reply_bytes, 0}));
    EXPECT_EQ(serv[32 + 8], 0xFF);  // the Mii reply's bytes follow
    EXPECT_EQ(words_at(serv, 1056, 6), hid);
    EXPECT_EQ(words_at(serv, 1080, 3), (std::vector<u32>{0, ir, 0}));
    EXPECT_EQ(words_at(serv, 1092, 2), (std::vector<u32>{0, nfc}));

    // Loaded back, the services answer from it: the parameter waits again
    // and no handle is made anew.
    c.set_receive_buffer(0x400 << 14 | 2, 0x00650000);
    EXPECT_EQ(c.send("APT:U", {0x000D0080, 0x300, 0x400})[2], 0x402u);
    // The first request took the parameter away, so the live state now differs from the saved one
    // and the load has something to bring back.
    EXPECT_EQ(c.send("APT:U", {0x000D0080, 0x300, 0x400})[2], 0u);
    // Cleared so that the registration counted below can come from the load alone.
    g_input = {};
    // Opened after the section was saved, so the load meets a live connection that the section
    // knows nothing of.
    std::unique_ptr<SocPeer> peer = accept_one(c);
    load_serv(serv, 0);
    EXPECT_EQ(serv_section(), serv);
    EXPECT_EQ(g_input.registered, 1);
    EXPECT_EQ(g_input.memory, kernel_handle_object(hid[0]));
    EXPECT_EQ(g_input.event, kernel_handle_object(hid[1]));
    // The game's connection did not come back with the state: its peer hears it closed.
    EXPECT_EQ(soc_connections(), 0);
    EXPECT_EQ(peer->line(), "closed before go");
    r = c.send("APT:U", {0x000D0080, 0x300, 0x400});
    EXPECT_EQ(std::vector<u32>(r + 2, r + 5), (std::vector<u32>{0x402, 0xA, apt_mii_reply_bytes}));
    EXPECT_EQ(read_bytes(0x00650000 + 8, 4), std::vector<u8>(4, 0xFF));
}

TEST_F(SmallServices, ALoadedSectionPutsItsOwnHandlesInPlace) {
    // A section from another run: handles that name other objects here.
    KernelObject* memory = kernel_object_new(kernel_kind_shmem);
    std::vector<u32> hid = {kernel_handle_insert(memory)};
    for (int i = 0; i < 5; i++) hid.push_back(kernel_handle_insert(kernel_object_new(kernel_kind_event)));
    u32 lock = kernel_handle_insert(kernel_object_new(kernel_kind_mutex));
    u32 ir = kernel_handle_insert(kernel_object_new(kernel_kind_event));
    std::vector<u8> serv(1100, 0);
    std::memcpy(serv.data(), &lock, 4);
    // 24 bytes are the six hid handles. The ir handle goes to the third ir word, the one that
    // command 0xC reads.
    std::memcpy(serv.data() + 1056, hid.data(), 24);
    std::memcpy(serv.data() + 1080 + 8, &ir, 4);
    load_serv(serv, 0);
    EXPECT_EQ(g_input.memory, memory);

    Client c;
    EXPECT_EQ(c.send("APT:U", {0x00010040, 0})[5], lock);
    const u32* r = c.send("hid:USER", {0x000A0000});
    EXPECT_EQ(std::vector<u32>(r + 3, r + 9), hid);
    EXPECT_EQ(g_input.registered, 1);  // by the load, not again by the request
    EXPECT_EQ(c.send("ir:USER", {0x000C0000})[3], ir);
    EXPECT_NE(c.send("ir:USER", {0x000A0000})[3], 0u);  // a handle the section did not hold is made
}

TEST_F(SmallServices, AShortServSectionLeavesTheRestZero) {
    Client c;
    c.send("hid:USER", {0x000A0000});
    u32 ir = c.send("ir:USER", {0x000A0000})[3];
    std::vector<u8> serv = serv_section();
    serv.resize(1060);  // the APT state and a part of the hid handles
    g_input = {};
    std::unique_ptr<SocPeer> peer = accept_one(c);
    load_serv(serv, 1);
    // Of the 1060 bytes 4 belong to the hid handles, which is the first handle complete. It is
    // dropped with the rest: a partial set is not registered.
    EXPECT_EQ(g_input.registered, 0);
    EXPECT_EQ(soc_connections(), 0);
    EXPECT_EQ(peer->line(), "closed before go");
    std::vector<u8> now = serv_section();
    EXPECT_EQ(std::vector<u8>(now.begin(), now.begin() + 1056), std::vector<u8>(serv.begin(), serv.begin() + 1056));
    EXPECT_EQ(std::vector<u8>(now.begin() + 1056, now.end()), zeros(44));
    EXPECT_NE(c.send("ir:USER", {0x000A0000})[3], ir);  // made anew
}

TEST_F(SmallServices, DamagedServSectionsNeverCrashTheServices) {
    Client c;
    c.send("APT:U", {0x00020080, 0x300, 0});
    c.send("APT:U", {0x00010040, 0});
    c.send("APT:U", {0x001E0084, apt_applet_mii_selector, 0, 0, 0, 0, 0});
    c.send("hid:USER", {0x000A0000});
    c.send("ir:USER", {0x000A0000});
    c.send("nfc:u", {0x000B0000});
    const std::vector<u8> sound = serv_section();
    KernelObject* mutex = kernel_object_new(kernel_kind_mutex);
    // A live handle of a mutex: looking it up succeeds, so a check of the object's kind is what
    // has to catch it.
    u32 wrong_kind = kernel_handle_insert(mutex);
    // The fixed seed gives the same damage in each run, so a failing round can be repeated.
    std::mt19937 rng(12);
    // Each round may make up to nine handles anew (for zeroed ones): the
    // rounds stay within the handle table.
    for (int round = 0; round < 400; round++) {
        std::vector<u8> serv = sound;
        int flips = 1 + int(rng() % 8);
        for (int i = 0; i < flips; i++) {
            size_t at = rng() % serv.size();
            switch (rng() % 4) {
            case 0: serv[at] = u8(rng()); break;
            case 1: serv[at] ^= u8(1u << (rng() % 8)); break;
            // Rounds the position down to a word, 1058 to 1056 for example, so that the handle
            // replaces a whole one. The section's size is a multiple of 4, so the copy stays
            // inside.
            case 2: std::memcpy(serv.data() + (at & ~size_t(3)), &wrong_kind, 4); break;
            default: serv[at] = 0xFF;
            }
        }
        if (rng() % 4 == 0) serv.resize(rng() % serv.size());
        // In a block of its own size, so that a read past it is caught.
        std::unique_ptr<u8[]> block(new u8[serv.size() + 1]);
        std::memcpy(block.get(), serv.data(), serv.size());
        StateReader in{block.get(), serv.size()};
        services_state_load(&in);
        // g_input is not cleared between the rounds, so this checks the last objects handed over,
        // from this round or an earlier one.
        if (g_input.memory) {
            EXPECT_EQ(g_input.memory->kind, u32(kernel_kind_shmem));
        }
        if (g_input.event) {
            EXPECT_EQ(g_input.event->kind, u32(kernel_kind_event));
        }

        u32 buffer_size = rng() % 0x500;
        c.set_receive_buffer(buffer_size << 14 | 2, 0x00650000);
        const u32* r = c.send("APT:U", {0x000E0080, 0x300, u32(rng())});
        // A damaged size word must not make the reply claim more than the buffer or a parameter
        // can hold.
        EXPECT_LE(r[4], std::min<u32>(buffer_size, apt_parameter_bytes));
        // These answers are not checked: the requests just have to run on the damaged state
        // without a crash.
        c.send("APT:U", {0x000D0080, 0x300, 0x400});
        c.send("APT:U", {0x00010040, 0});
        c.send("APT:U", {0x000C0104, 0x300, 0x401, 2, 4, 0, 0, 2, 0x00650000});
        c.send("hid:USER", {0x000A0000});
        c.send("ir:USER", {0x000C0000});
        c.send("nfc:u", {0x000C0000});
    }
}
