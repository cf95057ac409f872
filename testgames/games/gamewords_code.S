@ The gamewords test game's functions at the game's first-release
@ addresses: each section is placed at its address by gamewords.ld, each
@ function begins with (or holds) the instruction words the port's
@ installers check there, and the calls are assembled from where they
@ stand, so that their branch words come out as the installers expect only
@ when the layout is right. What each function receives goes into
@ gw_received (gamewords.h) or back to its caller.
#include "gamewords.h"

    .syntax unified
    .arm
    .fpu vfpv2

    .macro function name
    .global \name
    .type \name, %function
    .align 2
\name:
    .endm

@ 0x11EE2C: the message set-up.
    .section .gw.message_setup, "ax", %progbits
    function gw_message_setup
    push {r4, r5, r6, lr}
    pop {r4, r5, r6, pc}
    .size gw_message_setup, . - gw_message_setup

@ 0x158CAC: reads the camera's field of view back, through the call at
@ 0x158CB4; its return point 0x158CB8 is a function of the native code.
    .section .gw.read_back_a, "ax", %progbits
    function gw_read_back_a
    push {r4, lr}
    mov r0, r0
    .global gw_read_back_a_call
gw_read_back_a_call:
    bl gw_fov_get
    function gw_read_back_a_return
    mov r1, r1
    vmov r0, s0
    pop {r4, pc}
    .size gw_read_back_a, . - gw_read_back_a

@ 0x1C5988: draws the map objects: the call at 0x1C5994 passes the near
@ and far distances, and the map objects' distance 2000.0 lies at 0x1C59C0.
    .section .gw.map_objects, "ax", %progbits
    function gw_map_objects
    push {r4, lr}
    vldr s2, 1f
    vldr s3, 2f
    .global gw_map_objects_call
gw_map_objects_call:
    bl gw_near_far
    pop {r4, pc}
    .org 0x38
    .global gw_map_distance
gw_map_distance:
    .word 0x44FA0000
1:  .float 0.5
2:  .float 2500.0
    .size gw_map_objects, . - gw_map_objects

@ 0x24DDF8: takes a near and a far distance.
    .section .gw.near_far, "ax", %progbits
    function gw_near_far
    mov r12, r12
    ldr r12, =gw_received
    vstr s2, [r12, #GW_NEAR]
    vstr s3, [r12, #GW_FAR]
    bx lr
    .ltorg
    .size gw_near_far, . - gw_near_far

@ 0x265BC0: sets the camera's field of view (s2, radians) and aspect (s3).
    .section .gw.camera_setup, "ax", %progbits
    function gw_camera_setup
    push {r4, lr}
    ldr r4, =gw_received
    vstr s2, [r4, #GW_FOV]
    vstr s3, [r4, #GW_ASPECT]
    pop {r4, pc}
    .ltorg
    .size gw_camera_setup, . - gw_camera_setup

@ 0x2684B0: gives back the camera's field of view in degrees (s0).
    .section .gw.fov_get, "ax", %progbits
    function gw_fov_get
    ldr r0, =gw_received
    vldr s0, [r0, #GW_FOV]
    vldr s1, 1f
    vmul.f32 s0, s0, s1
    bx lr
1:  .float 57.295776
    .ltorg
    .size gw_fov_get, . - gw_fov_get

@ 0x27462C: the camera, through the call at 0x274638 with 1.0 rad and 5:3.
    .section .gw.camera, "ax", %progbits
    function gw_camera
    push {r4, lr}
    vldr s2, 1f
    vldr s3, 2f
    .global gw_camera_call
gw_camera_call:
    bl gw_camera_setup
    pop {r4, pc}
1:  .float 1.0
2:  .word 0x3FD55555 @ 1.6666666
    .size gw_camera, . - gw_camera

@ 0x292874: the hero takes damage (the word at 0x292878 is a cheat's).
    .section .gw.damage, "ax", %progbits
    function gw_damage
    push {r4, lr}
    .global gw_damage_load
gw_damage_load:
    ldrb r0, [r4, #0x7F]
    pop {r4, pc}
    .size gw_damage, . - gw_damage

@ 0x32432C: the second read-back, through the call at 0x324334.
    .section .gw.read_back_b, "ax", %progbits
    function gw_read_back_b
    push {r4, lr}
    mov r0, r0
    .global gw_read_back_b_call
gw_read_back_b_call:
    bl gw_fov_get
    function gw_read_back_b_return
    mov r1, r1
    vmov r0, s0
    pop {r4, pc}
    .size gw_read_back_b, . - gw_read_back_b

@ 0x3FB1D0: the culling, with two matrices in r1 and r2 and the camera in
@ r3; gw_culling_seen (C) takes what they hold before anything else uses
@ the stack.
    .section .gw.culling, "ax", %progbits
    function gw_culling
    push {r4-r7, lr}
    mov r4, r0
    sub sp, sp, #4
    bl gw_culling_seen
    add sp, sp, #4
    pop {r4-r7, pc}
    .size gw_culling, . - gw_culling

@ 0x41A2D4: the sound library's stream update: r0 is the stream + 0x44;
@ its body at 0x41A2DC reads channel 0's first slot at +0x54.
    .section .gw.stream_update, "ax", %progbits
    function gw_stream_update
    sub r0, r0, #0x44
    b gw_stream_body
    function gw_stream_body
    push {r4-r9, lr}
    sub sp, sp, #4
    mov r4, r0
    bl gw_stream_refill
    mov r0, r4
    b 1f
    .org 0x5C
1:  ldrb r1, [r0, #0x149]
    cmp r1, #3
    add sp, sp, #4
    pop {r4-r9, pc}
    .size gw_stream_update, . - gw_stream_update

@ 0x494EAC: the world camera's frustum in s0 to s3, kept at r0 + 0x9C.
    .section .gw.frustum_a, "ax", %progbits
    function gw_frustum_a
    add r2, r0, #GW_FRUSTUM_A_AT
    vstmia r2, {s0-s3}
    bx lr
    .size gw_frustum_a, . - gw_frustum_a

@ 0x53F41C: whether the gleams change (the branch at 0x53F420 is a cheat's).
    .section .gw.gleams, "ax", %progbits
    function gw_gleams
    cmp r0, #0
    .global gw_gleams_branch
gw_gleams_branch:
    beq 1f
    mov r0, #1
    .org 0x40
1:  bx lr
    .size gw_gleams, . - gw_gleams

@ 0x57EFC0: the frustum again, s0 from r0 + 0xA8, kept at r0 + 0xB0.
    .section .gw.frustum_b, "ax", %progbits
    function gw_frustum_b
    vldr s0, [r0, #GW_FRUSTUM_B_FROM]
    add r2, r0, #GW_FRUSTUM_B_AT
    vstmia r2, {s0-s3}
    bx lr
    .size gw_frustum_b, . - gw_frustum_b
