// The DSP section of the quick save: a round trip, an older state without the
// filters, sections refused whole, and a bounded mutation test of loading.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "dsp_test_support.h"
#include "guest/kernel/kernel.h"
#include "state/state_buffer.h"

using namespace dspt;

namespace {

// Saving runs under the DSP's lock, so no frame can change the state halfway through. The buffer
// is the caller's to free, so its bytes are copied into a vector before std::free gives it back.
std::vector<u8> saved() {
    StateBuffer out;
    dsp_lock(1);
    dsp_state_save(&out);
    dsp_lock(0);
    std::vector<u8> bytes(out.data, out.data + out.size);
    std::free(out.data);
    return bytes;
}

// Loads the bytes: whether the reader stayed sound.
bool load(const std::vector<u8>& bytes) {
    // The reader starts undamaged over exactly these bytes. A refusal shows only in its damaged
    // flag, since dsp_state_load's own result is not looked at here.
    StateReader in{bytes.data(), bytes.size()};
    dsp_lock(1);
    dsp_state_load(&in);
    dsp_lock(0);
    return !in.damaged;
}

// Same result as load, with the refusal's line on stderr swallowed, so the mutation test's many
// refused rounds do not flood the output.
bool quiet_load(const std::vector<u8>& bytes) {
    bool sound = false;
    ksvc::stderr_of([&] { sound = load(bytes); });
    return sound;
}

u32 new_event() {
    return kernel_handle_insert(kernel_event_new(kernel_reset_one_shot));
}

// Offsets in the section.
constexpr size_t at_running = 20, at_readable = 88, at_frame = 92, at_sources = 96;
// The sources are saved as their raw records, so sizeof gives the offset of what follows: three
// f32 volumes (12 bytes), then the 8 bytes from at_taken up to the filters.
constexpr size_t at_volumes = at_sources + sizeof dsp_sources, at_taken = at_volumes + 12;
constexpr size_t at_filters = at_taken + 8, at_copies = at_filters + sizeof dsp_filters;
// Ties the offsets above to the real size. If a field is added or a record changes size, this
// fails at compile time, before the pokes below can quietly hit the wrong bytes.
static_assert(at_copies + 144 == dsp_state_bytes, "the section's layout as the test reads it");

template <typename T>
void poke(std::vector<u8>& bytes, size_t at, T value) {
    // Copies byte by byte, so the offset needs no alignment. Nothing checks the range: at plus the
    // value's size must lie inside the vector.
    std::memcpy(&bytes[at], &value, sizeof value);
}

// The offset counts from the start of the source's record, so source_field(5, 524) is 96 + 5 *
// sizeof(DspSource) + 524.
size_t source_field(int source, size_t offset) {
    return at_sources + size_t(source) * sizeof(DspSource) + offset;
}

class DspState : public DspTest {
protected:
    void SetUp() override {
        DspTest::SetUp();
        numbering_reset();
    }

    // A DSP in the middle of things: events, a running pipe half read,
    // frames, a source and a filter with values, the mixer, bus A's delay on.
    void busy() {
        // The words name interrupt 2, then the channel, then the event's handle: channel 2 here
        // and channel 0 in the next request. Channels 1 and 3 stay without an event.
        send({0x00150082, 2, 2, 0, new_event()}, 2);
        send({0x00150082, 2, 0, 0, new_event()}, 2);
        send({0x00160000}, 4);
        pipe_state(0);
        client.set_receive_buffer(64 << 14 | 2, 0x00610000);
        // Takes 6 of the 32 bytes that starting the pipe made readable, which leaves the 26 the
        // round trip expects.
        send({0x001000C0, 2, 0, 6}, 3);
        const u32 cfg = config_at(region0);
        put_float(cfg + 4, 0.8f);
        put_float(cfg + 8, 0.5f);
        put_float(cfg + 12, 0.25f);
        svct::write16(cfg + 0x2A, 1);
        svct::write16(cfg + 0x2C + 2, 1);
        svct::write16(cfg + 0x2C + 12, 3);
        svct::write16(cfg + 0x2C + 16, 100);
        // Bits 16, 24 and 25 mark the three volumes as changed, bit 9 bus B's taken flag at +0x2A
        // and bit 10 bus A's delay at +0x2C. A frame takes only values whose bit is set.
        svct::write32(cfg, 1u << 16 | 1u << 24 | 1u << 25 | 1u << 9 | 1u << 10);
        // Region 0 must hold the newer counter to be the one read, because equal counters choose
        // region 1.
        set_counter(region0, 1);
        for (int i = 0; i < 3; i++) dsp_run_frame();
        // Source 5 is filled in after the frames, so none of them can play or alter these values
        // before a test saves them.
        DspSource& s = dsp_sources[5];
        s.enabled = 1;
        s.rate = 1.5f;
        s.format = 2;
        s.channels = 1;
        s.queued = 2;
        s.queue[0] = {100, 0, 0x14000000, 7, 1, 1, 0, 2, 1, 1, {3, 4}};
        s.queue[1] = {200, 5, 0x14100000, 9, 0, 1, 0, 1, 2, 0, {0, 0}};
        s.position = 12.25;
        s.sample_index = 12;
        // -1 means no frame is held and is the lowest value loading accepts; -2 is refused in a
        // case below.
        s.adpcm_held = -1;
        s.gain[0][0] = 1.0f;
        dsp_filters[5].simple_on = 1;
        dsp_filters[5].b0 = 1234;
        // The sides are not part of the section. These non-zero values let the round trip show
        // that loading resets them.
        dsp_source_sides[5].dry_debt = 99;
        dsp_source_sides[5].status_visible = 1;
    }
};

}  // namespace

