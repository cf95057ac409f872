// gsp::Gpu through a game thread's command buffer: the relay queues and the
// shared memory, interrupts in the queues with their events, the register
// shadow, the buffer swap, the cache flush, and game ranges that leave
// guest memory. Each test starts from the modules' test resets.
#include "gpu/gsp/gsp.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gpu/gsp/gsp_internal.h"
#include "gsp_test_support.h"
#include "guest/cpu/guest_mem.h"
#include "guest/kernel/kernel.h"

using namespace gspt;
using svct::read32;
using svct::write32;

namespace {

// Guest addresses. The words for register writes are staged at data_at, with masks 0x100 above it,
// while register reads land at out_at, 0x10000 higher, so reading back never overwrites staged
// input.
constexpr u32 data_at = 0x00200000;
constexpr u32 out_at = 0x00210000;

class GspService : public GspKernel {};

// Both helpers take the GSP's lock round the call. This one raises the interrupt directly, while
// irq() goes through gsp_irq, the entry that an open hold keeps back.
void raise_now(int id) {
    gsp_lock();
    gsp_raise_irq(id);
    gsp_unlock();
}

void irq(int id) {
    gsp_lock();
    gsp_irq(id);
    gsp_unlock();
}

// The words go to guest memory first, because the request carries only their address. A size of 0
// stands for the length of the words; a test passes its own to send a byte count that does not
// match them, such as 7 for two words.
const u32* write_regs(svct::Client& c, u32 offset, std::vector<u32> words, u32 size = 0) {
    for (size_t i = 0; i < words.size(); i++) write32(data_at + 4 * u32(i), words[i]);
    return c.send("gsp::Gpu", {0x00010082, offset, size ? size : u32(words.size() * 4), 0x00000002, data_at});
}

// Writes one register. Data and mask travel as two separate buffers, each with its own descriptor
// and address, in that order.
const u32* write_regs_masked(svct::Client& c, u32 offset, u32 value, u32 mask) {
    write32(data_at, value);
    write32(data_at + 0x100, mask);
    return c.send("gsp::Gpu", {0x00020084, offset, 4, 0x00000002, data_at, 0x00000002, data_at + 0x100});
}

// ReadHWRegs into out_at; the words there after it (stale ones start as 0xEEEEEEEE).
std::vector<u32> read_regs(svct::Client& c, u32 offset, u32 size, u32 words = 4) {
    // The fill must come before the request. A register that was never written reads as 0, so only
    // a value other than 0 tells a word the service wrote from one it left alone.
    for (u32 i = 0; i < words; i++) write32(out_at + 4 * i, 0xEEEEEEEE);
    // The reply's data goes to the buffer named here, so it has to be set before the send. The
    // size sits above bit 14: 8 bytes give the descriptor 0x00020002.
    c.set_receive_buffer(size << 14 | 2, out_at);
    const u32* r = c.send("gsp::Gpu", {0x00040080, offset, size});
    EXPECT_EQ(r[0], 0x00040040u);
    EXPECT_EQ(r[1], 0u);
    std::vector<u32> out;
    for (u32 i = 0; i < words; i++) out.push_back(read32(out_at + 4 * i));
    return out;
}

}  // namespace

