/* A game for the port's game hooks: its code image holds small functions
   at the game's first-release addresses (gamewords_code.S, placed by
   gamewords.ld), beginning with the instruction words the installers check,
   and its data reaches the game's records (the camera manager's word at
   0x708998, the scene record's pointer at 0x709DF8, the player data's
   pointer at 0x70FB60). Its touch screen shows the play key 0xeafc8b52,
   so that the game view counts it in play.

   Each frame (one a VBlank, GW_FRAMES of them) its main loop calls every
   site as the game does: the message set-up; the camera set-up from
   0x274638 with 1.0 rad and 5:3; both read-backs of the field of view; the
   map objects' near 0.5 and far 2500 from 0x1C5994; the culling with two
   5:3 matrices in r1 and r2 and a camera matrix in r3; both frustum
   functions with a 5:3 frustum in s0 to s3; and the stream update of a
   two-channel stream whose channel 1 finishes each slot one update after
   channel 0. It prints what each function received whenever it changes
   (floats as their bits in hex), the stream's first eight updates, then
   "gamewords: done". */
#define GSP_GAME "gamewords: "
#include "gamewords.h"

#include "gsp_client.h"
#include "gx_enqueue.h"
#include "screens_draw.h"
#include "screens_scene.h"
#include "tg.h"
#include "triangle_scene.h"

enum {
    gw_frames = 180,
    gw_line_limit = 12,  /* lines of one kind */
    gw_stream_lines = 8, /* updates shown */
    play_key = 0xeafc8b52,
    gw_linear_size = 0x4000,
    vertices_at = 0x0000,
    list_at = 0x1000, /* two lists, one a frame in turn */
    list_room = 0x1000,
    texture_at = 0x3000,
    /* The stream object as the sound library keeps it. */
    stream_slots = 4,
    stream_channels = 2,
    slot_count_at = 0x68,
    next_slot_at = 0x70,
    channel_count_at = 0xFC,
    records_at = 0x148,
    channel_bytes = 0x340,
    record_bytes = 24,
    stream_bytes = records_at + stream_channels * channel_bytes,
    queued = 1,
    playing = 2,
    done = 3,
};

/* The game's records. */
volatile uint32_t gw_camera_manager __attribute__((section(".gw.camera_manager"), used)) = 0;
volatile uint32_t gw_scene __attribute__((section(".gw.scene"), used)) = 0;
volatile uint32_t gw_player_data __attribute__((section(".gw.player_data"), used)) = 0;

/* What the functions received (gamewords.h). */
float gw_received[GW_RECEIVED_WORDS];

void gw_message_setup(void);
void gw_camera(void);
uint32_t gw_read_back_a(void);
uint32_t gw_read_back_b(void);
void gw_map_objects(void);
void gw_culling(void* object, const float* first, const float* second, const float* camera);
void gw_frustum_a(float* record, float s0, float s1, float s2, float s3);
void gw_frustum_b(float* record, float s0, float s1, float s2, float s3);
void gw_stream_update(uint32_t stream_plus_0x44);

/* Two 5:3 projections in the handheld's rotated layout and a camera whose
   forward axis (its third column) is a unit vector. */
static const float first_matrix[16] = {0, 2.0f, 0.25f, 0.5f, -1.2f, 0, 0.75f, 1.5f, 0, 0, -1.0f, -0.2f, 0, 0, -1.0f, 0};
static const float second_matrix[16] = {0, 2.0f, 0.375f, 0.5f,  -1.2f, 0, 0.625f, 1.5f,
                                        0, 0,    -1.0f,  -0.2f, 0,     0, -1.0f,  0};
static const float camera_matrix[12] = {1, 0, 0, 10, 0, 1, 0.6f, 20, 0, 0, 0.8f, 30};
static uint32_t culling_object[4];

static float frustum_records[2][GW_FRUSTUM_BYTES / 4];
static uint8_t stream[stream_bytes] __attribute__((aligned(8)));

