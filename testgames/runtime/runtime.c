/* The service manager helper, the report helpers and the memory functions
   the compiler may call. */
#include "tg.h"

/* Talks to system services by filling the calling thread's command buffer, sending it and reading
   the reply from the same words. tg_srv_init must come first, as it opens the session through
   which tg_srv_get_service_handle finds others; tg_fs_init uses that to get the file service,
   whose session then opens archives and files. A reply has the service's result in word 1 and its
   values from word 2 on. They must be read before the thread's next request overwrites them. */
enum {
    srv_register_client = 0x00010002,
    srv_get_service_handle = 0x00050100,
    srv_process_id_descriptor = 0x20,
    srv_name_bytes = 8,
};

/* Zero until the port is connected, which tg_srv_init uses to connect once. */
static tg_handle srv_session;

uint32_t* tg_command_buffer(void) {
    /* The pointer counts words, so the byte offset 0x80 is divided by 4. */
    return tg_tls() + 0x80 / 4;
}

int32_t tg_srv_init(void) {
    if (srv_session) return 0;
    int32_t result = tg_connect_to_port(&srv_session, "srv:");
    if (result) return result;
    uint32_t* cmd = tg_command_buffer();
    cmd[0] = srv_register_client;
    cmd[1] = srv_process_id_descriptor;
    /* Room for the process id, which the kernel fills in because of the descriptor before it. */
    cmd[2] = 0;
    result = tg_send_sync_request(srv_session);
    /* By now word 1 holds the service's result, no longer the descriptor written above. */
    return result ? result : (int32_t)cmd[1];
}

int32_t tg_srv_get_service_handle(tg_handle* session, const char* name) {
    uint32_t* cmd = tg_command_buffer();
    uint32_t words[2] = {0, 0};
    size_t n = tg_strlen(name);
    if (n > srv_name_bytes) n = srv_name_bytes;
    /* Packs the name low byte first: "fs:USER" gives 0x553A7366 and 0x00524553. The cast to
       uint8_t keeps a byte above 0x7F from spreading its sign over the others. Names longer than 8
       bytes are cut. */
    for (size_t i = 0; i < n; i++) words[i / 4] |= (uint32_t)(uint8_t)name[i] << (8 * (i % 4));
    cmd[0] = srv_get_service_handle;
    cmd[1] = words[0];
    cmd[2] = words[1];
    cmd[3] = (uint32_t)n;
    cmd[4] = 0;
    int32_t result = tg_send_sync_request(srv_session);
    if (result) return result;
    /* Word 2 of the reply describes the handle and word 3 is the handle itself. On an error
       *session is left as it was. */
    if (cmd[1]) return (int32_t)cmd[1];
    *session = cmd[3];
    return 0;
}

size_t tg_strlen(const char* text) {
    size_t n = 0;
    while (text[n]) n++;
    return n;
}

int32_t tg_print(const char* text) {
    return tg_output_debug_string(text, (uint32_t)tg_strlen(text));
}

/* Takes the highest digit first, so 0x1234 becomes 00001234. The buffer needs nine bytes. */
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

/* The file service: each call writes its request into the command buffer,
   sends it and takes the result (and its values) from the reply. */
static int32_t tg_request(tg_handle session) {
    int32_t result = tg_send_sync_request(session);
    /* If the send failed, word 1 may still be the request's own, so it is read only after a
       success. */
    return result ? result : (int32_t)tg_command_buffer()[1];
}

/* A static buffer descriptor (the path's bytes) with its buffer id. */
static uint32_t tg_static_descriptor(uint32_t size, uint32_t id) {
    /* The size starts at bit 14 and the id at bit 10: 12 bytes with id 0 give 0x30002, with id 2
       0x30802. */
    return size << 14 | id << 10 | 2;
}

static const uint8_t tg_romfs_file_path[12];

tg_fs_path tg_fs_empty_path(void) {
    tg_fs_path path = {TG_FS_PATH_EMPTY, "", 1};
    return path;
}

/* The text is borrowed, not copied, so it must live until the request using the path has returned. */
tg_fs_path tg_fs_ascii_path(const char* text) {
    tg_fs_path path = {TG_FS_PATH_ASCII, text, (uint32_t)tg_strlen(text) + 1};
    return path;
}

tg_fs_path tg_fs_romfs_path(void) {
    tg_fs_path path = {TG_FS_PATH_BINARY, tg_romfs_file_path, sizeof tg_romfs_file_path};
    return path;
}

int32_t tg_fs_init(tg_handle* fs) {
    int32_t result = tg_srv_get_service_handle(fs, "fs:USER");
    if (result) return result;
    uint32_t* cmd = tg_command_buffer();
    cmd[0] = 0x08010002; /* Initialize */
    cmd[1] = 0x20;       /* the calling process's id */
    cmd[2] = 0;
    return tg_request(*fs);
}

