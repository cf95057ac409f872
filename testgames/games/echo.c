/* The socket service as the game uses it for its multiworld tool: reads the
   port from "/echo-port.txt" on its SD card (decimal), makes a stream
   socket, binds it to any address on that port, listens, waits for one
   connection, and sends back everything it receives until the peer ends its
   side; then it closes every socket and prints how many bytes it echoed.

   Prints "echo: listening", "echo: accepted", "echo: echoed <bytes>" (hex);
   a step that fails prints "echo: <step> failed <result>" and stops with
   svcBreak (needs the emulator's kernel: no Linux build). */
#include "tg.h"

enum {
    soc_initialize = 0x00010044,
    soc_socket = 0x000200C2,
    soc_listen = 0x00030082,
    soc_accept = 0x00040082,
    soc_bind = 0x00050084,
    soc_recvfrom_other = 0x00070104,
    soc_sendto_other = 0x00090106,
    soc_shutdown_sockets = 0x00190000,
    process_id = 0x20,
    chunk = 0x4000,
};

static uint8_t buffer[chunk];
static uint8_t address[8];
static uint8_t peer[8];
static char port_text[16];

static void __attribute__((noreturn)) fail(const char* step, uint32_t result) {
    char line[60];
    tg_hex32(tg_append(tg_append(tg_append(line, "echo: "), step), " failed "), result);
    tg_print(line);
    tg_break(0);
}

/* Sends the request in the command buffer: the service's answer ([2]), or
   stops the game when the request itself failed. */
static int32_t request(tg_handle soc, const char* step) {
    int32_t r = tg_send_sync_request(soc);
    if (r || tg_command_buffer()[1]) fail(step, r ? (uint32_t)r : tg_command_buffer()[1]);
    return (int32_t)tg_command_buffer()[2];
}

static uint32_t read_port(void) {
    tg_handle fs = 0, file = 0;
    uint64_t sd;
    uint32_t got = 0;
    int32_t r = tg_fs_init(&fs);
    if (!r) r = tg_fs_open_archive(fs, TG_FS_ARCHIVE_SDMC, tg_fs_empty_path(), &sd);
    if (!r) r = tg_fs_open_file(fs, sd, tg_fs_ascii_path("/echo-port.txt"), TG_FS_OPEN_READ, &file);
    if (!r) r = tg_fs_read(file, 0, port_text, sizeof port_text - 1, &got);
    if (r) fail("port", (uint32_t)r);
    tg_fs_close(file);
    tg_fs_close_archive(fs, sd);
    uint32_t port = 0;
    for (uint32_t i = 0; i < got && port_text[i] >= '0' && port_text[i] <= '9'; i++)
        port = port * 10 + (uint32_t)(port_text[i] - '0');
    return port;
}

/* Sends all n bytes of the buffer, however the service splits them. */
static void send_all(tg_handle soc, uint32_t s, uint32_t n) {
    for (uint32_t at = 0; at < n;) {
        uint32_t* cmd = tg_command_buffer();
        cmd[0] = soc_sendto_other;
        cmd[1] = s;
        cmd[2] = n - at;
        cmd[3] = 0;
        cmd[4] = 0; /* no address: the connected peer */
        cmd[5] = process_id;
        cmd[6] = 0;
        cmd[7] = 0x402;
        cmd[8] = 0;
        cmd[9] = (n - at) << 4 | 0xA;
        cmd[10] = (uint32_t)(buffer + at);
        int32_t sent = request(soc, "send");
        if (sent <= 0) fail("send", (uint32_t)sent);
        at += (uint32_t)sent;
    }
}

int main(void) {
    tg_handle soc = 0;
    int32_t r = tg_srv_init();
    if (!r) r = tg_srv_get_service_handle(&soc, "soc:U");
    if (r) fail("service", (uint32_t)r);
    const uint32_t port = read_port();

    uint32_t* cmd = tg_command_buffer();
    cmd[0] = soc_initialize;
    cmd[1] = 0x100000;
    cmd[2] = process_id;
    cmd[3] = 0;
    cmd[4] = 0;
    cmd[5] = 0;
    request(soc, "initialize");

    cmd[0] = soc_socket;
    cmd[1] = 2; /* IPv4 */
    cmd[2] = 1; /* stream */
    cmd[3] = 0;
    cmd[4] = process_id;
    cmd[5] = 0;
    int32_t s = request(soc, "socket");
    if (s <= 0) fail("socket", (uint32_t)s);

    address[0] = 8;
    address[1] = 2;
    address[2] = (uint8_t)(port >> 8);
    address[3] = (uint8_t)port;
    cmd[0] = soc_bind;
    cmd[1] = (uint32_t)s;
    cmd[2] = sizeof address;
    cmd[3] = process_id;
    cmd[4] = 0;
    cmd[5] = sizeof address << 14 | 2;
    cmd[6] = (uint32_t)address;
    if ((r = request(soc, "bind"))) fail("bind", (uint32_t)r);

    cmd[0] = soc_listen;
    cmd[1] = (uint32_t)s;
    cmd[2] = 1;
    cmd[3] = process_id;
    cmd[4] = 0;
    if ((r = request(soc, "listen"))) fail("listen", (uint32_t)r);
    tg_print("echo: listening");

    uint32_t* statics = tg_tls() + 0x180 / 4;
    statics[0] = sizeof peer << 14 | 2;
    statics[1] = (uint32_t)peer;
    cmd[0] = soc_accept;
    cmd[1] = (uint32_t)s;
    cmd[2] = process_id;
    cmd[3] = 0;
    int32_t c = request(soc, "accept");
    if (c <= 0) fail("accept", (uint32_t)c);
    tg_print("echo: accepted");

    uint32_t total = 0;
    for (;;) {
        cmd[0] = soc_recvfrom_other;
        cmd[1] = (uint32_t)c;
        cmd[2] = sizeof buffer;
        cmd[3] = 0;
        cmd[4] = 0;
        cmd[5] = process_id;
        cmd[6] = 0;
        cmd[7] = sizeof buffer << 4 | 0xC;
        cmd[8] = (uint32_t)buffer;
        int32_t got = request(soc, "receive");
        if (got < 0) fail("receive", (uint32_t)got);
        if (got == 0) break;
        send_all(soc, (uint32_t)c, (uint32_t)got);
        total += (uint32_t)got;
    }

    cmd[0] = soc_shutdown_sockets;
    request(soc, "shutdown");
    char line[40];
    tg_hex32(tg_append(line, "echo: echoed "), total);
    tg_print(line);
    return 0;
}
