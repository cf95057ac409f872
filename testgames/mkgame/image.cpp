// Program images from an ARM ELF or from raw code, and whole-file reads and
// writes.
#include <fstream>
#include <iterator>

#include "testgames/mkgame/bytes.h"

namespace {

constexpr u16 elf_type_exec = 2;
constexpr u16 elf_machine_arm = 40;
constexpr u32 pt_load = 1;
constexpr u32 pf_x = 1, pf_w = 2;

// Rounds up to whole pages: 0 stays 0, 1 gives 0x1000 and 0x1001 gives 0x2000.
u32 page_round(u32 v) {
    return (v + mkgame_page - 1) / mkgame_page * mkgame_page;
}

struct Segment {
    bool present = false;
    u32 address = 0, file_bytes = 0, memory_bytes = 0, offset = 0;
};

}  // namespace

// Sorts the loadable segments into three slots by their flags, checks that they follow each other
// page after page, then copies them into one zeroed buffer. *image is assigned only on success; a
// failure sets *error instead.
bool mkgame_image_from_elf(const Bytes& elf, MkgameImage* image, std::string* error) {
    // 52 bytes is the size of a 32-bit ELF header, so the fixed header offsets read below are in
    // range.
    if (elf.size() < 52 || elf[0] != 0x7F || elf[1] != 'E' || elf[2] != 'L' || elf[3] != 'F') {
        *error = "not an ELF file";
        return false;
    }
    if (elf[4] != 1 || elf[5] != 1 || mkgame_get16(elf, 0x10) != elf_type_exec ||
        mkgame_get16(elf, 0x12) != elf_machine_arm) {
        *error = "not a 32-bit little-endian ARM executable";
        return false;
    }
    u32 table = mkgame_get32(elf, 0x1C);
    u32 entry_bytes = mkgame_get16(elf, 0x2A), count = mkgame_get16(elf, 0x2C);
    // Summed in 64 bits, so a large table offset cannot wrap round and pass. The loop reads fields
    // up to 0x1B of each entry, hence the minimum of 32.
    if (entry_bytes < 32 || u64(table) + u64(entry_bytes) * count > elf.size()) {
        *error = "the program headers do not fit the file";
        return false;
    }
    Segment text, ro, data;
    for (u32 i = 0; i < count; i++) {
        size_t at = table + size_t(i) * entry_bytes;
        // A segment that takes no memory is skipped before it can occupy a slot.
        if (mkgame_get32(elf, at) != pt_load || mkgame_get32(elf, at + 0x14) == 0) continue;
        Segment s{true, mkgame_get32(elf, at + 8), mkgame_get32(elf, at + 0x10), mkgame_get32(elf, at + 0x14),
                  mkgame_get32(elf, at + 4)};
        u32 flags = mkgame_get32(elf, at + 0x18);
        // Execute is tested first, so a segment both writable and executable counts as text.
        Segment& slot = (flags & pf_x) ? text : (flags & pf_w) ? data : ro;
        if (slot.present) {
            *error = "more than one loadable segment of one kind";
            return false;
        }
        if (u64(s.offset) + s.file_bytes > elf.size()) {
            *error = "a segment does not fit the file";
            return false;
        }
        slot = s;
    }
    if (!text.present || text.address % mkgame_page) {
        *error = "no executable segment on a page boundary";
        return false;
    }
    MkgameImage im;
    im.text_address = text.address;
    im.text_size = text.memory_bytes;
    // Text of 0x1234 bytes at 0x100000 puts the read-only data at 0x102000. Without a read-only
    // segment its size is 0, and the data then starts at that same address.
    im.ro_address = im.text_address + page_round(im.text_size);
    if (ro.present && ro.address != im.ro_address) {
        *error = "the read-only segment does not follow the text's pages";
        return false;
    }
    im.ro_size = ro.memory_bytes;
    im.data_address = im.ro_address + page_round(im.ro_size);
    if (data.present && data.address != im.data_address) {
        *error = "the data segment does not follow the read-only data's pages";
        return false;
    }
    im.data_size = data.file_bytes;
    u32 data_pages_bytes = page_round(im.data_size);
    // The zero padding of the last data page already covers the start of the bss, so only memory
    // past it counts. With 0x1800 file bytes and 0x2800 memory bytes, the pages hold 0x2000 and
    // bss_size is 0x800.
    im.bss_size = data.memory_bytes > data_pages_bytes ? data.memory_bytes - data_pages_bytes : 0;
    im.code.assign(size_t(im.data_address - im.text_address) + data_pages_bytes, 0);
    for (const Segment* s : {&text, &ro, &data}) {
        if (!s->present) continue;
        std::copy(elf.begin() + s->offset, elf.begin() + s->offset + s->file_bytes,
                  im.code.begin() + (s->address - im.text_address));
    }
    *image = std::move(im);
    return true;
}

// Later addresses are derived from the sizes alone and the bytes are kept as given, so code with
// several segments must already contain the padding between their pages.
bool mkgame_image_from_code(const Bytes& code, u32 address, u32 text_size, u32 ro_size, u32 data_size, u32 bss_size,
                            MkgameImage* image, std::string* error) {
    if (address % mkgame_page) {
        *error = "the code address is not on a page boundary";
        return false;
    }
    MkgameImage im;
    im.code = code;
    im.text_address = address;
    im.text_size = text_size ? text_size : u32(code.size());
    im.ro_address = address + page_round(im.text_size);
    im.ro_size = ro_size;
    im.data_address = im.ro_address + page_round(ro_size);
    im.data_size = data_size;
    im.bss_size = bss_size;
    *image = std::move(im);
    return true;
}

bool mkgame_read_file(const std::string& path, Bytes* out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    out->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return !in.bad();
}

bool mkgame_write_file(const std::string& path, const Bytes& data) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()));
    // Closing flushes the buffer, so a write that fails only then still shows in the result.
    out.close();
    return bool(out);
}
