// The system services the game reaches through sessions: each service is a
// named entry with one handler, which answers a request in the caller's
// command buffer on the caller's own thread (holding the run token, not the
// kernel lock).
#pragma once
#include "platform/types.h"

struct GuestThread;
struct KernelObject;

// The caller, its 64-word command buffer (at its TLS + 0x80; the request is
// read from it and the reply written over it) and the session it used.
using ServiceHandler = void (*)(GuestThread* caller, u32* command_buffer, KernelObject* session);

struct ServiceEntry {
    const char* name;
    ServiceHandler handler;
};

// The service of that name (exact, case-sensitive), or none.
ServiceEntry* svc_find_service(const char* name);
