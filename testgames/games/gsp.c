/* The GPU service as a game first meets it: it connects to the service
   manager, gets gsp::Gpu, registers its interrupt relay queue with an event,
   maps the shared memory the service hands it, takes linear memory (the
   GPU reaches only that and VRAM) for its command list and the areas it
   fills and copies into, flushes its command list
   from the data cache, puts a command list, a memory fill, a DMA copy of
   the filled bytes and a cache flush into its GX queue through its own
   enqueue function, triggers the queue, waits for its event, reads the
   interrupt ids out of its queue and the bytes the fill and the copy left.

   Each step prints "gsp: ..." as it ends, the last "gsp: done"; a step that
   fails prints "gsp: <step> failed <result>" and stops with svcBreak. */
#define GSP_GAME "gsp: "
#include "gsp_client.h"
#include "gx_enqueue.h"
#include "tg.h"

enum {
    handle_descriptor = 0x04000000,
    fill_32_bits = 0x200,
};

/* Two writes of the PICA's end register, as a list ends. */
static const uint32_t list_words[4] = {0x12345678, 0x000F0010, 0x12345678, 0x000F0010};
enum {
    list_bytes = sizeof list_words,
    fill_bytes = 16 * 4,
};

static uint8_t byte_at(uint32_t address) {
    return *(volatile const uint8_t*)address;
}

int main(void) {
    int32_t result = tg_srv_init();
    if (result) fail("srv", (uint32_t)result);
    tg_handle gsp = 0;
    result = tg_srv_get_service_handle(&gsp, "gsp::Gpu");
    if (result) fail("service", (uint32_t)result);
    say_hex("enqueue at ", (uint32_t)gsp_gx_enqueue);
    say("service");

    tg_handle event = 0;
    result = tg_create_event(&event, one_shot);
    if (result) fail("event", (uint32_t)result);
    uint32_t first = 0;
    tg_handle block = 0;
    uint32_t thread = register_queue(gsp, event, &first, &block);
    uint32_t* cmd = tg_command_buffer();
    char line[100];
    char* end = tg_hex32(tg_append(line, "registered thread "), thread);
    tg_hex32(tg_append(end, " first "), first);
    say(line);

    result = tg_map_memory_block(block, shared_at, 3, 0x10000000);
    if (result) fail("map", (uint32_t)result);
    say("mapped");

    uint32_t linear = 0;
    result = tg_control_memory(&linear, 0, 0, linear_size, linear_commit, 3);
    if (result) fail("linear memory", (uint32_t)result);
    uint32_t* const command_list = (uint32_t*)linear;
    uint32_t* const fill_area = (uint32_t*)(linear + 0x100);
    uint32_t* const copy_area = (uint32_t*)(linear + 0x200);
    for (uint32_t i = 0; i < 4; i++) command_list[i] = list_words[i];

    cmd[0] = gsp_flush_data_cache;
    cmd[1] = (uint32_t)command_list;
    cmd[2] = list_bytes;
    cmd[3] = 0;
    cmd[4] = current_process;
    uint32_t flushed = request(gsp);
    if (flushed) fail("flush", flushed);
    say("flushed");

    const uint32_t queue = shared_at + gx_queues + gx_queue_bytes * thread;
    /* The copy leaves the last word of its area as it was. */
    copy_area[16] = 0xCAFEF00D;
    const uint32_t commands[4][8] = {
        {1, (uint32_t)command_list, list_bytes, 0, 0, 0, 0, 0},
        {2, (uint32_t)fill_area, 0x11223344, (uint32_t)fill_area + fill_bytes, 0, 0, 0, fill_32_bits},
        {0, (uint32_t)fill_area, (uint32_t)copy_area, fill_bytes, 0, 0, 0, 0},
        {5, (uint32_t)command_list, list_bytes, 0, 0, 0, 0, 0},
    };
    for (uint32_t i = 0; i < 4; i++)
        if (gsp_gx_enqueue(&queue, commands[i])) fail("enqueue", i);
    say_hex("queued ", byte_at(queue + 1));

    cmd[0] = gsp_trigger;
    uint32_t triggered = request(gsp);
    if (triggered) fail("trigger", triggered);
    say("triggered");

    /* No time limit (the list's interrupt waits for the GPU, however busy
       the machine is); a run whose interrupt never comes is ended by whoever
       runs it. */
    result = tg_wait_synchronization1(event, -1);
    if (result) fail("wait", (uint32_t)result);
    say("event");

    const uint32_t irqs = shared_at + irq_queue_bytes * thread;
    uint32_t index = byte_at(irqs), count = byte_at(irqs + 1);
    end = tg_hex32(tg_append(line, "interrupts "), count);
    for (uint32_t i = 0; i < count && i < 8; i++) {
        char id[12];
        tg_hex32(id, byte_at(irqs + irq_entries + (index + i) % irq_ring));
        end = tg_append(tg_append(end, " "), id + 6);
    }
    say(line);
    const volatile uint32_t* filled = fill_area;
    const volatile uint32_t* copied = copy_area;
    end = tg_hex32(tg_append(line, "filled "), filled[0]);
    end = tg_hex32(tg_append(end, " "), filled[15]);
    end = tg_hex32(tg_append(end, ", copied "), copied[0]);
    end = tg_hex32(tg_append(end, " "), copied[15]);
    tg_hex32(tg_append(end, " "), copied[16]);
    say(line);
    say_hex("left in the GX queue ", byte_at(queue + 1));
    say("done");
    return 0;
}
