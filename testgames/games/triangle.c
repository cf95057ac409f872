/* The first picture: a game that draws one frame of its own through the
   GPU service as a game does, and keeps what the top screen shows.

   It connects to gsp::Gpu, registers its interrupt relay queue with an
   event and maps the shared memory; puts both screens' frame buffers into
   the shared memory's frame-buffer records for the next VBlank to take;
   makes in linear memory the vertex buffer, an RGBA8 and an ETC1 texture and
   a PICA command list that uploads a vertex program and draws the scene of
   triangle_scene.h; flushes them from the data cache; queues a DMA of the
   textures into VRAM, a memory fill of the colour and depth buffers, the
   command list and a display transfer into the top screen's frame buffer
   through its own GX enqueue function, triggers the queue; takes its
   interrupts from its queue until the transfer's and then a top-screen
   VBlank have come; and writes the top frame buffer's bytes into the save
   file "/top.bin".

   With "/triangle-frames.txt" on its SD card (decimal numbers: the pictures
   to draw in all, up to 60, then optionally a picture and a vertex of the
   scene), it goes on drawing the same scene, one picture a game frame, for
   tests that compare games' frames: it waits for each frame's VBlank to take
   its frame-buffer record before it draws, so that every picture's draws
   fall in one game frame of their own, and in the named picture alone that
   vertex lies 8 pixels further right. Its first picture is the one it saves.
   A letter L in the file splits the first picture in two: the DMA, the fill
   and the command list are triggered alone, and once the list's interrupt
   has come the game saves the colour buffer's bytes as it reads them then
   into "/colour.bin", before it queues the display transfer.

   With "/triangle-hold.txt" on its SD card it goes on waiting for VBlanks
   after "triangle: done" until it is told to end, so that its picture stays
   on the screen (under the settings menu, say).

   Each step prints "triangle: ..." as it ends, the last "triangle: done"; a
   step that fails prints "triangle: <step> failed <result>" and stops with
   svcBreak. */
#define GSP_GAME "triangle: "
#include "gsp_client.h"
#include "gx_enqueue.h"
#include "tg.h"
#include "triangle_scene.h"

enum {
    fill_32_bits_started = 0x0201,
};

/* The linear memory's parts (physical address: guest address + 0x0C000000). */
enum {
    vertices_at = 0x0000,
    textures_at = 0x1000, /* the RGBA8 texture, the ETC1 one 0x1000 after it */
    textures_bytes = 0x1000 + TRI_TEX_ETC1_BYTES,
    list_at = 0x3000,
};
#define LINEAR_PA_OFFSET 0x0C000000u

enum { picture_limit = 60, moved_pixels = 8 };

/* A wait for the interrupt queue's event has no time limit: the
   interrupts, VBlanks too, wait while the GPU runs a list, and a hardware
   renderer starts, and builds its programs, inside the first one, for as
   long as the machine takes (a software OpenGL compiling its first programs
   with LLVM beside a loaded test run took 12 s). A run whose interrupt never
   comes is ended by whoever runs it; the log's last line names the step. */
#define INTERRUPT_WAIT_NS (-1LL)
/* Nor has the count of other interrupts before the one waited for (VBlanks
   come 60 times a second however slow the list is): this many is ten
   minutes of them, past any runner's limit. */
#define INTERRUPT_WAKES_LIMIT 36000u

/* What "/triangle-frames.txt" asks for; one picture without it. */
typedef struct {
    uint32_t pictures;
    uint32_t moved_picture; /* 0: none */
    uint32_t moved_vertex;
    uint32_t list_alone; /* the letter L: the first list on its own */
} Plan;

static char plan_text[64];

/* Reads the plan from the SD card; a missing file (or card) is the plain
   game of one picture. */