TEST_F(DspState, TheSectionRoundTrips) {
    busy();
    const std::vector<u8> first = saved();
    ASSERT_EQ(first.size(), dsp_state_bytes);
    const DspStatus before = dsp_status();

    // The DSP moves on and changes, then the state comes back.
    send({0x00150082, 2, 2, 0, new_event()}, 2);
    // Stops the running pipe and refills it, so that running and the readable length both differ
    // from the saved state and must come from the load.
    pipe_state(1);
    std::memset(dsp_sources, 0, sizeof dsp_sources);
    std::memset(dsp_filters, 0, sizeof dsp_filters);
    ASSERT_TRUE(load(first));
    // Saving again must give the same bytes, which covers every saved field at once. The checks
    // after it name single values, so a failure is easier to place.
    EXPECT_EQ(saved(), first);
    const DspStatus after = dsp_status();
    for (int c = 0; c < 4; c++) EXPECT_EQ(after.events[c], before.events[c]) << c;
    EXPECT_EQ(after.semaphore, before.semaphore);
    EXPECT_EQ(after.running, 1);
    EXPECT_EQ(after.frame, 3);
    EXPECT_EQ(after.pipe_readable, 26u);
    EXPECT_EQ(after.volumes[0], 0.8f);
    EXPECT_EQ(after.taken[1], 1);
    EXPECT_EQ(dsp_sources[5].queue[1].id, 9);
    EXPECT_EQ(dsp_filters[5].b0, 1234);
    EXPECT_EQ(dsp_source_sides[5].dry_debt, 0) << "what the sources keep outside their records starts over";
    EXPECT_EQ(dsp_source_sides[5].status_visible, 0);
}

TEST_F(DspState, ALoadedDelayStartsFromASilentLine) {
    busy();
    const std::vector<u8> state = saved();
    // Bus A (not taken, its delay on with d1 = 100/128 over 3 frames, at
    // volume 0.5) gets something into its delay line, which the load must
    // not play back.
    write_pcm16(buffer_area, std::vector<i16>(dsp_frame_samples, 5000));
    // The source plays one frame on bus A's first channel alone. It is set up after the save, so
    // it is not in the state that comes back.
    SourceConfig(0).enable().format(1, 1).gain(1, 1, 0, 0, 0).embedded(physical_of(buffer_area), dsp_frame_samples, 1);
    dsp_run_frame();
    // Without this check the test could pass for nothing: had the source never played, the delay
    // line would be silent anyway.
    ASSERT_EQ(status_of(0, region1).current_id, 1) << "the source played into bus A";
    ASSERT_TRUE(load(state));
    // Drops output mixed before the load, so that pull sees only what the loaded state produced.
    dsp_audio_flush();
    // Ten frames of 160 samples are the 1600 pulled below. They outlast the 3-frame delay line
    // (480 samples), so anything left in it would come out.
    for (int f = 0; f < 10; f++) dsp_run_frame();
    const auto got = pull(1600);
    for (size_t i = 0; i < got.size(); i++) ASSERT_EQ(got[i].first, 0) << i;
}

TEST_F(DspState, AnOlderStateWithoutFiltersLeavesThemOffAndKeepsTheEffects) {
    busy();
    std::vector<u8> state = saved();
    // An older section ends where the filters begin. This cut length is accepted, unlike other
    // short lengths.
    state.resize(at_filters);
    // Filter 3 gets values after the save, so leaving the filters untouched on load would show,
    // just as filter 5 from busy() would.
    dsp_filters[3].biquad_on = 1;
    dsp_filters[3].a2 = -7;
    const std::vector<u8> whole = saved();
    ASSERT_TRUE(load(state));
    for (const DspFilter& f : dsp_filters) {
        const DspFilter zero{};
        EXPECT_EQ(std::memcmp(&f, &zero, sizeof f), 0);
    }
    const std::vector<u8> again = saved();
    // Only the bytes from the effects' copies on are compared, since the filters before them were
    // just cleared and differ.
    EXPECT_TRUE(std::equal(whole.begin() + at_copies, whole.end(), again.begin() + at_copies))
        << "the effects' copies stay";
}

