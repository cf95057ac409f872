/* The calls a test game makes, on ARM Linux instead of the handheld's
   kernel, so that the same game code runs under a user-mode emulator of the
   processor: a debug line goes to standard output, the process exits. */
#include "tg.h"

enum { linux_write = 4, linux_exit_group = 248 };

static int32_t linux_call3(int32_t number, int32_t a, int32_t b, int32_t c) {
    register int32_t r0 __asm__("r0") = a;
    register int32_t r1 __asm__("r1") = b;
    register int32_t r2 __asm__("r2") = c;
    register int32_t r7 __asm__("r7") = number;
    __asm__ volatile("svc #0" : "+r"(r0) : "r"(r1), "r"(r2), "r"(r7) : "memory");
    return r0;
}

int32_t tg_output_debug_string(const char* text, uint32_t length) {
    linux_call3(linux_write, 1, (int32_t)(uintptr_t)text, (int32_t)length);
    linux_call3(linux_write, 1, (int32_t)(uintptr_t) "\n", 1);
    return 0;
}

void tg_exit_process(void) {
    for (;;) linux_call3(linux_exit_group, 0, 0, 0);
}

void tg_break(uint32_t reason) {
    char line[32];
    tg_hex32(tg_append(line, "break "), reason);
    tg_print(line);
    for (;;) linux_call3(linux_exit_group, 134, 0, 0);
}
