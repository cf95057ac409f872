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

void* memcpy(void* dst, const void* src, size_t n);
void* memset(void* dst, int value, size_t n);

#endif
