/* A game for the port's neighbouring terrain: small stand-ins of the game's
   functions at its first-release addresses (placed by terrain.ld; its module
   has functions at them, so that the port finds native code there and its
   hooks run): a heap over the memory it is given (0x10CC7C), the switch of
   the current heap (0x10983C), an allocator in a heap (0x10CF28), resource
   objects (0x6893EC) whose table loads (+0x18) and frees (+0x0C) a model
   file, the resource's finishing step (0x23387C), model resources by name
   (0x533400), scene objects made from a parameter block (0x2C2D00) that are
   linked into the scene's model list and freed through their table (+0),
   and their placing step (0x4CEAF0); the registration of an object whose
   table names the game's frame function at byte offset 100 (0x49AD58); and
   the records the port reads (the scene record at 0x709DF8, the scene
   object at 0x70B960, the player data at 0x70FB60, the heap holder at
   0x715210). Each function prints what it was given, a loaded file as its
   size and FNV-1a hash, floats as their bits.

   Its schedule is "/terrain.txt" on its SD card, one step a line: "<frames>
   <course> <scene> <x> <z> <pending> [<drop>]" (decimal, x and z may be
   negative): at a step's start it prints "terrain: step <n>" and, with a
   drop of 1, empties its scene's model list as a scene reloaded would,
   without freeing anything ("terrain: scene emptied"); then for each of its
   frames it writes the scene record and the hero's position, calls the
   frame function through the object's table and draws both screens (the
   touch screen shows the play key 0xeafc8b52), one frame a VBlank. After
   the last step it prints "terrain: done" and returns. */
#define GSP_GAME "terrain: "
#include "gsp_client.h"
#include "gx_enqueue.h"
#include "screens_draw.h"
#include "screens_scene.h"
#include "tg.h"
#include "triangle_scene.h"

enum {
    play_key = 0xeafc8b52,
    tr_linear_size = 0x4000,
    vertices_at = 0x0000,
    list_at = 0x1000,
    list_room = 0x1000,
    texture_at = 0x3000,
    string_type = 0x6F5988,
    heap_magic = 0x50414548, /* "HEAP" */
    step_limit = 64,
};

/* ---- The game's records */

typedef struct {
    uint8_t bytes[0x50];
} SceneRecord;

typedef struct {
    uint32_t words[8]; /* the hero's position's address at +0x1C */
} PlayerData;

typedef struct {
    uint32_t words[0x14]; /* the head node at +0x50, */
    uint32_t head[2];     /* its next at +0x54 */
} SceneObject;

typedef struct {
    uint32_t current; /* the game's current heap */
} HeapHolder;

static SceneRecord scene_record;
static PlayerData player_data;
static SceneObject scene_object;
static HeapHolder heap_holder = {0x08100000};
static float hero[3];

volatile uint32_t tr_scene_pointer __attribute__((section(".tr.scene_pointer"), used)) = 0;
volatile uint32_t tr_scene_object_pointer __attribute__((section(".tr.scene_object"), used)) = 0;
volatile uint32_t tr_player_pointer __attribute__((section(".tr.player_pointer"), used)) = 0;
volatile uint32_t tr_holder_pointer __attribute__((section(".tr.holder_pointer"), used)) = 0;

/* ---- Printing */

static char* append_dec(char* out, int32_t v) {
    char digits[12];
    int n = 0;
    uint32_t u = (uint32_t)v;
    if (v < 0) {
        *out++ = '-';
        u = 0u - u;
    }
    do {
        digits[n++] = (char)('0' + u % 10);
        u /= 10;
    } while (u);
    while (n) *out++ = digits[--n];
    *out = 0;
    return out;
}

static void said(const char* what, const uint32_t* values, uint32_t count) {
    char line[160];
    char* at = tg_append(tg_append(line, GSP_GAME), what);
    for (uint32_t i = 0; i < count; i++) at = tg_hex32(tg_append(at, " "), values[i]);
    tg_print(line);
}

