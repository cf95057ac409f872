@ The benchmark game's entry and its two system calls, the same under
@ qemu-arm (Linux: r7 = 4 writes, r7 = 1 exits) and under the runtime.
    .syntax unified
    .arm
    .text
    .global _start
_start:
    bl bench_main
    mov r0, #0
    mov r7, #1
    svc #0
1:  b 1b

@ bench_write(data, size)
    .global bench_write
bench_write:
    push {r7, lr}
    mov r2, r1
    mov r1, r0
    mov r0, #1
    mov r7, #4
    svc #0
    pop {r7, pc}