TEST_F(DspState, ASectionThatDoesNotHoldTogetherIsRefusedWhole) {
    busy();
    const std::vector<u8> good = saved();
    const u32 mutex = kernel_handle_insert(kernel_object_new(kernel_kind_mutex));
    // The section names events by object number and not by handle, so the mutex's number is what
    // gets poked in.
    const u32 mutex_number = kernel_state_object_index(kernel_handle_object(mutex));
    const f64 nan = std::numeric_limits<f64>::quiet_NaN();
    struct Case {
        const char* what;
        std::vector<u8> bytes;
    };
    std::vector<Case> cases;
    // Each case starts from the good section and changes one thing, so a refusal can only come
    // from that change.
    auto with = [&](const char* what, auto change) {
        std::vector<u8> b = good;
        change(b);
        cases.push_back({what, b});
    };
    with("short", [](std::vector<u8>& b) { b.resize(at_volumes + 4); });
    with("empty", [](std::vector<u8>& b) { b.clear(); });
    // The queue starts at 140 with 24 bytes an entry and its count sits at 524: (524 - 140) / 24 =
    // 16 entries. A count of 17 would read past them.
    with("a queue of 17", [](std::vector<u8>& b) { poke<i32>(b, source_field(5, 524), 17); });
    with("a negative queue", [](std::vector<u8>& b) { poke<i32>(b, source_field(0, 524), -1); });
    with("format 3", [](std::vector<u8>& b) { poke<u8>(b, source_field(2, 136), 3); });
    with("three channels", [](std::vector<u8>& b) { poke<u8>(b, source_field(2, 137), 3); });
    with("a queued buffer of format 7", [](std::vector<u8>& b) { poke<u8>(b, source_field(5, 140 + 24 + 17), 7); });
    with("a current buffer of 9 channels", [](std::vector<u8>& b) { poke<u8>(b, source_field(9, 528 + 18), 9); });
    with("a position that is no number", [&](std::vector<u8>& b) { poke<f64>(b, source_field(1, 552), nan); });
    with("a position below 0", [](std::vector<u8>& b) { poke<f64>(b, source_field(1, 552), -3.0); });
    with("a sample index of -5", [](std::vector<u8>& b) { poke<i32>(b, source_field(4, 560), -5); });
    with("a held ADPCM frame of -2", [](std::vector<u8>& b) { poke<i32>(b, source_field(4, 580), -2); });
    with("a held ADPCM frame beyond the buffer", [](std::vector<u8>& b) { poke<i32>(b, source_field(5, 580), 3); });
    // Source 5 holds no frame (-1), so a next frame of 2 is already past it.
    with("a next ADPCM frame past the held one", [](std::vector<u8>& b) { poke<i32>(b, source_field(5, 584), 2); });
    // As a signed 32-bit number such a length would be negative.
    with("a queued length with bit 31",
         [](std::vector<u8>& b) { poke<u32>(b, source_field(5, 140 + 24), 0x80000000u); });
    with("a current length with bit 31", [](std::vector<u8>& b) { poke<u32>(b, source_field(6, 528), 0xFFFFFFF0u); });
    with("a rate below 0", [](std::vector<u8>& b) { poke<f32>(b, source_field(4, 24), -1.0f); });
    with("an infinite rate",
         [](std::vector<u8>& b) { poke<f32>(b, source_field(4, 24), std::numeric_limits<f32>::infinity()); });
    with("a gain that is no number",
         [](std::vector<u8>& b) { poke<f32>(b, source_field(4, 44), std::numeric_limits<f32>::quiet_NaN()); });
    // Offsets 0 to 12 hold the four channels' event numbers and 16 the semaphore event's, so 8 is
    // channel 2.
    with("an event beyond the objects", [](std::vector<u8>& b) { poke<u32>(b, 8, 4000); });
    with("a mutex for an event", [&](std::vector<u8>& b) { poke<u32>(b, 0, mutex_number); });
    with("a mutex for the semaphore event", [&](std::vector<u8>& b) { poke<u32>(b, 16, mutex_number); });
    with("bytes after its items", [](std::vector<u8>& b) { b.insert(b.end(), 3, 0); });
    with("an older section with bytes after it", [](std::vector<u8>& b) { b.resize(at_filters + 100); });

    // The check a quick load makes first, on the state's objects, refuses
    // each of them too, and takes the sound section and an older one.
    StateObjects objects;
    // Object numbers start at 1 and end at the first null, so the kind of object n lands at index
    // n - 1.
    for (u32 n = 1; KernelObject* obj = kernel_state_object(n); n++) objects.kinds.push_back(obj->kind);
    EXPECT_EQ(dsp_state_check(StateReader{good.data(), good.size()}, objects), 0);
    EXPECT_EQ(dsp_state_check(StateReader{good.data(), at_filters}, objects), 0);
    for (const Case& c : cases)
        EXPECT_EQ(dsp_state_check(StateReader{c.bytes.data(), c.bytes.size()}, objects), -1) << c.what;

    // The DSP as it is now, which a refused section must leave.
    pipe_state(1);
    dsp_sources[5].queued = 1;
    const std::vector<u8> now = saved();
    for (const Case& c : cases) {
        std::string err;
        bool sound = true;
        err = ksvc::stderr_of([&] { sound = load(c.bytes); });
        EXPECT_FALSE(sound) << c.what;
        EXPECT_EQ(saved(), now) << c.what;
        // The whole of stderr is compared, so exactly one line per refused section is allowed.
        EXPECT_EQ(err, "dsp: the save state's DSP section does not hold together, so the DSP keeps its own state\n")
            << c.what;
    }
    // The same DSP still accepts a good section after all those refusals.
    EXPECT_TRUE(load(good)) << "the same section unharmed loads";
}

