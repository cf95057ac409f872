// The delete prompt's button letters, rewritten in the game's message file
// (MSBT: a header, then sections; labels hashed into slots; texts in UTF-16
// with inline tags) in guest memory, in place.
//
// The file is the game's to lay out: every read stays inside the file's own
// size, and the file must lie in committed granules, so that a wrong pointer
// neither reads past the file nor commits guest memory.
#include "game/extras/prompt.h"

#include <cstring>

#include "base/log.h"
#include "guest/cpu/guest_mem.h"

namespace {

constexpr u32 heap_start = 0x14000000, heap_end = 0x1C000000;
constexpr u32 slot_limit = 4096;
constexpr char prompt_label[] = "T_Delete_00";
constexpr u32 prompt_label_length = sizeof prompt_label - 1;
constexpr u16 tag_open = 0x000E, tag_close = 0x000F;
constexpr u16 button_x = 0xE002, button_l = 0xE004, button_r = 0xE005;

bool committed(u32 address, u64 length) {
    if (!length) return true;
    for (u64 g = address / guest_mem_granule; g <= (address + length - 1) / guest_mem_granule; g++)
        if (!guest_mem_is_committed(u32(g * guest_mem_granule))) return false;
    return true;
}

// The file's bytes, each read checked against its size.
struct File {
    u8* base;
    u64 size;
    bool read16(u64 at, u32* v) const {
        if (at + 2 > size) return false;
        u16 w;
        std::memcpy(&w, base + at, 2);
        *v = w;
        return true;
    }
    bool read32(u64 at, u32* v) const {
        if (at + 4 > size) return false;
        std::memcpy(v, base + at, 4);
        return true;
    }
};

u32 label_hash(const char* name, u32 length) {
    u32 h = 0;
    for (u32 i = 0; i < length; i++) h = h * 1170 + u8(name[i]);
    return h;
}

// Letters, digits and the accented Latin letters: a button letter next to
// one of these is part of a word.
bool word_char(u32 c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || (c >= 0xC0 && c <= 0x24F);
}

// The message's offset from the file's start, 0 when the file has none.
u64 prompt_message(const File& f) {
    u32 sections = 0;
    f.read16(14, &sections);
    u64 labels = 0, texts = 0;
    u64 at = 32;
    for (u32 n = 0; n < sections && at + 16 <= f.size; n++) {
        u32 data_size = 0;
        f.read32(at + 4, &data_size);
        if (!std::memcmp(f.base + at, "LBL1", 4)) labels = at + 16;
        if (!std::memcmp(f.base + at, "TXT2", 4)) texts = at + 16;
        at = (at + data_size + 31) & ~u64(15);
    }
    if (!labels || !texts) return 0;
    u32 slots = 0, count = 0, first = 0;
    if (!f.read32(labels, &slots) || slots < 1 || slots > slot_limit) return 0;
    const u64 slot = labels + 4 + 8 * u64(label_hash(prompt_label, prompt_label_length) % slots);
    if (!f.read32(slot, &count) || !f.read32(slot + 4, &first) || !count) return 0;
    u64 label = labels + first;
    u32 index = 0;
    bool found = false;
    for (u32 k = 0; k < count && label < f.size; k++) {
        const u32 length = f.base[label];
        if (length == prompt_label_length && label + 1 + length <= f.size &&
            !std::memcmp(f.base + label + 1, prompt_label, length)) {
            found = f.read32(label + 1 + length, &index);
            break;
        }
        label += length + 5;
    }
    u32 messages = 0, offset = 0;
    if (!found || index == 0xFFFFFFFF || !f.read32(texts, &messages) || index >= messages) return 0;
    if (!f.read32(texts + 4 + 4 * u64(index), &offset)) return 0;
    const u64 message = texts + offset;
    return message + 2 <= f.size ? message : 0;
}

}  // namespace

void embr_delete_prompt_buttons(CpuContext* ctx) {
    const u32 a = ctx->r[0];
    if (a < heap_start || u64(a) + 32 > heap_end || !committed(a, 32)) return;
    File f{guest_mem_base + a, 32};
    u32 bom = 0, size = 0, sections = 0;
    if (std::memcmp(f.base, "MsgStdBn", 8) || !f.read16(8, &bom) || bom != 0xFEFF || f.base[12] != 1) return;
    f.read32(18, &size);
    f.read16(14, &sections);
    if (u64(a) + size > heap_end || !committed(a, size) || !sections) return;
    f.size = size;
    const u64 message = prompt_message(f);
    if (!message) return;

    int replaced = 0;
    u32 previous = 0;
    u64 at = message;
    u32 c = 0;
    while (f.read16(at, &c) && c) {
        if (c == tag_open) {
            u32 parameters = 0;
            if (!f.read16(at + 6, &parameters)) break;
            at += 8 + parameters;
            previous = 0;
            continue;
        }
        if (c == tag_close) {
            at += 6;
            previous = 0;
            continue;
        }
        if ((c == 'L' || c == 'R' || c == 'X') && !word_char(previous)) {
            u32 next = 0;  // past the file's end: as the text's end
            f.read16(at + 2, &next);
            if (!word_char(next) && next != tag_open) {
                const u16 button = c == 'L' ? button_l : c == 'R' ? button_r : button_x;
                std::memcpy(f.base + at, &button, 2);
                replaced++;
            }
        }
        previous = c;
        at += 2;
    }
    if (replaced)
        log_printf("embr: the delete prompt's buttons written as the game's button characters (%d)\n", replaced);
}
