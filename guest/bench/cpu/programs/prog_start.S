@ The benchmark programs' entry and their two system calls, the same under
@ qemu-arm (Linux: r7 = 4 writes, r7 = 1 exits) and under the benchmark's and
@ the test's runner.
@
@ The word at offset 4 of the image is the program's scale, which it hands
@ to prog_main: how much work it does (the test runs 1, the benchmark more).
@ FPSCR starts as a new guest thread's does (round toward zero,
@ flush-to-zero, default NaN), so that floating-point code computes the same
@ numbers under both.
    .syntax unified
    .arm
    .fpu vfpv2
    .section .text.start, "ax", %progbits
    .global _start
    .type _start, %function
_start:
    b 1f
prog_scale:
    .word 1
1:  ldr r0, =0x03C00000
    vmsr fpscr, r0
    @ The BSS is zeroed here (the heap is not: see prog.ld).
    ldr r0, =__bss_start__
    ldr r1, =__bss_end__
    mov r2, #0
2:  cmp r0, r1
    strlo r2, [r0], #4
    blo 2b
    ldr r0, prog_scale
    bl prog_main
    mov r7, #1
    svc #0
3:  b 3b

@ prog_exit(status)
    .global prog_exit
    .type prog_exit, %function
prog_exit:
    mov r7, #1
    svc #0
    b prog_exit

@ prog_write(data, size)
    .global prog_write
    .type prog_write, %function
prog_write:
    push {r7, lr}
    mov r2, r1
    mov r1, r0
    mov r0, #1
    mov r7, #4
    svc #0
    pop {r7, pc}