TEST_F(DspState, AReadableLengthBeyondThePipeIsEmpty) {
    busy();
    std::vector<u8> b = saved();
    // The pipe holds 64 bytes, so 65 is one too many. It is read as an empty pipe and does not
    // make the section fail.
    poke<u32>(b, at_readable, 65);
    ASSERT_TRUE(load(b));
    EXPECT_EQ(dsp_status().pipe_readable, 0u);
    poke<u32>(b, at_readable, 64);
    ASSERT_TRUE(load(b));
    EXPECT_EQ(dsp_status().pipe_readable, 64u);
}

// Random damage to a good section never crashes the load or leaves the DSP
// half loaded: a refused section changes nothing, and an accepted one saves
// back to bytes that load again.
TEST_F(DspState, DamagedSectionsNeverBreakTheDsp) {
    busy();
    const std::vector<u8> good = saved();
    // The fixed seed makes each run damage the same bytes, so a reported round can be repeated.
    std::mt19937 rng(0xD59);
    // Four random bytes at one of these offsets reach the event numbers, counts, positions and
    // effect words far more often than damage spread over the whole section would.
    const size_t fields[] = {0,
                             4,
                             8,
                             12,
                             16,
                             at_running,
                             at_readable,
                             at_frame,
                             source_field(5, 136),
                             source_field(5, 524),
                             source_field(5, 552),
                             source_field(5, 560),
                             at_volumes,
                             at_taken,
                             at_filters,
                             at_copies + 2,
                             at_copies + 12};
    int accepted = 0, refused = 0;
    for (int round = 0; round < 1500; round++) {
        std::vector<u8> b = good;
        const int kind = int(rng() % 4);
        if (kind == 0) {
            // Lengths run from 0 to 63 bytes past the good size; resize fills any growth with
            // zeros.
            b.resize(rng() % (good.size() + 64));
        } else if (kind == 1) {
            // The limit is drawn anew on each turn, so the number of flips varies between 1 and 8.
            // XOR with 1 to 255 changes the byte every time.
            for (int k = 0; k < 1 + int(rng() % 8); k++) b[rng() % b.size()] ^= u8(1 + rng() % 255);
        } else if (kind == 2) {
            const size_t at = fields[rng() % std::size(fields)];
            for (size_t k = 0; k < 4 && at + k < b.size(); k++) b[at + k] = u8(rng());
        } else {
            const size_t at = source_field(int(rng() % dsp_source_count), 0) + rng() % sizeof(DspSource);
            b[at] = u8(rng());
        }
        // Saved anew each round, because an accepted section from an earlier round has already
        // changed the DSP.
        const std::vector<u8> before = saved();
        if (quiet_load(b)) {
            accepted++;
            // The comparison is with what was saved back and not with b, since loading may correct
            // a value: a readable length of 65 saves back as 0.
            const std::vector<u8> back = saved();
            ASSERT_TRUE(quiet_load(back)) << "round " << round;
            ASSERT_EQ(saved(), back) << "round " << round;
            // Runs a frame on the accepted state, so a value that loads but breaks the mixing
            // shows up too.
            dsp_run_frame();
        } else {
            refused++;
            ASSERT_EQ(saved(), before) << "round " << round;
        }
    }
    // Both floors keep the test honest: if nearly all rounds went one way, the other path would
    // hardly be tested.
    EXPECT_GT(accepted, 100);
    EXPECT_GT(refused, 100);
}
