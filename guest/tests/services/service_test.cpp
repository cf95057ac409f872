// The service table, srv: and the answer to requests no service implements.
#include "guest/services/service.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "guest/kernel/kernel.h"
#include "guest/services/fs.h"
#include "kernel_svc_support.h"

namespace {

using Services = ksvc::OnHostClock;

// Occurrences of a text in another.
int count_of(const std::string& text, const std::string& part) {
    int n = 0;
    // The search goes on one byte after the start of the last hit, so overlapping hits count too:
    // "aa" is found twice in "aaa".
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) n++;
    return n;
}

// GetServiceHandle as the game sends it: the name's bytes in words 1 and 2.
void get_service_handle(u32* cmd, const char* bytes, u32 length) {
    // Clears the caller's whole 64-word buffer, so the bytes after a short name are zero and the
    // reply words checked later cannot be left over from an earlier request. The handler answers
    // in the same buffer.
    std::memset(cmd, 0, 64 * 4);
    cmd[0] = 0x00050100;
    // Words 1 and 2 hold 8 bytes; a longer copy would run on into word 3, where the length goes.
    std::memcpy(&cmd[1], bytes, std::min<size_t>(std::strlen(bytes), 8));
    // The length is passed apart from the bytes so that a test can give one that does not fit the
    // name, such as 12 for the 8 bytes of "$hostio1".
    cmd[3] = length;
    srv_handler(nullptr, cmd, nullptr);
}

}  // namespace

TEST_F(Services, TheTableHoldsItsNamesInOrderAndFindsThemExactly) {
    EXPECT_STREQ(service_table[0].name, "srv:");
    EXPECT_STREQ(service_table[1].name, "fs:USER");
    EXPECT_STREQ(service_table[6].name, "gsp::Gpu");
    EXPECT_STREQ(service_table[22].name, "soc:U");
    EXPECT_STREQ(service_table[36].name, "$hostio1");
    for (size_t i = 0; i < service_count; i++) {
        // Comparing addresses, not names, also catches a name listed twice, since one lookup
        // cannot return both rows.
        EXPECT_EQ(svc_find_service(service_table[i].name), &service_table[i]) << service_table[i].name;
        EXPECT_NE(service_table[i].handler, nullptr) << service_table[i].name;
    }
    EXPECT_EQ(svc_find_service("fs:USER")->handler, &fs_user_handler);
    for (const char* name : {"FS:USER", "fs:USE", "fs:USERX", "fs:file", "fs:dir", ""})
        EXPECT_EQ(svc_find_service(name), nullptr) << name;
}

TEST_F(Services, GetServiceHandleReadsTheNameByItsLength) {
    struct Case {
        const char* bytes;
        u32 length;
        const char* found;  // none: refused
    } cases[] = {
        {"fs:USER", 7, "fs:USER"},    {"$hostio0", 8, "$hostio0"},
        {"$hostio1", 12, "$hostio1"},  // ended after the 8th byte whatever the length says
        {"fs:USER", 3, nullptr},       // "fs:"
        {"nosuch", 6, nullptr},
    };
    for (const Case& c : cases) {
        u32 cmd[64];
        testing::internal::CaptureStderr();
        get_service_handle(cmd, c.bytes, c.length);
        std::string log = testing::internal::GetCapturedStderr();
        // A refusal carries the same reply header as a success, so a caller has to look at word 1
        // to tell them apart.
        EXPECT_EQ(cmd[0], 0x00050042u) << c.bytes;
        EXPECT_EQ(cmd[2], 0u) << c.bytes;
        if (c.found) {
            EXPECT_EQ(cmd[1], kernel_result_ok) << c.bytes;
            KernelObject* session = kernel_handle_object(cmd[3]);
            ASSERT_NE(session, nullptr) << c.bytes;
            EXPECT_EQ(session->kind, u32(kernel_kind_session));
            EXPECT_EQ(session->refs, 1u);
            EXPECT_EQ(session->service, svc_find_service(c.found));
            EXPECT_EQ(log, "") << c.bytes;
        } else {
            EXPECT_EQ(cmd[1], srv_result_no_such_service) << c.bytes;
            EXPECT_EQ(cmd[3], 0u) << c.bytes;
            // Takes length bytes from the literal, so a refused row must not give a length beyond
            // its text.
            std::string name(c.bytes, c.length);
            EXPECT_EQ(log, "svc: srv:GetServiceHandle(\"" + name + "\"): no such service\n");
        }
    }
}

TEST_F(Services, AServiceNameWithControlBytesCannotForgeALogLine) {
    u32 cmd[64];
    testing::internal::CaptureStderr();
    // The name is exactly 8 bytes with a newline as its second. The log shows that byte as the
    // four characters \x0a, which keeps the message on one line.
    get_service_handle(cmd, "a\nsvc: x", 8);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(cmd[1], srv_result_no_such_service);
    EXPECT_EQ(log, "svc: srv:GetServiceHandle(\"a\\x0asvc: x\"): no such service\n");
}

