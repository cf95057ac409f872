/* A tunic: a game that draws one frame of a texture the presentation
   extras take for the hero's green tunic, and keeps what the top screen
   shows.

   It registers with gsp::Gpu and puts both screens' frame buffers into the
   shared memory's records as the triangle game does, makes in linear memory
   the vertex buffer, the 64 x 64 RGBA4 texture and the PICA command list of
   tunic_scene.h, queues a DMA of the texture into VRAM, a fill of the
   colour and depth buffers, the list and a display transfer into the top
   screen's frame buffer, waits for the transfer's interrupt and then a
   top-screen VBlank, and writes the frame buffer into the save file
   "/top.bin".

   With "/tunic-hold.txt" on its SD card it goes on after "tunic: done",
   drawing the frame again (the fill, the list and the transfer) after each
   shown one until it is told to end, so that a colour changed meanwhile
   reaches its picture.

   Each step prints "tunic: ..." as it ends, the last "tunic: done"; a step
   that fails prints "tunic: <step> failed <result>" and stops with
   svcBreak. */
#define GSP_GAME "tunic: "
#include "gsp_client.h"
#include "gx_enqueue.h"
#include "tg.h"
#include "tunic_scene.h"

enum {
    fill_32_bits_started = 0x0201,
};

enum {
    vertices_at = 0x0000,
    texture_at = 0x1000,
    list_at = 0x4000,
};
#define LINEAR_PA_OFFSET 0x0C000000u
#define INTERRUPT_WAIT_NS 30000000000LL

/* Whether the SD card holds the file. */
static int sd_file_exists(const char* path) {
    tg_handle fs = 0, file = 0;
    uint64_t sd = 0;
    int found = 0;
    if (tg_fs_init(&fs)) return 0;
    if (!tg_fs_open_archive(fs, TG_FS_ARCHIVE_SDMC, tg_fs_empty_path(), &sd)) {
        if (!tg_fs_open_file(fs, sd, tg_fs_ascii_path(path), TG_FS_OPEN_READ, &file)) {
            found = 1;
            tg_fs_close(file);
        }
        tg_fs_close_archive(fs, sd);
    }
    tg_close_handle(fs);
    return found;
}

static void save_file(const char* path, uint32_t address, uint32_t size) {
    tg_handle fs = 0, save = 0;
    uint64_t archive = 0;
    int32_t result = tg_fs_init(&fs);
    if (result) fail("fs", (uint32_t)result);
    result = tg_fs_open_archive(fs, TG_FS_ARCHIVE_SAVEDATA, tg_fs_empty_path(), &archive);
    if (result) fail("save archive", (uint32_t)result);
    result = tg_fs_open_file(fs, archive, tg_fs_ascii_path(path),
                             TG_FS_OPEN_READ | TG_FS_OPEN_WRITE | TG_FS_OPEN_CREATE, &save);
    if (result) fail("save file", (uint32_t)result);
    uint32_t written = 0;
    result = tg_fs_write(save, 0, (const void*)address, size, &written);
    if (result) fail("write", (uint32_t)result);
    tg_fs_close(save);
    tg_fs_close_archive(fs, archive);
    tg_close_handle(fs);
    say_hex("saved ", written);
}

