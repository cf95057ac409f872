/* The loop of the instruction-sequence runner: for each sequence the scratch
 * area is filled from the sequence's seed, the sequence runs, and its
 * registers, flags, VFP registers and scratch area are appended to the
 * output, written to standard output at the end. Freestanding: no library. */
#define SCRATCH_BYTES 1024
#define VFP_WORDS 33 /* s0-s31, FPSCR */
#define STATE_WORDS (18 + VFP_WORDS)
#define OUT_SCRATCH (17 + VFP_WORDS)
#define OUT_WORDS (OUT_SCRATCH + SCRATCH_BYTES / 4)
#define MAX_SEQUENCES 1024

extern const unsigned sequence_count;
extern const unsigned sequence_states[];
extern unsigned char scratch[SCRATCH_BYTES];
extern void run_sequence(const unsigned* state, unsigned* out);
extern void runner_write(const void* data, unsigned size);

static unsigned out[MAX_SEQUENCES * OUT_WORDS];

/* xorshift32, the same in the test. */
static unsigned next_random(unsigned* s) {
    unsigned x = *s;
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    *s = x;
    return x;
}

void runner_main(void) {
    unsigned n = sequence_count < MAX_SEQUENCES ? sequence_count : MAX_SEQUENCES;
    for (unsigned i = 0; i < n; i++) {
        const unsigned* state = &sequence_states[i * STATE_WORDS];
        unsigned seed = state[17] | 1;
        volatile unsigned* words = (volatile unsigned*)scratch;
        for (unsigned j = 0; j < SCRATCH_BYTES / 4; j++) words[j] = next_random(&seed);
        unsigned* o = &out[i * OUT_WORDS];
        run_sequence(state, o);
        for (unsigned j = 0; j < SCRATCH_BYTES / 4; j++) o[OUT_SCRATCH + j] = words[j];
    }
    const unsigned char* p = (const unsigned char*)out;
    unsigned left = n * OUT_WORDS * 4;
    while (left) {
        unsigned chunk = left > 65536 ? 65536 : left;
        runner_write(p, chunk);
        p += chunk;
        left -= chunk;
    }
}