TEST_F(GspService, RelayQueuesAreHandedOutInOrderAndTheFifthReplacesTheFourthsEvent) {
    svct::Client c;
    std::vector<u32> events;
    std::vector<u32> blocks;
    for (int i = 0; i < 5; i++) {
        events.push_back(new_event());
        const u32* r = register_queue(c, events.back());
        EXPECT_EQ(r[0], 0x00130082u);
        // Only the first registration answers 0x2A07. It is not a failure: the queue index and the
        // handle in the same reply are valid and are used below.
        EXPECT_EQ(r[1], i == 0 ? 0x2A07u : 0u) << "registration " << i;
        EXPECT_EQ(r[2], u32(i < 4 ? i : 3)) << "registration " << i;
        EXPECT_EQ(r[3], handle_descriptor);
        blocks.push_back(r[4]);
    }
    // One block behind every handle.
    KernelObject* block = kernel_handle_object(blocks[0]);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(block->kind, u32(kernel_kind_shmem));
    EXPECT_EQ(block->size, 0x1000u);
    for (u32 h : blocks) EXPECT_EQ(kernel_handle_object(h), block);
    // One reference for each of the five registrations' handles and one beyond them, so a
    // registration that takes a reference too many or too few shows here.
    EXPECT_EQ(block->refs, 6u);

    // The mapping has to come before the interrupt, as one raised earlier is lost rather than kept
    // for later.
    map_shared(blocks[0]);
    raise_now(gsp_irq_list);
    // One interrupt reaches all four queues, and the fourth gets it once although two
    // registrations share that queue.
    for (int i = 0; i < 4; i++) EXPECT_EQ(irq_ids(i), std::vector<int>{gsp_irq_list}) << "queue " << i;
    EXPECT_TRUE(signaled(events[0]));
    EXPECT_TRUE(signaled(events[1]));
    EXPECT_TRUE(signaled(events[2]));
    EXPECT_FALSE(signaled(events[3])) << "the fourth thread's event was replaced by the fifth's";
    EXPECT_TRUE(signaled(events[4]));
}

// The handle names no event, yet registration hands out queue 0, and the interrupt's id is written
// there with nothing to signal.
TEST_F(GspService, ABadEventHandleStillGetsItsQueueWritten) {
    svct::Client c;
    const u32* r = register_queue(c, 0x1FFF);
    EXPECT_EQ(r[2], 0u);
    map_shared(r[4]);
    raise_now(gsp_irq_dma);
    EXPECT_EQ(irq_ids(0), std::vector<int>{gsp_irq_dma});
}

// The interrupts are dropped, not postponed: after the mapping the header is still 0 and the queue
// empty. Both the direct path and gsp_irq are tried.
TEST_F(GspService, AnInterruptBeforeTheMemoryIsMappedWritesAndSignalsNothing) {
    svct::Client c;
    u32 event = new_event();
    const u32* r = register_queue(c, event);
    u32 block = r[4];
    raise_now(gsp_irq_list);
    irq(gsp_irq_vblank_top);
    EXPECT_FALSE(signaled(event));
    map_shared(block);
    EXPECT_EQ(irq_header(0), 0u);
    EXPECT_EQ(irq_ids(0), std::vector<int>{});
}

TEST_F(GspService, AFullQueueSetsItsMissedFlagAndItsEventIsStillSignalled) {
    svct::Client c;
    u32 e0 = new_event(), e1 = new_event();
    u32 block = register_queue(c, e0)[4];
    register_queue(c, e1);
    map_shared(block);
    // The header's low byte is the index and the next one the count. A count of 52 is a full ring,
    // so the expected header keeps 0x3407 and gains only the missed flag.
    set_irq_header(0, 52 << 8 | 7);
    raise_now(gsp_irq_transfer);
    EXPECT_EQ(irq_header(0), gsp_irq_missed_flag | 52 << 8 | 7);
    EXPECT_TRUE(signaled(e0));
    // Lost for the full queue only.
    EXPECT_EQ(irq_ids(1), std::vector<int>{gsp_irq_transfer});
    EXPECT_TRUE(signaled(e1));
}

