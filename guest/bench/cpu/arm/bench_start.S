@ The benchmark games' entry and their two system calls, the same under
@ qemu-arm (Linux: r7 = 4 writes, r7 = 1 exits) and under the runtime.
@
@ The word at offset 4 of the image is the number of rounds the game runs;
@ interp_bench may change it before a run (a run of zero rounds measures
@ everything but the work). FPSCR starts as a new guest thread's does
@ (round toward zero, flush-to-zero, default NaN), so that the float game
@ computes the same numbers under both.
    .syntax unified
    .arm
    .fpu vfpv2
    .text
    .global _start
    .type _start, %function
_start:
    b 1f
bench_rounds:
    .word BENCH_ROUNDS
1:  ldr r0, =0x03C00000
    vmsr fpscr, r0
    ldr r0, bench_rounds
    bl bench_main
    mov r0, #0
    mov r7, #1
    svc #0
2:  b 2b

@ bench_write(data, size)
    .global bench_write
    .type bench_write, %function
bench_write:
    push {r7, lr}
    mov r2, r1
    mov r1, r0
    mov r0, #1
    mov r7, #4
    svc #0
    pop {r7, pc}