static uint32_t bits(float f) {
    union {
        float f;
        uint32_t u;
    } v;
    v.f = f;
    return v.u;
}

static char* append_dec(char* out, uint32_t v) {
    char digits[10];
    int n = 0;
    do {
        digits[n++] = (char)('0' + v % 10);
        v /= 10;
    } while (v);
    while (n) *out++ = digits[--n];
    *out = 0;
    return out;
}

/* "<name> <hex> <hex> ..." once the values differ from the kind's last. */
typedef struct {
    uint32_t values[8];
    uint32_t lines;
} Report;

static void report(Report* r, const char* name, const uint32_t* values, uint32_t count) {
    uint32_t i, same = r->lines > 0;
    for (i = 0; i < count; i++) same = same && r->values[i] == values[i];
    if (same || r->lines >= gw_line_limit) return;
    r->lines++;
    char line[160];
    char* at = tg_append(line, name);
    for (i = 0; i < count; i++) {
        r->values[i] = values[i];
        at = tg_hex32(tg_append(at, " "), values[i]);
    }
    say(line);
}

/* ---- The culling function's view of its matrices, taken at once */

static struct {
    uint32_t moved[2];
    uint32_t elements[8];
} culling_seen;

void gw_culling_seen(void* object, const float* first, const float* second, const float* camera) {
    static const int shown[4] = {1, 2, 4, 6};
    int i;
    (void)object;
    (void)camera;
    culling_seen.moved[0] = first != first_matrix;
    culling_seen.moved[1] = second != second_matrix;
    for (i = 0; i < 4; i++) {
        culling_seen.elements[i] = bits(first[shown[i]]);
        culling_seen.elements[4 + i] = bits(second[shown[i]]);
    }
}

/* ---- The stream and the audio processor playing it */

static uint8_t* slot_record(uint32_t channel, uint32_t slot) {
    return stream + records_at + channel * channel_bytes + slot * record_bytes;
}

static uint16_t slot_id(uint32_t channel, uint32_t slot) {
    const uint8_t* r = slot_record(channel, slot);
    return (uint16_t)(r[2] | r[3] << 8);
}

static void set_slot(uint32_t channel, uint32_t slot, uint8_t state, uint16_t id) {
    uint8_t* r = slot_record(channel, slot);
    r[1] = state;
    r[2] = (uint8_t)id;
    r[3] = (uint8_t)(id >> 8);
}

static uint16_t next_id = 1;

/* The sound library's refill: every slot channel 0 has finished, from the
   next one on, gets new buffers for all channels. */
void gw_stream_refill(uint8_t* base) {
    uint32_t* next = (uint32_t*)(base + next_slot_at);
    uint32_t k, c;
    for (k = 0; k < stream_slots && slot_record(0, *next)[1] == done; k++) {
        for (c = 0; c < stream_channels; c++) set_slot(c, *next, queued, (uint16_t)(c << 8 | next_id));
        next_id++;
        *next = (*next + 1) % stream_slots;
    }
}

static uint32_t playing_slot[stream_channels];

static void stream_start(void) {
    uint32_t c, s;
    *(uint32_t*)(stream + slot_count_at) = stream_slots;
    *(uint32_t*)(stream + next_slot_at) = 0;
    *(uint32_t*)(stream + channel_count_at) = stream_channels;
    for (s = 0; s < stream_slots; s++) {
        for (c = 0; c < stream_channels; c++) set_slot(c, s, s == 0 ? playing : queued, (uint16_t)(c << 8 | next_id));
        next_id++;
    }
}

/* The audio processor: a channel finishes the slot it plays and goes on to
   the next one queued. */
static uint32_t channel_finishes(uint32_t c) {
    const uint32_t s = playing_slot[c], n = (s + 1) % stream_slots;
    slot_record(c, s)[1] = done;
    if (slot_record(c, n)[1] == queued) {
        slot_record(c, n)[1] = playing;
        playing_slot[c] = n;
    }
    return s;
}

