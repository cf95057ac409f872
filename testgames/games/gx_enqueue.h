/* The GX enqueue function of the GPU test games. */
#ifndef GX_ENQUEUE_H
#define GX_ENQUEUE_H

#include <stdint.h>

/* The GX enqueue, built the way the game's own is (so that the emulator's
   finder knows it): r0 points to the word holding the queue's address, r1
   to the 32-byte command. The command goes into the ring's slot (index +
   count) mod 15, then the count grows by an exclusive store. Returns 0, or
   1 when there is no queue or it is full. */
int gsp_gx_enqueue(const uint32_t* queue_word, const uint32_t* command);
__asm__(
    "    .section .text.gsp_gx_enqueue, \"ax\", %progbits\n"
    "    .arm\n"
    "    .align 2\n"
    "    .global gsp_gx_enqueue\n"
    "    .type gsp_gx_enqueue, %function\n"
    "gsp_gx_enqueue:\n"
    "    push {r4-r10, lr}\n"
    "    ldr r3, [r0]\n"
    "    cmp r3, #0\n"
    "    beq 2f\n"
    "    mov r4, r1\n"
    "    ldrb r2, [r3, #1]\n"
    "    cmp r2, #15\n"
    "    bhs 2f\n"
    "    ldrb r5, [r3]\n"
    "    add r5, r5, r2\n"
    "    cmp r5, #15\n"
    "    subhs r5, r5, #15\n"
    "    add r6, r3, #0x20\n"
    "    add r6, r6, r5, lsl #5\n"
    "    ldm r4, {r0, r1, r2, r5, r7, r8, r9, r10}\n"
    "    stm r6, {r0, r1, r2, r5, r7, r8, r9, r10}\n"
    "1:  ldrex r0, [r3]\n"
    "    add r0, r0, #0x100\n"
    "    strex r1, r0, [r3]\n"
    "    cmp r1, #0\n"
    "    bne 1b\n"
    "    mov r0, #0\n"
    "    pop {r4-r10, pc}\n"
    "2:  mov r0, #1\n"
    "    pop {r4-r10, pc}\n"
    "    .size gsp_gx_enqueue, . - gsp_gx_enqueue\n");

#endif