// The index and count bytes are the game's: an entry never lands outside
// the queue's ring, whatever they hold.
TEST_F(GspService, TheQueuesIndexAndCountAreTakenModuloItsRing) {
    struct Case {
        u32 index, count;
        int entry;  // where the id lands, -1 dropped
    };
    // An id lands at (index + count) % 52: for 200 and 51 that is 251 - 208 = 43, for 0xFF and 3
    // it is 258 - 208 = 50. A count of 52 or more drops the id, whatever the index.
    const Case cases[] = {
        {0, 0, 0}, {50, 3, 1}, {51, 0, 51}, {0xFF, 3, 50}, {200, 51, 43}, {0, 52, -1}, {7, 0xFF, -1},
    };
    svct::Client c;
    u32 block = register_queue(c, new_event())[4];
    map_shared(block);
    for (const Case& k : cases) {
        // The whole page gets a known byte first, so that a stray write anywhere in it is seen.
        // The header is set afterwards, since the fill covers it too.
        svct::fill_bytes(shared_at, 0x1000, 0xEE);
        u32 header = 0xAB000000 | k.count << 8 | k.index;
        set_irq_header(0, header);
        raise_now(gsp_irq_dma);
        std::vector<u8> after = svct::read_bytes(shared_at, 0x1000);
        // A stored id raises only the count: index 200 with count 51 turns 0xAB0033C8 into
        // 0xAB0034C8. The index is not reduced to the ring's range, and the upper half stays as
        // the game left it.
        u32 want = k.entry < 0 ? header | gsp_irq_missed_flag : (header & ~0xFF00u) | (k.count + 1) << 8;
        EXPECT_EQ(irq_header(0), want) << "index " << k.index << " count " << k.count;
        for (u32 i = 4; i < 0x1000; i++) {
            u8 expected = k.entry >= 0 && i == gsp_irq_entries_offset + u32(k.entry) ? u8(gsp_irq_dma) : 0xEE;
            ASSERT_EQ(after[i], expected) << "byte " << i << ", index " << k.index << " count " << k.count;
        }
    }
}

TEST_F(GspService, HeldInterruptsComeInOrderWithEachVblankOnce) {
    svct::Client c;
    u32 event = new_event();
    map_shared(register_queue(c, event)[4]);
    std::string err = ksvc::stderr_of([] {
        gsp_lock();
        // Holds nest, so the first end below delivers nothing and the batch waits for the second.
        gsp_irq_hold_begin();
        gsp_irq_hold_begin();
        // Ids 2 and 3, the VBlanks, are kept once each at their first place, while the second 4 is
        // kept and reported. The six calls thus become 2, 4, 3, 4.
        for (int id : {2, 4, 2, 3, 4, 3}) gsp_irq(id);
        gsp_irq_hold_end();
        gsp_unlock();
    });
    EXPECT_EQ(irq_ids(0), std::vector<int>{}) << "still held by the outer holder";
    EXPECT_FALSE(signaled(event));
    EXPECT_EQ(err, "gsp: interrupt 4 twice in one held batch (both delivered)\n");
    gsp_lock();
    gsp_irq_hold_end();
    gsp_unlock();
    EXPECT_EQ(irq_ids(0), (std::vector<int>{2, 4, 3, 4}));
    EXPECT_TRUE(signaled(event));
    // Not held any more: raised at once.
    irq(2);
    // Nothing has taken the earlier ids from the queue, so the new one is appended behind them.
    EXPECT_EQ(irq_ids(0), (std::vector<int>{2, 4, 3, 4, 2}));
}

TEST_F(GspService, RegisterWritesAndReadsFollowTheShadow) {
    svct::Client c;
    EXPECT_EQ(read_regs(c, 0x1000, 8), (std::vector<u32>{0, 0, 0xEEEEEEEE, 0xEEEEEEEE})) << "before any write";

    const u32* r = write_regs(c, 0x1000, {0x11111111, 0x22222222, 0x33333333});
    EXPECT_EQ(r[0], 0x00010040u);
    EXPECT_EQ(r[1], 0u);
    EXPECT_EQ(read_regs(c, 0x1000, 12), (std::vector<u32>{0x11111111, 0x22222222, 0x33333333, 0xEEEEEEEE}));
    // Whole words only.
    EXPECT_EQ(read_regs(c, 0x1000, 6), (std::vector<u32>{0x11111111, 0xEEEEEEEE, 0xEEEEEEEE, 0xEEEEEEEE}));
    EXPECT_EQ(read_regs(c, 0x1000, 3), (std::vector<u32>{0xEEEEEEEE, 0xEEEEEEEE, 0xEEEEEEEE, 0xEEEEEEEE}));
    // Seven bytes hold one whole word: 0x1004 takes the first value, and 0x1008 keeps 0x33333333
    // although a second word was staged.
    write_regs(c, 0x1004, {0x44444444, 0x55555555}, 7);
    EXPECT_EQ(read_regs(c, 0x1000, 12), (std::vector<u32>{0x11111111, 0x44444444, 0x33333333, 0xEEEEEEEE}));

    // Masked: the mask's bits come from the data, the others stay.
    write_regs_masked(c, 0x1000, 0xAAAAAAAA, 0x0000FFFF);
    write_regs_masked(c, 0x1004, 0xAAAAAAAA, 0);
    EXPECT_EQ(read_regs(c, 0x1000, 8), (std::vector<u32>{0x1111AAAA, 0x44444444, 0xEEEEEEEE, 0xEEEEEEEE}));

    // Nothing is kept past the last register.
    write_regs(c, 0x41FFFC, {0x66666666, 0x77777777});
    EXPECT_EQ(read_regs(c, 0x41FFFC, 12), (std::vector<u32>{0x66666666, 0, 0, 0xEEEEEEEE}));
    write_regs(c, 0x420000, {0x88888888});
    EXPECT_EQ(read_regs(c, 0x420000, 4), (std::vector<u32>{0, 0xEEEEEEEE, 0xEEEEEEEE, 0xEEEEEEEE}));
}

