// Requests to the system services as a game thread sends them: the command
// buffer and the static buffers lie in the thread's TLS in guest memory, and
// the handler named by the session answers there.
#pragma once
#include <initializer_list>
#include <map>
#include <string>
#include <vector>

#include "guest/kernel/kernel.h"
#include "kernel_svc_support.h"

namespace svct {

class Client {
public:
    // A guest thread's record in that slot (only its TLS is used).
    explicit Client(int slot = 7);
    // Sends the words as the request on a session of the named service; the
    // command buffer (64 words, in guest memory) then holds the reply.
    const u32* send(const char* service, std::initializer_list<u32> words);
    // The first static buffer the thread offers for replies.
    void set_receive_buffer(u32 descriptor, u32 address);
    GuestThread* thread() { return &thread_; }
    u32 tls() const { return tls_; }

private:
    GuestThread thread_{};
    u32 tls_;
    std::map<std::string, u32> sessions_;
};

// Guest bytes, read and written through guest memory's checked range.
std::vector<u8> read_bytes(u32 address, u32 length);
void write_bytes(u32 address, const std::vector<u8>& bytes);
void fill_bytes(u32 address, u32 length, u8 value);
u16 read16(u32 address);
u32 read32(u32 address);
void write16(u32 address, u16 value);
void write32(u32 address, u32 value);

}  // namespace svct
