/*
 * Drives service handlers directly on the calling host thread. A request is laid out in guest
 * memory, the session's handler runs on it in place, and the caller reads the reply from the same
 * words. The byte helpers below let tests prepare and inspect the guest buffers that such requests
 * refer to.
 */
#include "service_client.h"

#include <gtest/gtest.h>

#include <cstring>

#include "guest/cpu/guest_mem.h"
#include "guest/services/service.h"

namespace svct {

Client::Client(int slot) : tls_(kernel_tls_base + u32(slot) * kernel_tls_size) {
    thread_.slot = slot;
    thread_.context.tpidruro = tls_;
}

const u32* Client::send(const char* service, std::initializer_list<u32> words) {
    u32& handle = sessions_[service];
    // A name seen for the first time maps to 0, so each service is opened once and later sends
    // reuse its session.
    if (!handle) handle = kernel_session_open(service);
    KernelObject* session = kernel_handle_object(handle);
    EXPECT_NE(session, nullptr) << service;
    if (!session) return nullptr;
    // The 64 words span 0x80 to 0x180, ending just where the receive buffer descriptor starts, so
    // the fill below leaves that descriptor intact.
    u8* buffer = guest_mem_range(tls_ + 0x80, 64 * 4);
    EXPECT_NE(buffer, nullptr);
    auto* cmd = reinterpret_cast<u32*>(buffer);
    // Stale words beyond the request show what a handler fails to write.
    for (int i = 0; i < 64; i++) cmd[i] = 0xCCCCCCCC;
    int i = 0;
    for (u32 w : words) cmd[i++] = w;
    session->service->handler(&thread_, cmd, session);
    // The next send overwrites these words, so copy out values that must outlast it.
    return cmd;
}

void Client::set_receive_buffer(u32 descriptor, u32 address) {
    write32(tls_ + 0x180, descriptor);
    write32(tls_ + 0x184, address);
}

std::vector<u8> read_bytes(u32 address, u32 length) {
    const u8* p = guest_mem_range(address, length);
    EXPECT_NE(p, nullptr);
    // EXPECT is used because ASSERT cannot return from a non-void function; a bad range gives an
    // empty vector.
    return p ? std::vector<u8>(p, p + length) : std::vector<u8>();
}

void write_bytes(u32 address, const std::vector<u8>& bytes) {
    u8* p = guest_mem_range(address, bytes.size());
    ASSERT_NE(p, nullptr);
    std::memcpy(p, bytes.data(), bytes.size());
}

void fill_bytes(u32 address, u32 length, u8 value) {
    u8* p = guest_mem_range(address, length);
    ASSERT_NE(p, nullptr);
    std::memset(p, value, length);
}

u16 read16(u32 address) {
    u16 v = 0;
    // An unmapped address reads as 0 without failing the test, unlike read_bytes.
    if (const u8* p = guest_mem_range(address, 2)) std::memcpy(&v, p, 2);
    return v;
}

u32 read32(u32 address) {
    u32 v = 0;
    if (const u8* p = guest_mem_range(address, 4)) std::memcpy(&v, p, 4);
    return v;
}

void write16(u32 address, u16 value) {
    write_bytes(address, {u8(value), u8(value >> 8)});
}

void write32(u32 address, u32 value) {
    // Low byte first: 0x11223344 is stored as 44 33 22 11.
    write_bytes(address, {u8(value), u8(value >> 8), u8(value >> 16), u8(value >> 24)});
}

}  // namespace svct