TEST_F(GspService, AMaskOfZeroMakesTheShadowAndLeavesItsWord) {
    svct::Client c;
    // No plain write comes before this one, so the old value that the mask preserves is the fresh
    // shadow's 0.
    write_regs_masked(c, 0x2000, 0xFFFFFFFF, 0);
    EXPECT_EQ(read_regs(c, 0x2000, 4), (std::vector<u32>{0, 0xEEEEEEEE, 0xEEEEEEEE, 0xEEEEEEEE}));
}

// Every range the game names for host code to read or write is checked
// first: one outside guest memory is refused with a line and changes
// nothing.
TEST_F(GspService, RangesOutsideGuestMemoryAreRefusedWithOneLine) {
    svct::Client c;
    // A known value in the register that the refused writes aim at, so that the check after the
    // loop can tell whether one of them got through.
    write_regs(c, 0x1000, {0x12345678});
    struct Case {
        const char* what;
        std::vector<u32> request;
        std::string line;
    };
    // Each bad range runs past the end of the 32-bit address space: 0xFFFFFFF0 + 0x20 wraps to
    // 0x10, which a check on the wrapped end alone would accept. The masked write appears twice,
    // with a bad data range and then a bad mask range, as each must be checked by itself.
    const Case cases[] = {
        {"WriteHWRegs",
         {0x00010082, 0x1000, 0x20, 2, 0xFFFFFFF0},
         "gsp: WriteHWRegs of 20 bytes at fffffff0 lies outside guest memory, refused\n"},
        {"WriteHWRegsWithMask data",
         {0x00020084, 0x1000, 0x1000, 2, 0xFFFFF800, 2, data_at},
         "gsp: WriteHWRegsWithMask of 1000 bytes at fffff800 lies outside guest memory, refused\n"},
        {"WriteHWRegsWithMask mask",
         {0x00020084, 0x1000, 8, 2, data_at, 2, 0xFFFFFFFC},
         "gsp: WriteHWRegsWithMask of 8 bytes at fffffffc lies outside guest memory, refused\n"},
        {"FlushDataCache",
         {0x00080082, 0x80000000, 0x80000001, 0, 0xFFFF8001},
         "gsp: FlushDataCache of 80000001 bytes at 80000000 lies outside guest memory, refused\n"},
    };
    for (const Case& k : cases) {
        const u32* r = nullptr;
        std::string err = ksvc::stderr_of([&] { r = gsp_send(c, k.request); });
        // The reply keeps the command's id and announces one result word: 0x00020084 is answered
        // with 0x00020040.
        EXPECT_EQ(r[0], (k.request[0] & 0xFFFF0000) | 0x40) << k.what;
        EXPECT_EQ(r[1], kernel_result_invalid_address) << k.what;
        EXPECT_EQ(err, k.line) << k.what;
    }
    EXPECT_EQ(read_regs(c, 0x1000, 4)[0], 0x12345678u) << "the refused writes changed nothing";

    // ReadHWRegs stands apart from the table because its destination is not in the request but in
    // the receive buffer set beforehand.
    c.set_receive_buffer(0x20 << 14 | 2, 0xFFFFFFF0);
    std::string err = ksvc::stderr_of([&] {
        const u32* r = c.send("gsp::Gpu", {0x00040080, 0x1000, 0x20});
        EXPECT_EQ(r[1], kernel_result_invalid_address);
    });
    EXPECT_EQ(err, "gsp: ReadHWRegs of 20 bytes at fffffff0 lies outside guest memory, refused\n");
}