/* Channel 0 finishes a slot on even updates, channel 1 the same slot on
   odd ones; the line shows that slot after the update. */
static void stream_step(uint32_t update) {
    static uint32_t shown_slot;
    const uint32_t c = update & 1, s = channel_finishes(c);
    if (c == 0) shown_slot = s;
    gw_stream_update((uint32_t)stream + 0x44);
    if (update >= gw_stream_lines) return;
    char line[120];
    char* at = append_dec(tg_append(line, "stream update "), update);
    at = append_dec(tg_append(at, " slot "), shown_slot);
    for (uint32_t ch = 0; ch < stream_channels; ch++) {
        at = append_dec(tg_append(at, ch ? " ch1 " : " ch0 "), slot_record(ch, shown_slot)[1]);
        at = tg_hex32(tg_append(at, ":"), slot_id(ch, shown_slot));
    }
    say(line);
}

int main(void) {
    int32_t result = tg_srv_init();
    if (result) fail("srv", (uint32_t)result);
    tg_handle gsp = 0, event = 0;
    uint32_t linear = 0;
    const uint32_t thread = screens_gpu_start(&gsp, &event, &linear, gw_linear_size);
    screens_make_vertices((float*)(linear + vertices_at));
    screens_make_texture((uint32_t*)(linear + texture_at), play_key);
    flush(gsp, linear, gw_linear_size);
    stream_start();
    say("ready");

    Report set_up = {{0}, 0}, read_back = {{0}, 0}, distances = {{0}, 0}, culling = {{0}, 0}, frustum = {{0}, 0};
    uint32_t frame;
    for (frame = 0; frame < gw_frames; frame++) {
        gw_message_setup();
        gw_camera();
        const uint32_t camera[2] = {bits(gw_received[GW_FOV / 4]), bits(gw_received[GW_ASPECT / 4])};
        report(&set_up, "set-up", camera, 2);
        const uint32_t back[2] = {gw_read_back_a(), gw_read_back_b()};
        report(&read_back, "read-back", back, 2);
        gw_map_objects();
        const uint32_t near_far[2] = {bits(gw_received[GW_NEAR / 4]), bits(gw_received[GW_FAR / 4])};
        report(&distances, "near-far", near_far, 2);
        gw_culling(culling_object, first_matrix, second_matrix, camera_matrix);
        uint32_t seen[8], i;
        for (i = 0; i < 8; i++) seen[i] = culling_seen.elements[i];
        if (culling_seen.moved[0] && culling_seen.moved[1])
            report(&culling, "culling copies", seen, 8);
        else
            report(&culling, "culling own", seen, 8);
        frustum_records[1][GW_FRUSTUM_B_FROM / 4] = 0.6f;
        gw_frustum_a(frustum_records[0], 0.6f, -0.6f, -1.0f, 1.0f);
        gw_frustum_b(frustum_records[1], 0.6f, -0.6f, -1.0f, 1.0f);
        uint32_t f[8];
        for (i = 0; i < 4; i++) {
            f[i] = bits(frustum_records[0][GW_FRUSTUM_A_AT / 4 + i]);
            f[4 + i] = bits(frustum_records[1][GW_FRUSTUM_B_AT / 4 + i]);
        }
        report(&frustum, "frustum", f, 8);
        stream_step(frame);

        const uint32_t list = linear + list_at + list_room * (frame & 1);
        const uint32_t list_bytes = screens_build_list((uint32_t*)list, linear + vertices_at + SCREENS_LINEAR_PA_OFFSET,
                                                       linear + texture_at + SCREENS_LINEAR_PA_OFFSET);
        flush(gsp, list, list_bytes);
        screens_draw_frame(gsp, event, thread, list, list_bytes, frame);
    }
    say("done");
    return 0;
}
