/* The test games' runtime: svc wrappers, the thread's command buffer and the
   service manager (srv:), and a few helpers for reports. */
#ifndef TG_H
#define TG_H

#include <stddef.h>
#include <stdint.h>

typedef uint32_t tg_handle;

/* The calling thread itself, for calls that take a thread handle. */
#define TG_CURRENT_THREAD 0xFFFF8000u

/* svc calls; results are the system's 32-bit result codes (0 success). */
void tg_exit_process(void) __attribute__((noreturn));
/* operation 3 commits (| 0x10000 for linear memory); *address gets where. */
int32_t tg_control_memory(uint32_t* address, uint32_t addr0, uint32_t addr1, uint32_t size, uint32_t operation,
                          uint32_t permission);
int32_t tg_create_thread(tg_handle* thread, void (*entry)(uint32_t), uint32_t argument, void* stack_top,
                         int32_t priority, int32_t processor);
void tg_exit_thread(void) __attribute__((noreturn));
void tg_sleep_thread(int64_t nanoseconds);
int32_t tg_create_mutex(tg_handle* mutex, uint32_t locked);
int32_t tg_release_mutex(tg_handle mutex);
int32_t tg_create_event(tg_handle* event, uint32_t reset_type);
int32_t tg_signal_event(tg_handle event);
/* Maps a shared memory block at the address (permissions 3: read and write). */
int32_t tg_map_memory_block(tg_handle block, uint32_t address, uint32_t permission, uint32_t other_permission);
int32_t tg_close_handle(tg_handle handle);
int32_t tg_wait_synchronization1(tg_handle handle, int64_t timeout_ns);
uint64_t tg_get_system_tick(void);
int32_t tg_connect_to_port(tg_handle* session, const char* name);
int32_t tg_send_sync_request(tg_handle session);
int32_t tg_get_thread_id(uint32_t* id, tg_handle thread);
void tg_break(uint32_t reason) __attribute__((noreturn));
int32_t tg_output_debug_string(const char* text, uint32_t length);

/* The thread's local storage and its 64-word IPC command buffer at + 0x80. */
uint32_t* tg_tls(void);
uint32_t* tg_command_buffer(void);

/* The service manager: connects to "srv:" and registers (once); then a
   session handle of a named service. */
int32_t tg_srv_init(void);
int32_t tg_srv_get_service_handle(tg_handle* session, const char* name);

/* Reports: a NUL-terminated text as one debug line; a number in hex. */
int32_t tg_print(const char* text);
/* Writes 8 lower-case hex digits and a NUL; returns the end (the NUL). */
char* tg_hex32(char* out, uint32_t value);
/* Appends text and returns the new end. */
char* tg_append(char* out, const char* text);
size_t tg_strlen(const char* text);

/* The file service (fs:USER). A path is {type, bytes, size}: type 1 empty,
   2 binary, 3 ASCII (with its NUL), 4 UTF-16. An archive is the 64-bit
   handle that OpenArchive gives. Results are the service's result codes (or
   the svc's when the request could not be sent). */
typedef struct {
    uint32_t type;
    const void* data;
    uint32_t size;
} tg_fs_path;

enum {
    TG_FS_PATH_EMPTY = 1,
    TG_FS_PATH_BINARY = 2,
    TG_FS_PATH_ASCII = 3,
    TG_FS_PATH_UTF16 = 4,
    TG_FS_OPEN_READ = 1,
    TG_FS_OPEN_WRITE = 2,
    TG_FS_OPEN_CREATE = 4,
    TG_FS_ARCHIVE_ROMFS = 3,
    TG_FS_ARCHIVE_SAVEDATA = 4,
    TG_FS_ARCHIVE_SDMC = 9,
};

tg_fs_path tg_fs_empty_path(void);
tg_fs_path tg_fs_ascii_path(const char* text);
/* The RomFS's own file path (binary, 12 zero bytes). */
tg_fs_path tg_fs_romfs_path(void);

/* A session of fs:USER (srv: must be set up), initialised for this process. */
int32_t tg_fs_init(tg_handle* fs);
int32_t tg_fs_open_archive(tg_handle fs, uint32_t archive_id, tg_fs_path path, uint64_t* archive);
int32_t tg_fs_close_archive(tg_handle fs, uint64_t archive);
int32_t tg_fs_open_file(tg_handle fs, uint64_t archive, tg_fs_path path, uint32_t flags, tg_handle* file);
int32_t tg_fs_open_file_directly(tg_handle fs, uint32_t archive_id, tg_fs_path archive_path, tg_fs_path path,
                                 uint32_t flags, tg_handle* file);
/* File sessions: *done gets the bytes read or written. */
int32_t tg_fs_read(tg_handle file, uint64_t offset, void* buffer, uint32_t size, uint32_t* done);
int32_t tg_fs_write(tg_handle file, uint64_t offset, const void* buffer, uint32_t size, uint32_t* done);
int32_t tg_fs_get_size(tg_handle file, uint64_t* size);
int32_t tg_fs_set_size(tg_handle file, uint64_t size);
/* Closes the file on the service's side, then the handle. */
int32_t tg_fs_close(tg_handle file);

void* memcpy(void* dst, const void* src, size_t n);
void* memset(void* dst, int value, size_t n);

#endif