static Plan read_plan(void) {
    Plan plan = {1, 0, 0, 0};
    tg_handle fs = 0, file = 0;
    uint64_t sd = 0;
    uint32_t got = 0, values[3] = {0, 0, 0}, n = 0, i;
    if (tg_fs_init(&fs)) return plan;
    if (!tg_fs_open_archive(fs, TG_FS_ARCHIVE_SDMC, tg_fs_empty_path(), &sd)) {
        if (!tg_fs_open_file(fs, sd, tg_fs_ascii_path("/triangle-frames.txt"), TG_FS_OPEN_READ, &file)) {
            if (tg_fs_read(file, 0, plan_text, sizeof plan_text - 1, &got)) got = 0;
            tg_fs_close(file);
        }
        tg_fs_close_archive(fs, sd);
    }
    tg_close_handle(fs);
    for (i = 0; i < got; i++)
        if (plan_text[i] == 'L') plan.list_alone = 1;
    for (i = 0; i < got && n < 3;) {
        if (plan_text[i] < '0' || plan_text[i] > '9') {
            i++;
            continue;
        }
        while (i < got && plan_text[i] >= '0' && plan_text[i] <= '9')
            values[n] = values[n] * 10 + (uint32_t)(plan_text[i++] - '0');
        n++;
    }
    if (n == 0) return plan;
    if (values[0] < 1 || values[0] > picture_limit || values[1] > values[0] ||
        (values[1] && values[2] >= TRI_VERTEX_COUNT))
        fail("plan", values[0]);
    plan.pictures = values[0];
    plan.moved_picture = values[1];
    plan.moved_vertex = values[2];
    return plan;
}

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

/* The vertex buffer as the scene has it, with the plan's vertex moved in
   its picture. */
static void make_vertices(float* out, const Plan* plan, uint32_t picture) {
    tri_make_vertices(out);
    if (picture != plan->moved_picture) return;
    float* v = out + 10 * plan->moved_vertex;
    v[0] += moved_pixels * v[3]; /* x times w */
}

/* Until the VBlank has taken the top screen's frame-buffer record (it
   clears the record's update flag): from then on the game frame counts
   this picture. */
static void wait_frame_taken(uint32_t thread) {
    const uint32_t record = shared_at + fb_records + fb_thread_bytes * thread;
    uint32_t waits = 0;
    while (*(volatile uint8_t*)(record + 1)) {
        if (waits++ == 5000) fail("frame", waits);
        tg_sleep_thread(1000000);
    }
}

/* Until the thread's queue has brought the interrupt id. */
static void wait_interrupt(tg_handle event, uint32_t thread, uint8_t id) {
    uint32_t waits = 0, i;
    for (;;) {
        if (waits++ == INTERRUPT_WAKES_LIMIT) fail("wait", waits);
        int32_t result = tg_wait_synchronization1(event, INTERRUPT_WAIT_NS);
        if (result) fail("wait", (uint32_t)result);
        uint8_t ids[irq_ring];
        uint32_t n = take_interrupts(thread, ids, irq_ring);
        for (i = 0; i < n; i++)
            if (ids[i] == id) return;
    }
}