static uint32_t bits(float f) {
    union {
        float f;
        uint32_t u;
    } v;
    v.f = f;
    return v.u;
}

/* The text of one of the game's string objects ("?" when its type word is
   another). */
static const char* string_text(const uint32_t* object) {
    return object[0] == string_type ? (const char*)object[1] : "?";
}

/* ---- The heap */

typedef struct {
    uint32_t magic, base, size, cursor;
} Heap;

static uint32_t heap_take(Heap* h, uint32_t n, uint32_t align) {
    if (!h || h->magic != heap_magic) return 0;
    const uint32_t at = (h->cursor + align - 1) & ~(align - 1);
    if (at + n > h->base + h->size || at + n < at) return 0;
    h->cursor = at + n;
    return at;
}

__attribute__((section(".tr.heap_switch"), used, noinline)) uint32_t tr_heap_switch(HeapHolder* holder, uint32_t heap) {
    const uint32_t old = holder->current;
    holder->current = heap;
    const uint32_t v[2] = {heap, old};
    said("switch", v, 2);
    return old;
}

__attribute__((section(".tr.heap_create"), used, noinline)) uint32_t tr_heap_create(uint32_t base, uint32_t size,
                                                                                    const uint32_t* name,
                                                                                    uint32_t zero) {
    Heap* h = (Heap*)base;
    h->magic = heap_magic;
    h->base = base;
    h->size = size;
    h->cursor = base + sizeof(Heap);
    char line[120];
    char* at = tg_hex32(tg_append(tg_append(line, GSP_GAME), "heap "), base);
    at = tg_hex32(tg_append(at, " "), size);
    at = tg_hex32(tg_append(at, " "), zero);
    tg_append(tg_append(at, " "), string_text(name));
    tg_print(line);
    return base;
}

__attribute__((section(".tr.alloc"), used, noinline)) uint32_t tr_alloc(uint32_t n, uint32_t heap, uint32_t align,
                                                                        uint32_t zero) {
    const uint32_t at = heap_take((Heap*)heap, n, align ? align : 4);
    const uint32_t v[5] = {n, heap, align, zero, at};
    said("alloc", v, 5);
    return at;
}

/* ---- Resources: the model file's bytes */

static void tr_resource_free(uint32_t* r, uint32_t a, uint32_t b, uint32_t c) {
    const uint32_t v[4] = {(uint32_t)r, a, b, c};
    said("free", v, 4);
}

static void tr_resource_load(uint32_t* r, const uint8_t* data, uint32_t n, uint32_t heap) {
    uint32_t h = 2166136261u;
    for (uint32_t i = 0; i < n; i++) h = (h ^ data[i]) * 16777619u;
    const uint32_t v[6] = {(uint32_t)r, (uint32_t)data, n, heap, r[0x18 / 4] == n && r[0x14 / 4] == (uint32_t)data, h};
    said("load", v, 6);
}

static const uint32_t resource_table[8] = {0, 0, 0, (uint32_t)tr_resource_free, 0, 0, (uint32_t)tr_resource_load, 0};

__attribute__((section(".tr.resource_new"), used, noinline)) uint32_t tr_resource_new(uint32_t zero, uint32_t heap,
                                                                                      uint32_t kind, uint32_t more) {
    uint32_t* r = (uint32_t*)heap_take((Heap*)heap, 0x40, 4);
    if (r) {
        for (int i = 0; i < 16; i++) r[i] = 0;
        r[0] = (uint32_t)resource_table;
        r[0x20 / 4] = 1;
    }
    const uint32_t v[5] = {zero, heap, kind, more, (uint32_t)r};
    said("resource", v, 5);
    return (uint32_t)r;
}

__attribute__((section(".tr.resource_ready"), used, noinline)) void tr_resource_ready(uint32_t* r, uint32_t heap) {
    const uint32_t v[3] = {(uint32_t)r, heap, r[0x20 / 4]};
    said("ready", v, 3);
}