TEST_F(Services, SrvsOtherCommands) {
    // One buffer serves the four commands, so each starts with the words the last one left. The
    // 0x20 in word 1 shows that the result was written over it.
    u32 cmd[64] = {0x00010002, 0x20, 0};
    srv_handler(nullptr, cmd, nullptr);
    EXPECT_EQ(cmd[0], 0x00010040u);
    EXPECT_EQ(cmd[1], 0u);

    cmd[0] = 0x00020000;
    srv_handler(nullptr, cmd, nullptr);
    EXPECT_EQ(cmd[0], 0x00020042u);
    EXPECT_EQ(cmd[1], 0u);
    EXPECT_EQ(cmd[2], 0x20u);
    KernelObject* semaphore = kernel_handle_object(cmd[3]);
    ASSERT_NE(semaphore, nullptr);
    EXPECT_EQ(semaphore->kind, u32(kernel_kind_semaphore));
    EXPECT_EQ(semaphore->count, 0);
    EXPECT_EQ(semaphore->maximum, 0x7FFFFFFF);

    cmd[0] = 0x000B0000;
    // A value other than 0, so that the 0 expected in word 2 must come from the handler.
    cmd[2] = 5;
    srv_handler(nullptr, cmd, nullptr);
    EXPECT_EQ(cmd[0], 0x000B0080u);
    EXPECT_EQ(cmd[1], 0u);
    EXPECT_EQ(cmd[2], 0u);

    testing::internal::CaptureStderr();
    cmd[0] = 0x00030100;
    srv_handler(nullptr, cmd, nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "svc: unhandled srv: command 00030100 (replying success)\n");
    // The command number in the upper half stays and the lower half is replaced: 0x00030100
    // becomes 0x00030040.
    EXPECT_EQ(cmd[0], 0x00030040u);
}

TEST_F(Services, AnUnhandledRequestIsAnsweredWithSuccessAndLoggedOncePerPair) {
    u32 handle = kernel_session_open("gsp::Lcd");
    ASSERT_NE(handle, 0u);
    KernelObject* lcd = kernel_handle_object(handle);
    auto send = [&](KernelObject* session, u32 header) {
        u32 cmd[64] = {header, 0xDEADBEEF, 0xDEADBEEF};
        session->service->handler(nullptr, cmd, session);
        EXPECT_EQ(cmd[0], (header & 0xFFFF0000) | 0x40) << std::hex << header;
        EXPECT_EQ(cmd[1], 0u);
        EXPECT_EQ(cmd[2], 0xDEADBEEFu);  // nothing more is written
    };
    testing::internal::CaptureStderr();
    send(lcd, 0x000F0000);
    send(lcd, 0x000F0000);
    send(lcd, 0x000F0040);  // the same command with other counts is another pair
    KernelObject* ptm = kernel_handle_object(kernel_session_open("ptm:u"));
    send(ptm, 0x000F0000);  // and so is the same header to another service
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(log,
              "svc: unhandled gsp::Lcd command 000f0000 (replying success)\n"
              "svc: unhandled gsp::Lcd command 000f0040 (replying success)\n"
              "svc: unhandled ptm:u command 000f0000 (replying success)\n");
    EXPECT_EQ(kernel_session_open("nosuch"), 0u);
}

TEST_F(Services, PastTheRememberedPairsEveryNewPairIsLoggedEachTime) {
    testing::internal::CaptureStderr();
    u32 cmd[64];
    for (u32 i = 0; i < service_unhandled_limit; i++) {
        // Shifting by 16 changes the command number each time: 0x01000000, 0x01010000 and so on,
        // so each pair is new and takes one place.
        cmd[0] = 0x01000000 + (i << 16);
        svc_unhandled("ndm:u", cmd);
    }
    for (int round = 0; round < 2; round++) {
        cmd[0] = 0x01050000;  // a remembered pair stays quiet
        svc_unhandled("ndm:u", cmd);
        cmd[0] = 0x7F000000;  // a new one is printed every time
        svc_unhandled("ndm:u", cmd);
    }
    std::string log = testing::internal::GetCapturedStderr();
    // One line for each pair of the filling loop and two for 0x7F000000; the remembered 0x01050000
    // is the pair with i = 5 in that loop and adds none.
    EXPECT_EQ(count_of(log, "svc: unhandled ndm:u command "), int(service_unhandled_limit) + 2);
    EXPECT_EQ(count_of(log, "command 7f000000"), 2);
    EXPECT_EQ(count_of(log, "command 01050000"), 1);
}