int32_t tg_fs_open_archive(tg_handle fs, uint32_t archive_id, tg_fs_path path, uint64_t* archive) {
    uint32_t* cmd = tg_command_buffer();
    /* The upper half is the command, bits 6 to 11 count the plain words and the low six bits the
       descriptor words. 0xC2 means three and two, matching words 1 to 3 and 4 to 5 below; a
       changed layout needs a changed header. */
    cmd[0] = 0x080C00C2;
    cmd[1] = archive_id;
    cmd[2] = path.type;
    cmd[3] = path.size;
    cmd[4] = tg_static_descriptor(path.size, 0);
    cmd[5] = (uint32_t)path.data;
    int32_t result = tg_request(fs);
    if (!result) *archive = cmd[2] | (uint64_t)cmd[3] << 32;
    return result;
}

int32_t tg_fs_close_archive(tg_handle fs, uint64_t archive) {
    uint32_t* cmd = tg_command_buffer();
    cmd[0] = 0x080E0080;
    cmd[1] = (uint32_t)archive;
    cmd[2] = (uint32_t)(archive >> 32);
    return tg_request(fs);
}

int32_t tg_fs_open_file(tg_handle fs, uint64_t archive, tg_fs_path path, uint32_t flags, tg_handle* file) {
    uint32_t* cmd = tg_command_buffer();
    cmd[0] = 0x080201C2;
    cmd[1] = 0; /* transaction */
    cmd[2] = (uint32_t)archive;
    cmd[3] = (uint32_t)(archive >> 32);
    cmd[4] = path.type;
    cmd[5] = path.size;
    cmd[6] = flags;
    cmd[7] = 0; /* attributes */
    cmd[8] = tg_static_descriptor(path.size, 0);
    cmd[9] = (uint32_t)path.data;
    int32_t result = tg_request(fs);
    if (!result) *file = cmd[3];
    return result;
}

int32_t tg_fs_open_file_directly(tg_handle fs, uint32_t archive_id, tg_fs_path archive_path, tg_fs_path path,
                                 uint32_t flags, tg_handle* file) {
    uint32_t* cmd = tg_command_buffer();
    cmd[0] = 0x08030204;
    cmd[1] = 0; /* transaction */
    cmd[2] = archive_id;
    cmd[3] = archive_path.type;
    cmd[4] = archive_path.size;
    cmd[5] = path.type;
    cmd[6] = path.size;
    cmd[7] = flags;
    cmd[8] = 0; /* attributes */
    /* The two paths travel in different static buffers, 2 for the archive's and 0 for the file's,
       so neither replaces the other. */
    cmd[9] = tg_static_descriptor(archive_path.size, 2);
    cmd[10] = (uint32_t)archive_path.data;
    cmd[11] = tg_static_descriptor(path.size, 0);
    cmd[12] = (uint32_t)path.data;
    int32_t result = tg_request(fs);
    if (!result) *file = cmd[3];
    return result;
}

int32_t tg_fs_read(tg_handle file, uint64_t offset, void* buffer, uint32_t size, uint32_t* done) {
    uint32_t* cmd = tg_command_buffer();
    cmd[0] = 0x080200C2;
    cmd[1] = (uint32_t)offset;
    cmd[2] = (uint32_t)(offset >> 32);
    cmd[3] = size;
    /* The size starts at bit 4, so 0x100 bytes give 0x100C. The low bits state the direction of
       access. */
    cmd[4] = size << 4 | 0xC; /* a buffer the service writes */
    cmd[5] = (uint32_t)buffer;
    int32_t result = tg_request(file);
    *done = result ? 0 : cmd[2];
    return result;
}

int32_t tg_fs_write(tg_handle file, uint64_t offset, const void* buffer, uint32_t size, uint32_t* done) {
    uint32_t* cmd = tg_command_buffer();
    cmd[0] = 0x08030102;
    cmd[1] = (uint32_t)offset;
    cmd[2] = (uint32_t)(offset >> 32);
    cmd[3] = size;
    cmd[4] = 1;               /* flush */
    cmd[5] = size << 4 | 0xA; /* a buffer the service reads */
    cmd[6] = (uint32_t)buffer;
    int32_t result = tg_request(file);
    *done = result ? 0 : cmd[2];
    return result;
}

int32_t tg_fs_get_size(tg_handle file, uint64_t* size) {
    uint32_t* cmd = tg_command_buffer();
    cmd[0] = 0x08040000;
    int32_t result = tg_request(file);
    if (!result) *size = cmd[2] | (uint64_t)cmd[3] << 32;
    return result;
}

int32_t tg_fs_set_size(tg_handle file, uint64_t size) {
    uint32_t* cmd = tg_command_buffer();
    cmd[0] = 0x08050080;
    cmd[1] = (uint32_t)size;
    cmd[2] = (uint32_t)(size >> 32);
    return tg_request(file);
}

int32_t tg_fs_close(tg_handle file) {
    uint32_t* cmd = tg_command_buffer();
    cmd[0] = 0x08080000;
    int32_t result = tg_request(file);
    /* The handle is closed even when the service reports an error, so it does not leak. The
       service's error takes precedence in the return value. */
    int32_t closed = tg_close_handle(file);
    return result ? result : closed;
}