TEST_F(GspService, AFlushMarksItsRangeWritten) {
    svct::Client c;
    // Taken before the flush, since the queries below ask what was written after this generation.
    u32 before = guest_mem_generation();
    const u32* r = c.send("gsp::Gpu", {0x00080082, 0x00234000, 0x1800, 0, 0xFFFF8001});
    EXPECT_EQ(r[0], 0x00080040u);
    EXPECT_EQ(r[1], 0u);
    EXPECT_EQ(guest_mem_written_since(0x00234000, 0x00235800, before), 1);
    EXPECT_EQ(guest_mem_written_since(0x00236000, 0x00237000, before), 0);  // pages are the unit
    EXPECT_EQ(guest_mem_written_since(0x00233000, 0x00234000, before), 0);
}

TEST_F(GspService, TheBufferSwapKeepsARightEyeForTheTopScreenOnly) {
    svct::Client c;
    ScreenInfo top{}, bottom{};
    EXPECT_FALSE(gsp_screen_info(&top, &bottom));
    // The last but one word holds the format in its low bits and the right eye's switch in bit 5:
    // 0x21 is format 1 with two eyes. The bottom screen's 0x23 sets the bit as well, yet its right
    // address must read 0.
    const u32* r = c.send("gsp::Gpu", {0x00050200, 0, 0, 0x18000000, 0x18100000, 240 * 3, 0x21, 0});
    EXPECT_EQ(r[0], 0x00050040u);
    EXPECT_EQ(r[1], 0u);
    c.send("gsp::Gpu", {0x00050200, 1, 0, 0x18200000, 0x18300000, 240 * 2, 0x23, 0});
    EXPECT_TRUE(gsp_screen_info(&top, &bottom));
    EXPECT_EQ(top.left, 0x18000000u);
    EXPECT_EQ(top.right, 0x18100000u);
    EXPECT_EQ(top.stride, 720u);
    EXPECT_EQ(top.format, 1u);
    EXPECT_EQ(top.set, 1u);
    EXPECT_EQ(bottom.left, 0x18200000u);
    EXPECT_EQ(bottom.right, 0u);
    EXPECT_EQ(bottom.format, 3u);
    // Bit 5 clear: one eye.
    c.send("gsp::Gpu", {0x00050200, 0, 0, 0x18400000, 0x18500000, 720, 0x01, 0});
    gsp_screen_info(&top, &bottom);
    EXPECT_EQ(top.right, 0u);
}

TEST_F(GspService, CommandsOutsideTheTableAreAnsweredAndLoggedEveryTime) {
    svct::Client c;
    // These ids get a success reply without a line in the log, unlike the two further down, which
    // are answered the same way but logged.
    for (u32 id : {0x0009u, 0x0010u, 0x0014u, 0x0016u, 0x0017u, 0x0018u, 0x0019u, 0x001Au, 0x001Eu, 0x001Fu}) {
        std::string err = ksvc::stderr_of([&] {
            const u32* r = c.send("gsp::Gpu", {id << 16 | 0x42, 1, 2, 3});
            EXPECT_EQ(r[0], id << 16 | 0x40);
            EXPECT_EQ(r[1], 0u);
        });
        EXPECT_EQ(err, "") << std::hex << id;
    }
    std::string err = ksvc::stderr_of([&] {
        // Sent twice to show that a repeated command is logged again.
        for (int i = 0; i < 2; i++) {
            const u32* r = c.send("gsp::Gpu", {0x00200042, 1, 2, 3});
            EXPECT_EQ(r[0], 0x00200040u);
            EXPECT_EQ(r[1], 0u);
        }
        c.send("gsp::Gpu", {0x00030000});
    });
    EXPECT_EQ(err,
              "svc: unhandled gsp::Gpu command 00200042 (replying success)\n"
              "svc: unhandled gsp::Gpu command 00200042 (replying success)\n"
              "svc: unhandled gsp::Gpu command 00030000 (replying success)\n");
}
