@ svc wrappers in ARM state (callable from Thumb through interworking).
@ Arguments come as the C functions declare them; each wrapper moves them
@ into the registers the kernel reads and stores the results it returns.

    .macro FUNC name
    .section .text.\name, "ax", %progbits
    .arm
    .align 2
    .global \name
    .type \name, %function
\name:
    .endm

@ void tg_exit_process(void)
FUNC tg_exit_process
    svc 0x03
    b .

@ A call of five arguments with a result: the C arguments (out, a, b, c, d,
@ e) reach the kernel as r0 d, r1 a, r2 b, r3 c, r4 e, and r1 goes to *out.
    .macro SVC_FIVE_TO_OUT name, number
FUNC \name
    push {r0, r4}
    ldr r0, [sp, #8]
    ldr r4, [sp, #12]
    svc \number
    ldr r2, [sp], #4
    str r1, [r2]
    pop {r4}
    bx lr
    .endm

@ int32_t tg_control_memory(uint32_t* out, addr0, addr1, size, operation, permission)
@ kernel: r0 operation, r1 addr0, r2 addr1, r3 size, r4 permission -> r1 address
SVC_FIVE_TO_OUT tg_control_memory, 0x01

@ int32_t tg_create_thread(handle*, entry, argument, stack_top, priority, processor)
@ kernel: r0 priority, r1 entry, r2 argument, r3 stack top, r4 processor -> r1 handle
SVC_FIVE_TO_OUT tg_create_thread, 0x08

@ void tg_exit_thread(void)
FUNC tg_exit_thread
    svc 0x09
    b .

@ void tg_sleep_thread(int64_t ns): r0:r1
FUNC tg_sleep_thread
    svc 0x0A
    bx lr

@ int32_t tg_create_mutex(handle*, locked): r1 initially locked -> r1 handle
FUNC tg_create_mutex
    push {r0}
    svc 0x13
    pop {r2}
    str r1, [r2]
    bx lr

@ int32_t tg_release_mutex(handle)
FUNC tg_release_mutex
    svc 0x14
    bx lr

@ int32_t tg_create_event(handle*, reset_type): r1 reset type -> r1 handle
FUNC tg_create_event
    push {r0}
    svc 0x17
    pop {r2}
    str r1, [r2]
    bx lr

@ int32_t tg_map_memory_block(handle, address, permission, other_permission)
FUNC tg_map_memory_block
    svc 0x1F
    bx lr

@ int32_t tg_signal_event(handle)
FUNC tg_signal_event
    svc 0x18
    bx lr

@ int32_t tg_close_handle(handle)
FUNC tg_close_handle
    svc 0x23
    bx lr

@ int32_t tg_wait_synchronization1(handle, int64_t timeout): r0, r2:r3
FUNC tg_wait_synchronization1
    svc 0x24
    bx lr

@ uint64_t tg_get_system_tick(void) -> r0:r1
FUNC tg_get_system_tick
    svc 0x28
    bx lr

@ int32_t tg_connect_to_port(handle*, name): r1 name -> r1 session
FUNC tg_connect_to_port
    push {r0}
    svc 0x2D
    pop {r2}
    str r1, [r2]
    bx lr

@ int32_t tg_send_sync_request(session)
FUNC tg_send_sync_request
    svc 0x32
    bx lr

@ int32_t tg_get_thread_id(uint32_t* id, handle): r1 handle -> r1 id
FUNC tg_get_thread_id
    push {r0}
    svc 0x37
    pop {r2}
    str r1, [r2]
    bx lr

@ void tg_break(reason): r0
FUNC tg_break
    svc 0x3C
    b .

@ int32_t tg_output_debug_string(text, length): r0, r1
FUNC tg_output_debug_string
    svc 0x3D
    bx lr

@ uint32_t* tg_tls(void): the thread's local storage (ARM only: Thumb on this
@ core has no coprocessor access)
FUNC tg_tls
    mrc p15, 0, r0, c13, c0, 3
    bx lr