int main(void) {
    int32_t result = tg_srv_init();
    if (result) fail("srv", (uint32_t)result);
    tg_handle gsp = 0;
    result = tg_srv_get_service_handle(&gsp, "gsp::Gpu");
    if (result) fail("service", (uint32_t)result);

    tg_handle event = 0;
    result = tg_create_event(&event, one_shot);
    if (result) fail("event", (uint32_t)result);
    uint32_t first = 0;
    tg_handle block = 0;
    uint32_t thread = register_queue(gsp, event, &first, &block);
    uint32_t* cmd = tg_command_buffer();
    result = tg_map_memory_block(block, shared_at, 3, 0x10000000);
    if (result) fail("map", (uint32_t)result);
    say("mapped");

    set_frame_buffer(thread, 0, TRI_TOP_FB_VA, TRI_WIDTH * 3);
    set_frame_buffer(thread, 1, TRI_BOTTOM_FB_VA, TRI_WIDTH * 3);

    uint32_t linear = 0;
    result = tg_control_memory(&linear, 0, 0, linear_size, linear_commit, 3);
    if (result) fail("linear memory", (uint32_t)result);
    tunic_make_vertices((float*)(linear + vertices_at));
    tunic_make_texture((uint8_t*)(linear + texture_at));
    uint32_t list_bytes = tunic_build_list((uint32_t*)(linear + list_at), linear + vertices_at + LINEAR_PA_OFFSET);
    flush(gsp, linear + vertices_at, TUNIC_VERTEX_COUNT * TRI_VERTEX_BYTES);
    flush(gsp, linear + texture_at, TUNIC_TEX_BYTES);
    flush(gsp, linear + list_at, list_bytes);
    say_hex("signature ", tunic_fnv((const uint8_t*)(linear + texture_at), TUNIC_TEX_BYTES,
                                    tunic_fnv_start(TUNIC_TEX_SIZE, TUNIC_TEX_SIZE, TUNIC_TEX_FORMAT)));

    const uint32_t queue = shared_at + gx_queues + gx_queue_bytes * thread;
    const uint32_t commands[4][8] = {
        {0, linear + texture_at, TUNIC_TEX_VA, TUNIC_TEX_BYTES, 0, 0, 0, 0},
        {2, TRI_COLOUR_VA, TRI_CLEAR_COLOUR, TRI_COLOUR_VA + TRI_BUFFER_BYTES, TRI_DEPTH_VA, TRI_CLEAR_DEPTH,
         TRI_DEPTH_VA + TRI_BUFFER_BYTES, fill_32_bits_started | fill_32_bits_started << 16},
        {1, linear + list_at, list_bytes, 0, 0, 0, 0, 0},
        {3, TRI_COLOUR_VA, TRI_TOP_FB_VA, TRI_WIDTH | TRI_HEIGHT << 16, TRI_WIDTH | TRI_HEIGHT << 16, rgb8 << 12, 0, 0},
    };
    uint32_t i;
    for (i = 0; i < 4; i++)
        if (gsp_gx_enqueue(&queue, commands[i])) fail("enqueue", i);
    cmd[0] = gsp_trigger;
    uint32_t triggered = request(gsp);
    if (triggered) fail("trigger", triggered);
    say("triggered");

    int transferred = 0, shown = 0;
    uint32_t waits = 0;
    while (!shown) {
        if (waits++ == 600) fail("wait", waits);
        result = tg_wait_synchronization1(event, INTERRUPT_WAIT_NS);
        if (result) fail("wait", (uint32_t)result);
        uint8_t ids[irq_ring];
        uint32_t n = take_interrupts(thread, ids, irq_ring);
        for (i = 0; i < n; i++) {
            if (ids[i] == irq_transfer && !transferred) {
                transferred = 1;
                say("transfer done");
            } else if (ids[i] == irq_vblank_top && transferred && !shown) {
                shown = 1;
                say("vblank after the transfer");
            }
        }
    }
    const int hold = sd_file_exists("/tunic-hold.txt");
    save_file("/top.bin", TRI_TOP_FB_VA, TRI_TOP_FB_BYTES);
    say("done");
    while (hold) {
        for (i = 1; i < 4; i++)
            if (gsp_gx_enqueue(&queue, commands[i])) fail("enqueue again", i);
        cmd[0] = gsp_trigger;
        if (request(gsp)) fail("trigger again", 0);
        transferred = shown = 0;
        while (!shown) {
            tg_wait_synchronization1(event, INTERRUPT_WAIT_NS);
            uint8_t ids[irq_ring];
            uint32_t n = take_interrupts(thread, ids, irq_ring);
            for (i = 0; i < n; i++) {
                if (ids[i] == irq_transfer)
                    transferred = 1;
                else if (ids[i] == irq_vblank_top && transferred)
                    shown = 1;
            }
        }
    }
    return 0;
}