/* Writes bytes of guest memory into a file of the save data. */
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
    const Plan plan = read_plan();
    const int hold = sd_file_exists("/triangle-hold.txt");
    tg_handle gsp = 0;
    result = tg_srv_get_service_handle(&gsp, "gsp::Gpu");
    if (result) fail("service", (uint32_t)result);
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

    set_frame_buffer(thread, 0, TRI_TOP_FB_VA, TRI_WIDTH * 3);
    set_frame_buffer(thread, 1, TRI_BOTTOM_FB_VA, TRI_WIDTH * 3);
    say("screens set");
    if (plan.pictures > 1) {
        wait_frame_taken(thread);
        say_hex("pictures ", plan.pictures);
    }

    uint32_t linear = 0;
    result = tg_control_memory(&linear, 0, 0, linear_size, linear_commit, 3);
    if (result) fail("linear memory", (uint32_t)result);
    make_vertices((float*)(linear + vertices_at), &plan, 1);
    tri_make_rgba8((uint8_t*)(linear + textures_at));
    tri_make_etc1((uint8_t*)(linear + textures_at + 0x1000));
    uint32_t list_bytes = tri_build_list((uint32_t*)(linear + list_at), linear + vertices_at + LINEAR_PA_OFFSET);
    flush(gsp, linear + vertices_at, TRI_VERTEX_COUNT * TRI_VERTEX_BYTES);
    flush(gsp, linear + textures_at, textures_bytes);
    flush(gsp, linear + list_at, list_bytes);
    say_hex("list bytes ", list_bytes);

    const uint32_t queue = shared_at + gx_queues + gx_queue_bytes * thread;
    const uint32_t commands[4][8] = {
        {0, linear + textures_at, TRI_TEX_RGBA8_VA, textures_bytes, 0, 0, 0, 0},
        {2, TRI_COLOUR_VA, TRI_CLEAR_COLOUR, TRI_COLOUR_VA + TRI_BUFFER_BYTES, TRI_DEPTH_VA, TRI_CLEAR_DEPTH,
         TRI_DEPTH_VA + TRI_BUFFER_BYTES, fill_32_bits_started | fill_32_bits_started << 16},
        {1, linear + list_at, list_bytes, 0, 0, 0, 0, 0},
        /* Tiled RGBA8 in, linear RGB8 out, the same 240 x 400. */
        {3, TRI_COLOUR_VA, TRI_TOP_FB_VA, TRI_WIDTH | TRI_HEIGHT << 16, TRI_WIDTH | TRI_HEIGHT << 16, rgb8 << 12, 0, 0},
    };
    uint32_t i, queued = 0;
    uint32_t triggered;
    if (plan.list_alone) {
        for (; queued < 3; queued++)
            if (gsp_gx_enqueue(&queue, commands[queued])) fail("enqueue", queued);
        say_hex("queued ", *(volatile uint8_t*)(queue + 1));
        cmd[0] = gsp_trigger;
        triggered = request(gsp);
        if (triggered) fail("trigger", triggered);
        wait_interrupt(event, thread, irq_list);
        say("list done");
        /* Read from the game's side: the data cache holds none of VRAM. */
        save_file("/colour.bin", TRI_COLOUR_VA, TRI_BUFFER_BYTES);
    }
    for (i = queued; i < 4; i++)
        if (gsp_gx_enqueue(&queue, commands[i])) fail("enqueue", i);
    say_hex("queued ", *(volatile uint8_t*)(queue + 1));

    cmd[0] = gsp_trigger;
    triggered = request(gsp);
    if (triggered) fail("trigger", triggered);
    say("triggered");

    /* The transfer's interrupt, then a top-screen VBlank after it: the
       picture is in the frame buffer the screen shows. */
    int transferred = 0, shown = 0;
    uint32_t waits = 0;
    while (!shown) {
        if (waits++ == INTERRUPT_WAKES_LIMIT) fail("wait", waits);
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

    save_file("/top.bin", TRI_TOP_FB_VA, TRI_TOP_FB_BYTES);

    /* The plan's further pictures: the fill, the list and the transfer
       again, each in a game frame of its own. */
    uint32_t picture;
    for (picture = 2; picture <= plan.pictures; picture++) {
        set_frame_buffer(thread, 0, TRI_TOP_FB_VA, TRI_WIDTH * 3);
        wait_frame_taken(thread);
        if (picture == plan.moved_picture || picture == plan.moved_picture + 1) {
            make_vertices((float*)(linear + vertices_at), &plan, picture);
            flush(gsp, linear + vertices_at, TRI_VERTEX_COUNT * TRI_VERTEX_BYTES);
        }
        for (i = 1; i < 4; i++)
            if (gsp_gx_enqueue(&queue, commands[i])) fail("enqueue", i);
        cmd[0] = gsp_trigger;
        triggered = request(gsp);
        if (triggered) fail("trigger", triggered);
        wait_interrupt(event, thread, irq_transfer);
        say_hex("picture ", picture);
    }
    say("done");
    /* Held: the game goes on taking its VBlanks, its picture on the
       screens, until it is told to end. */
    if (hold) {
        for (;;) {
            tg_wait_synchronization1(event, INTERRUPT_WAIT_NS);
            uint8_t ids[irq_ring];
            take_interrupts(thread, ids, irq_ring);
        }
    }
    return 0;
}
