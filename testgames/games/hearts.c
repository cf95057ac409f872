/* A game for rumble from the game's state: it keeps a hero record and a
   screen-shake record laid out as the port reads the game's, with their
   pointers where the game's first release keeps them (its linker script,
   games/hearts.ld, puts the BSS past 0x710000 and the words at 0x708998 and
   0x70FB60): the hero's actor with its state id (at +0x42), its health
   record with the current and the maximum health (+0x598, +0x599), and the
   shake record with its first channel's total, amplitude, remaining and
   hold. It starts in state 1 with 24 of 24 health and no shake.

   It registers with gsp::Gpu for its interrupts as the GPU games do and
   counts the top screen's VBlanks. Its script is "/hearts.txt" on its SD
   card, one step a line, "<VBlank> <state id> <health> <shake>" in
   decimal, the shake in thousandths of the level the port reads (0 to
   1000): at the step's VBlank it writes the records and prints
   "hearts: step <n> vblank <v> state <s> health <h> shake <k>", then
   "hearts: vblank <v>" at each of the next three VBlanks. 90 VBlanks after
   the last step (or at once without a script) it prints "hearts: done" and
   returns.

   Built with HEARTS_SOUNDS (hearts-sounds, games/hearts_sounds.c) it also
   has the game's sound function and the two functions that name a sound at
   the game's addresses (games/hearts_sounds.ld), and a fifth column of the
   script plays sound n of its list at that step, the label's address as the
   sound's handle: the first function answers 2 ("no label") for the
   handle of sound 2 and 0 for the others, the second gives the handle back.

   Each step prints "hearts: ..."; a step that fails prints
   "hearts: <step> failed <result>" and stops with svcBreak. */
#define GSP_GAME "hearts: "
#include "gsp_client.h"
#include "tg.h"

enum {
    step_limit = 16,
    after_last = 90,
    echoed_vblanks = 3,
    wait_timed_out = 0x09401BFE,
};

/* The game's records. */
struct shake_channel {
    uint16_t total, pad0;
    float amplitude;
    uint8_t pad1[8];
    uint16_t remaining, hold;
};

static uint8_t hero[0x20] __attribute__((aligned(4)));
static uint8_t actor[0x44] __attribute__((aligned(4)));
static uint8_t health[0x5A0] __attribute__((aligned(4)));
static uint8_t shake_first[0x1C] __attribute__((aligned(4)));
static uint8_t shake_second[0x188] __attribute__((aligned(4)));
static uint8_t shake_record[0x40] __attribute__((aligned(4)));
uint32_t hearts_shake_word __attribute__((section(".hearts.shake")));
uint32_t hearts_hero_word __attribute__((section(".hearts.hero")));

struct step {
    uint32_t vblank, state, health, shake, sound;
};

#ifdef HEARTS_SOUNDS
const char hearts_label_chest[] = "SE_TreasureBoxL_OPEN";
const char hearts_label_guard[] = "SE_PL_Shield_GARD";
const char hearts_label_spin[] = "SE_PL_Sword_SWING_360";
static const char* const sound_labels[] = {hearts_label_chest, hearts_label_guard, hearts_label_spin};
static const uint32_t sound_count = sizeof sound_labels / sizeof sound_labels[0];

/* The sound object as the game's sound function takes it: the handle at +4. */
struct sound {
    uint32_t kind, handle;
};

/* The three functions in assembly, each beginning with a push as the
   game's do (the test module runs that first instruction itself): the
   sound function does nothing, the first naming function answers 2 for the
   guard's handle and 0 for the others, the second gives the handle back. */
void hearts_play_sound(struct sound* s, uint32_t a, uint32_t b);
__asm__(
    ".section .hearts.play_sound, \"ax\", %progbits\n"
    ".arm\n.align 2\n.global hearts_play_sound\n.type hearts_play_sound, %function\n"
    "hearts_play_sound:\n"
    "    push {r4, lr}\n"
    "    pop {r4, pc}\n"
    ".size hearts_play_sound, . - hearts_play_sound\n"
    ".section .hearts.sound_label, \"ax\", %progbits\n"
    ".arm\n.align 2\n.global hearts_sound_label\n.type hearts_sound_label, %function\n"
    "hearts_sound_label:\n"
    "    push {r4, lr}\n"
    "    pop {r4, pc}\n"
    ".size hearts_sound_label, . - hearts_sound_label\n"
    ".section .hearts.sound_kind, \"ax\", %progbits\n"
    ".arm\n.align 2\n.global hearts_sound_kind\n.type hearts_sound_kind, %function\n"
    "hearts_sound_kind:\n"
    "    push {r4, lr}\n"
    "    ldr r4, =hearts_label_guard\n"
    "    cmp r0, r4\n"
    "    moveq r0, #2\n"
    "    movne r0, #0\n"
    "    pop {r4, pc}\n"
    "    .ltorg\n"
    ".size hearts_sound_kind, . - hearts_sound_kind\n"
    ".text\n");