__attribute__((section(".tr.model_new"), used, noinline)) uint32_t tr_model_new(uint32_t* r, const uint32_t* name) {
    const uint32_t m = heap_take((Heap*)heap_holder.current, 0x20, 4);
    char line[120];
    char* at = tg_hex32(tg_append(tg_append(line, GSP_GAME), "model "), (uint32_t)r);
    at = tg_hex32(tg_append(at, " "), m);
    tg_append(tg_append(at, " "), string_text(name));
    tg_print(line);
    return m;
}

/* ---- Scene objects */

static void unlink_node(uint32_t node) {
    uint32_t at = (uint32_t)&scene_object.words[0x50 / 4];
    for (int n = 0; n < 1000 && ((uint32_t*)at)[1] != (uint32_t)&scene_object.words[0x50 / 4]; n++) {
        if (((uint32_t*)at)[1] == node) {
            ((uint32_t*)at)[1] = ((uint32_t*)node)[1];
            return;
        }
        at = ((uint32_t*)at)[1];
    }
}

static void tr_object_free(uint32_t* o, uint32_t a, uint32_t b, uint32_t c) {
    unlink_node((uint32_t)o + 0x10);
    const uint32_t v[4] = {(uint32_t)o, a, b, c};
    said("destroy", v, 4);
}

static const uint32_t object_table[4] = {(uint32_t)tr_object_free, 0, 0, 0};

__attribute__((section(".tr.object_new"), used, noinline)) uint32_t tr_object_new(const uint32_t* p) {
    const uint32_t heap = p[0x20 / 4];
    uint32_t* o = (uint32_t*)heap_take((Heap*)heap, 0x180, 16);
    if (o) {
        for (int i = 0; i < 0x60; i++) o[i] = 0;
        o[0] = (uint32_t)object_table;
        /* Into the scene's model list, first. */
        const uint32_t node = (uint32_t)o + 0x10, head = (uint32_t)&scene_object.words[0x50 / 4];
        ((uint32_t*)node)[1] = ((uint32_t*)head)[1];
        ((uint32_t*)head)[1] = node;
    }
    const uint8_t* b = (const uint8_t*)p;
    const uint32_t v[8] = {(uint32_t)p,
                           p[0] == string_type && p[2] == string_type,
                           p[0x10 / 4],
                           p[0x18 / 4],
                           heap,
                           p[0x24 / 4] == heap && p[0x28 / 4] == heap && p[0x2C / 4] == heap,
                           (uint32_t)b[0x38] | (uint32_t)b[0x39] << 8,
                           (uint32_t)o};
    said("object", v, 8);
    return (uint32_t)o;
}

__attribute__((section(".tr.place"), used, noinline)) void tr_place(const uint32_t* o) {
    const float* m = (const float*)(o + 0x80 / 4);
    const uint32_t v[6] = {(uint32_t)o,
                           bits(m[3]),
                           bits(m[11]),
                           o[0x164 / 4],
                           bits(m[0]) == bits(1.0f) && bits(m[5]) == bits(1.0f) && bits(m[10]) == bits(1.0f),
                           bits(m[7])};
    said("place", v, 6);
}

/* ---- The frame function and its owner */

typedef struct {
    const uint32_t* table;
} FrameOwner;

/* The game's frame function: the port's hook runs before it. It begins
   with a push, which the module's function runs itself. */
void tr_frame(FrameOwner* owner);
__asm__(
    ".section .text.tr_frame, \"ax\", %progbits\n"
    ".global tr_frame\n"
    ".type tr_frame, %function\n"
    ".align 2\n"
    "tr_frame:\n"
    "    push {r4, lr}\n"
    "    pop {r4, pc}\n"
    ".size tr_frame, . - tr_frame\n"
    ".text\n");

static uint32_t owner_table[26];
static FrameOwner frame_owner = {owner_table};

__attribute__((section(".tr.owner_start"), used, noinline)) void tr_owner_start(FrameOwner* owner) {
    const uint32_t v[1] = {(uint32_t)owner};
    said("owner", v, 1);
}

/* ---- The schedule */

typedef struct {
    int32_t frames, course, scene, x, z, pending, drop;
} Step;

