@ The start of the instruction-sequence runner that the interpreter's
@ differential test builds and runs under qemu-arm: the entry, the system
@ calls, and the step into and back out of one sequence.
    .syntax unified
    .arm
    .fpu vfp
    .text

    .global _start
_start:
    bl runner_main
    mov r0, #0
    mov r7, #1
    svc #0

@ write(1, r0, r1)
    .global runner_write
runner_write:
    push {r7, lr}
    mov r2, r1
    mov r1, r0
    mov r0, #1
    mov r7, #4
    svc #0
    pop {r7, pc}

@ The step in and out is in a writable section of its own: with every
@ register the sequence's, only pc-relative words are left to keep things in.
    .section .runner, "awx"

@ run_sequence(state, out): state holds r0-r14, the entry (bit 0 for Thumb),
@ the flags word, the scratch seed, s0-s31 and FPSCR; out gets r0-r14, a
@ spare word, the flags word, s0-s31 and FPSCR.
    .global run_sequence
run_sequence:
    push {r4-r12, lr}
    ldr r2, =host_sp
    str sp, [r2]
    ldr r2, =out_pointer
    str r1, [r2]
    add r1, r0, #72
    vldmia r1, {d0-d15}
    ldr r1, [r0, #200]
    vmsr fpscr, r1
    ldr r1, [r0, #64]
    msr CPSR_fs, r1
    ldm r0, {r0-r15}

spare_slot: .word 0

@ Every sequence ends with a branch here.
    .global sequence_exit
sequence_exit:
    str r0, spare_slot
    ldr r0, =out_pointer
    ldr r0, [r0]
    add r0, r0, #4
    stmia r0, {r1-r14}
    mrs r1, CPSR
    str r1, [r0, #60]
    ldr r1, spare_slot
    str r1, [r0, #-4]
    add r1, r0, #64
    vstmia r1, {d0-d15}
    vmrs r1, fpscr
    str r1, [r0, #192]
    ldr r2, =host_sp
    ldr sp, [r2]
    pop {r4-r12, pc}
    .ltorg

    .data
host_sp: .word 0
out_pointer: .word 0
