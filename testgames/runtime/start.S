@ The program's entry at the first byte of its code: zero the BSS, run
@ main, and end the process when it returns.
    .section .text.start, "ax", %progbits
    .arm
    .align 2
    .global _start
    .type _start, %function
_start:
    ldr r0, =__bss_start
    ldr r1, =__bss_end
    mov r2, #0
1:  cmp r0, r1
    strlo r2, [r0], #4
    blo 1b
    bl main
    bl tg_exit_process
    b .
    .pool