static Step steps[step_limit];

static const char* read_number(const char* p, const char* end, int32_t* out) {
    while (p < end && (*p == ' ' || *p == '\t')) p++;
    int negative = 0;
    if (p < end && *p == '-') {
        negative = 1;
        p++;
    }
    int32_t v = 0;
    while (p < end && *p >= '0' && *p <= '9') v = v * 10 + (*p++ - '0');
    *out = negative ? -v : v;
    return p;
}

static uint32_t read_schedule(void) {
    static char text[4096];
    tg_handle fs = 0, file = 0;
    int32_t result = tg_fs_init(&fs);
    if (result) fail("fs", (uint32_t)result);
    if (tg_fs_open_file_directly(fs, TG_FS_ARCHIVE_SDMC, tg_fs_empty_path(), tg_fs_ascii_path("/terrain.txt"),
                                 TG_FS_OPEN_READ, &file))
        fail("schedule", 0);
    uint32_t got = 0, n = 0;
    tg_fs_read(file, 0, text, sizeof text - 1, &got);
    tg_fs_close(file);
    const char* p = text;
    const char* end = text + got;
    while (p < end && n < step_limit) {
        int32_t* f = &steps[n].frames;
        for (int i = 0; i < 7; i++) p = read_number(p, end, &f[i]);
        while (p < end && *p != '\n') p++;
        if (p < end) p++;
        if (steps[n].frames > 0) n++;
    }
    return n;
}

int main(void) {
    int32_t result = tg_srv_init();
    if (result) fail("srv", (uint32_t)result);
    tg_handle gsp = 0, event = 0;
    uint32_t linear = 0;
    const uint32_t thread = screens_gpu_start(&gsp, &event, &linear, tr_linear_size);
    screens_make_vertices((float*)(linear + vertices_at));
    screens_make_texture((uint32_t*)(linear + texture_at), play_key);
    flush(gsp, linear, tr_linear_size);
    const uint32_t count = read_schedule();

    scene_object.head[1] = (uint32_t)&scene_object.words[0x50 / 4];
    player_data.words[0x1C / 4] = (uint32_t)hero;
    tr_scene_pointer = (uint32_t)&scene_record;
    tr_scene_object_pointer = (uint32_t)&scene_object;
    tr_player_pointer = (uint32_t)&player_data;
    tr_holder_pointer = (uint32_t)&heap_holder;
    owner_table[25] = (uint32_t)tr_frame;
    tr_owner_start(&frame_owner);
    say("ready");

    uint32_t frame = 0;
    for (uint32_t s = 0; s < count; s++) {
        const Step* st = &steps[s];
        char line[120];
        char* at = append_dec(tg_append(tg_append(line, GSP_GAME), "step "), (int32_t)s);
        for (int i = 1; i < 6; i++) at = append_dec(tg_append(at, " "), (&st->frames)[i]);
        tg_print(line);
        if (st->drop) {
            scene_object.head[1] = (uint32_t)&scene_object.words[0x50 / 4];
            say("scene emptied");
        }
        for (int32_t k = 0; k < st->frames; k++, frame++) {
            scene_record.bytes[0x18] = (uint8_t)st->course;
            *(uint32_t*)&scene_record.bytes[0x1C] = (uint32_t)st->scene;
            scene_record.bytes[0x48] = (uint8_t)st->pending;
            hero[0] = (float)st->x;
            hero[1] = 0;
            hero[2] = (float)st->z;
            ((void (*)(FrameOwner*))frame_owner.table[25])(&frame_owner);
            const uint32_t list = linear + list_at + list_room * (frame & 1);
            const uint32_t list_bytes =
                screens_build_list((uint32_t*)list, linear + vertices_at + SCREENS_LINEAR_PA_OFFSET,
                                   linear + texture_at + SCREENS_LINEAR_PA_OFFSET);
            flush(gsp, list, list_bytes);
            screens_draw_frame(gsp, event, thread, list, list_bytes, frame);
        }
    }
    say("done");
    return 0;
}
