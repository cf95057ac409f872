/* The service manager helper, the report helpers and the memory functions
   the compiler may call. */
#include "tg.h"

enum {
    srv_register_client = 0x00010002,
    srv_get_service_handle = 0x00050100,
    srv_process_id_descriptor = 0x20,
    srv_name_bytes = 8,
};

static tg_handle srv_session;

uint32_t* tg_command_buffer(void) { return tg_tls() + 0x80 / 4; }

int32_t tg_srv_init(void) {
    if (srv_session) return 0;
    int32_t result = tg_connect_to_port(&srv_session, "srv:");
    if (result) return result;
    uint32_t* cmd = tg_command_buffer();
    cmd[0] = srv_register_client;
    cmd[1] = srv_process_id_descriptor;
    cmd[2] = 0;
    result = tg_send_sync_request(srv_session);
    return result ? result : (int32_t)cmd[1];
}

int32_t tg_srv_get_service_handle(tg_handle* session, const char* name) {
    uint32_t* cmd = tg_command_buffer();
    uint32_t words[2] = {0, 0};
    size_t n = tg_strlen(name);
    if (n > srv_name_bytes) n = srv_name_bytes;
    for (size_t i = 0; i < n; i++) words[i / 4] |= (uint32_t)(uint8_t)name[i] << (8 * (i % 4));
    cmd[0] = srv_get_service_handle;
    cmd[1] = words[0];
    cmd[2] = words[1];
    cmd[3] = (uint32_t)n;
    cmd[4] = 0;
    int32_t result = tg_send_sync_request(srv_session);
    if (result) return result;
    if (cmd[1]) return (int32_t)cmd[1];
    *session = cmd[3];
    return 0;
}

size_t tg_strlen(const char* text) {
    size_t n = 0;
    while (text[n]) n++;
    return n;
}

int32_t tg_print(const char* text) { return tg_output_debug_string(text, (uint32_t)tg_strlen(text)); }

char* tg_hex32(char* out, uint32_t value) {
    for (int i = 7; i >= 0; i--) {
        *out++ = "0123456789abcdef"[(value >> (4 * i)) & 0xF];
    }
    *out = 0;
    return out;
}

char* tg_append(char* out, const char* text) {
    while (*text) *out++ = *text++;
    *out = 0;
    return out;
}

void* memcpy(void* dst, const void* src, size_t n) {
    uint8_t* d = dst;
    const uint8_t* s = src;
    while (n--) *d++ = *s++;
    return dst;
}

void* memset(void* dst, int value, size_t n) {
    uint8_t* d = dst;
    while (n--) *d++ = (uint8_t)value;
    return dst;
}