static void play(uint32_t n) {
    if (n == 0 || n > sound_count) return;
    struct sound s = {0, (uint32_t)sound_labels[n - 1]};
    hearts_play_sound(&s, 0, 7);
}
#else
static void play(uint32_t n) {
    (void)n;
}
#endif
static struct step steps[step_limit];
static uint32_t step_count;
static tg_handle fs;

static void put_word(uint8_t* at, uint32_t value) {
    memcpy(at, &value, 4);
}

static char* decimal(char* out, uint32_t value) {
    char digits[10];
    int n = 0;
    do {
        digits[n++] = (char)('0' + value % 10);
        value /= 10;
    } while (value);
    while (n) *out++ = digits[--n];
    *out = 0;
    return out;
}

static void set_records(uint32_t state, uint32_t hp, uint32_t shake) {
    const uint16_t id = (uint16_t)state;
    memcpy(actor + 0x42, &id, 2);
    health[0x598] = (uint8_t)hp;
    health[0x599] = 24;
    /* The port reads twice the channel's level. */
    struct shake_channel c = {1, 0, (float)shake / 2000.0f, {0}, (uint16_t)(shake ? 1 : 0), 0};
    memcpy(shake_record + 0x14, &c, sizeof c);
    shake_record[0x10] = shake ? 1 : 0;
}

static void read_script(void) {
    tg_handle file = 0;
    if (tg_fs_open_file_directly(fs, TG_FS_ARCHIVE_SDMC, tg_fs_empty_path(), tg_fs_ascii_path("/hearts.txt"),
                                 TG_FS_OPEN_READ, &file))
        return;
    static char text[1024];
    uint32_t got = 0, i = 0;
    tg_fs_read(file, 0, text, sizeof text - 1, &got);
    tg_fs_close(file);
    while (i < got && step_count < step_limit) {
        uint32_t v[5] = {0, 0, 0, 0, 0}, k;
        for (k = 0; k < 5; k++) {
            while (i < got && (text[i] == ' ' || text[i] == '\t')) i++;
            while (i < got && text[i] >= '0' && text[i] <= '9') v[k] = v[k] * 10 + (uint32_t)(text[i++] - '0');
        }
        while (i < got && text[i] != '\n') i++;
        i++;
        struct step s = {v[0], v[1], v[2], v[3], v[4]};
        steps[step_count++] = s;
    }
}

int main(void) {
    put_word(hero + 0x14, (uint32_t)actor);
    put_word(hero + 0x10, (uint32_t)health);
    put_word(shake_first + 0x18, (uint32_t)shake_second);
    put_word(shake_second + 0x184, (uint32_t)shake_record);
    set_records(1, 24, 0);
    hearts_hero_word = (uint32_t)hero;
    hearts_shake_word = (uint32_t)shake_first;

    int32_t result = tg_srv_init();
    if (result) fail("srv", (uint32_t)result);
    result = tg_fs_init(&fs);
    if (result) fail("fs", (uint32_t)result);
    read_script();

    tg_handle gsp = 0;
    result = tg_srv_get_service_handle(&gsp, "gsp::Gpu");
    if (result) fail("service", (uint32_t)result);
    tg_handle event = 0;
    result = tg_create_event(&event, one_shot);
    if (result) fail("event", (uint32_t)result);
    uint32_t first = 0;
    tg_handle block = 0;
    const uint32_t thread = register_queue(gsp, event, &first, &block);
    result = tg_map_memory_block(block, shared_at, 3, 0x10000000);
    if (result) fail("map", (uint32_t)result);
    say("ready");

    const uint32_t end = step_count ? steps[step_count - 1].vblank + after_last : 0;
    uint32_t vblanks = 0, next = 0, echo = 0;
    while (vblanks < end) {
        result = tg_wait_synchronization1(event, 1000000000);
        if (result && (uint32_t)result != wait_timed_out) fail("vblank", (uint32_t)result);
        uint8_t ids[irq_ring];
        uint32_t n = take_interrupts(thread, ids, irq_ring), i;
        for (i = 0; i < n; i++) {
            if (ids[i] != irq_vblank_top) continue;
            vblanks++;
            char line[120];
            if (echo) {
                echo--;
                decimal(tg_append(line, "vblank "), vblanks);
                say(line);
            }
            while (next < step_count && steps[next].vblank <= vblanks) {
                const struct step* s = &steps[next];
                char* at = decimal(tg_append(line, "step "), next + 1);
                at = decimal(tg_append(at, " vblank "), vblanks);
                at = decimal(tg_append(at, " state "), s->state);
                at = decimal(tg_append(at, " health "), s->health);
                at = decimal(tg_append(at, " shake "), s->shake);
                if (s->sound) decimal(tg_append(at, " sound "), s->sound);
                /* The line first: whatever the port makes of the new
                   records comes after it in the log. */
                say(line);
                set_records(s->state, s->health, s->shake);
                play(s->sound);
                echo = echoed_vblanks;
                next++;
            }
        }
    }
    say("done");
    return 0;
}
