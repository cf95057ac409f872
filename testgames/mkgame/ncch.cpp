// NCSD, NCCH, the extended header and ExeFS, laid out as the 3DS formats
// document them.
#include <cstring>

#include "guest/gamefile/sha256.h"
#include "testgames/mkgame/bytes.h"

namespace {

constexpr u32 ncch_header_bytes = 0x200;
constexpr u32 exheader_bytes = 0x800;
// Only this first half of the extended header is hashed and counted in the NCCH header; the rest
// follows it in the file.
constexpr u32 exheader_hashed_bytes = 0x400;
constexpr u32 exefs_header_bytes = 0x200;
constexpr int exefs_entries = 10;
constexpr u32 romfs_alignment = 0x1000;
constexpr u32 ncsd_partition_at = 0x4000;

constexpr u8 ncch_flag_no_crypto = 0x04;
constexpr u8 ncch_flag_no_romfs = 0x02;
constexpr u8 exheader_flag_compressed = 0x01;

// The services a test game may ask for.
const char* const services[] = {"srv:", "fs:USER", "APT:U", "gsp::Gpu", "hid:USER", "dsp::DSP", "cfg:u", "ir:USER"};

// Copies at most width bytes and writes no terminator or padding. Shorter text relies on the
// buffer being zeroed beforehand, and longer text is cut.
void put_text(Bytes& b, size_t at, const std::string& text, size_t width) {
    std::memcpy(b.data() + at, text.data(), text.size() < width ? text.size() : width);
}
void put_sha256(Bytes& b, size_t at, const u8* data, size_t length) {
    u8 digest[sha256_digest_bytes];
    sha256(data, length, digest);
    std::memcpy(b.data() + at, digest, sizeof digest);
}

// A count of pages, not bytes: 0x1234 bytes give 2.
u32 pages(u32 bytes) {
    return (bytes + mkgame_page - 1) / mkgame_page;
}
size_t align(size_t v, size_t to) {
    return (v + to - 1) / to * to;
}
// Sizes and offsets in the NCCH and NCSD headers are in media units, rounded up here: 0x201 bytes
// give 2.
u32 units(size_t bytes) {
    return u32(align(bytes, mkgame_media_unit) / mkgame_media_unit);
}

}  // namespace

// A code given in the options is returned unchanged. Otherwise the title id picks the last letter,
// and an id that is none of the three known ones gets 'X'.
std::string mkgame_product_code(const MkgameOptions& options) {
    if (!options.product_code.empty()) return options.product_code;
    char letter = 'X';
    if (options.title_id == mkgame_title_usa) letter = 'E';
    if (options.title_id == mkgame_title_europe) letter = 'P';
    if (options.title_id == mkgame_title_japan) letter = 'J';
    return std::string("CTR-P-TDW") + letter;
}

// Fills a zeroed block at fixed offsets, so fields not set here read as zero. Everything from
// 0x200 to 0x3FF has to be set before the closing copy, or the access descriptor would differ from
// the access control info.
Bytes mkgame_exheader(const MkgameImage& image, const MkgameOptions& options, bool code_compressed) {
    Bytes h(exheader_bytes, 0);
    // System control info.
    put_text(h, 0x00, options.title_name, 8);
    // Tells the loader to decompress .code. The segment sizes below still describe the
    // decompressed image.
    h[0x0D] = code_compressed ? exheader_flag_compressed : 0;
    mkgame_put16(h, 0x0E, options.remaster_version);
    mkgame_put32(h, 0x10, image.text_address);
    mkgame_put32(h, 0x14, pages(image.text_size));
    mkgame_put32(h, 0x18, image.text_size);
    mkgame_put32(h, 0x1C, options.stack_size);
    mkgame_put32(h, 0x20, image.ro_address);
    mkgame_put32(h, 0x24, pages(image.ro_size));
    mkgame_put32(h, 0x28, image.ro_size);
    mkgame_put32(h, 0x30, image.data_address);
    mkgame_put32(h, 0x34, pages(image.data_size));
    mkgame_put32(h, 0x38, image.data_size);
    mkgame_put32(h, 0x3C, image.bss_size);
    mkgame_put64(h, 0x1C0, 0x80000);           // save data size
    mkgame_put64(h, 0x1C8, options.title_id);  // jump id
    // Access control info: the local system capabilities.
    mkgame_put64(h, 0x200, options.title_id);
    mkgame_put32(h, 0x208, 2);  // core version
    h[0x20E] = 0x02;            // flag0: the system mode of an application
    h[0x20F] = options.priority;
    // Each name gets an eight-byte slot, and the unused slots after the last name stay zero.
    for (size_t i = 0; i < sizeof services / sizeof services[0]; i++) put_text(h, 0x250 + 8 * i, services[i], 8);
    // Kernel capabilities: every descriptor unused.
    for (size_t at = 0x370; at < 0x3E0; at += 4) mkgame_put32(h, at, 0xFFFFFFFF);
    h[0x3FF] = 2;  // the ARM9 access control's version
    // The access descriptor repeats the access control info after its
    // signature and key.
    std::memcpy(h.data() + 0x600, h.data() + 0x200, 0x200);
    return h;
}

// Appends each file after the header and fills in its entry on the way. The header has room for
// ten entries, so files past the tenth are left out.
Bytes mkgame_exefs(const std::vector<std::pair<std::string, Bytes>>& files) {
    Bytes out(exefs_header_bytes, 0);
    for (size_t i = 0; i < files.size() && i < size_t(exefs_entries); i++) {
        // Offsets count from the end of the header, so the first file is at 0. If it has 0x250
        // bytes, padding takes the buffer to 0x600 and the second file gets 0x400.
        size_t at = out.size() - exefs_header_bytes;
        put_text(out, 16 * i, files[i].first, 8);
        mkgame_put32(out, 16 * i + 8, u32(at));
        // The entry and the hash use the file's own length, without the padding added afterwards.
        mkgame_put32(out, 16 * i + 12, u32(files[i].second.size()));
        // Hashes run backwards from the header's end: file 0 has its hash at 0x1E0, file 9 at
        // 0xC0.
        put_sha256(out, 0x1E0 - 0x20 * i, files[i].second.data(), files[i].second.size());
        out.insert(out.end(), files[i].second.begin(), files[i].second.end());
        out.resize(align(out.size(), exefs_header_bytes), 0);
    }
    return out;
}

// Builds the parts first, since the NCCH header needs their sizes and hashes, then lays them out
// in one zeroed buffer and wraps that in an NCSD unless a bare NCCH is wanted. *out is replaced
// only on success.
bool mkgame_build(const MkgameImage& image, const MkgameOptions& options, Bytes* out, std::string* error) {
    Bytes code = image.code;
    if (options.compress_code) {
        Bytes packed;
        if (!mkgame_lz_compress(image.code, &packed)) {
            *error = "the code does not get smaller compressed";
            return false;
        }
        code.swap(packed);
    }
    // Takes the original image rather than the packed code, because the loader needs the sizes
    // after decompression.
    Bytes exheader = mkgame_exheader(image, options, options.compress_code);
    Bytes exefs = mkgame_exefs({{".code", code}});
    Bytes romfs;
    if (options.romfs) romfs = mkgame_romfs(options.romfs_files);

    size_t exheader_at = ncch_header_bytes;
    size_t exefs_at = exheader_at + exheader_bytes;
    // The ExeFS starts at 0xA00. If it is 0x1200 bytes long it ends at 0x1C00, and the RomFS moves
    // up to 0x2000.
    size_t romfs_at = align(exefs_at + exefs.size(), romfs_alignment);
    size_t ncch_size = align(options.romfs ? romfs_at + romfs.size() : exefs_at + exefs.size(), mkgame_media_unit);
    Bytes ncch(ncch_size, 0);

    put_text(ncch, 0x100, "NCCH", 4);
    mkgame_put32(ncch, 0x104, units(ncch_size));
    mkgame_put64(ncch, 0x108, options.title_id);  // partition id
    put_text(ncch, 0x110, "00", 2);               // maker code
    mkgame_put16(ncch, 0x112, 2);                 // version
    mkgame_put64(ncch, 0x118, options.title_id);  // program id
    put_text(ncch, 0x150, mkgame_product_code(options), 16);
    // Taken before the encrypted option alters the extended header below; hashing afterwards would
    // make the two match again.
    put_sha256(ncch, 0x160, exheader.data(), exheader_hashed_bytes);
    mkgame_put32(ncch, 0x180, exheader_hashed_bytes);
    ncch[0x18C] = 1;                            // platform: the 3DS
    ncch[0x18D] = options.romfs ? 0x03 : 0x02;  // content: executable (with data)
    // Either option clears the no-crypto bit, but only encrypted also changes the bytes.
    ncch[0x18F] = u8((options.crypto_flag || options.encrypted ? 0 : ncch_flag_no_crypto) |
                     (options.romfs ? 0 : ncch_flag_no_romfs));
    mkgame_put32(ncch, 0x1A0, units(exefs_at));
    mkgame_put32(ncch, 0x1A4, units(exefs.size()));
    mkgame_put32(ncch, 0x1A8, units(exefs_header_bytes));
    // Hashing the header alone is enough to cover the files, since it holds a hash of each.
    put_sha256(ncch, 0x1C0, exefs.data(), exefs_header_bytes);
    if (options.romfs) {
        mkgame_put32(ncch, 0x1B0, units(romfs_at));
        mkgame_put32(ncch, 0x1B4, units(romfs.size()));
        // The hash region: the IVFC header and the master hash.
        u32 master = u32(romfs[8]) | u32(romfs[9]) << 8 | u32(romfs[10]) << 16 | u32(romfs[11]) << 24;
        // The master hash follows the 0x60-byte IVFC header. With a length of 0x20 the sum is
        // 0x80, which rounds up to 0x200, one media unit.
        size_t hashed = align(0x60 + master, mkgame_media_unit);
        mkgame_put32(ncch, 0x1B8, units(hashed));
        put_sha256(ncch, 0x1E0, romfs.data(), hashed);
        std::memcpy(ncch.data() + romfs_at, romfs.data(), romfs.size());
    }
    // Has to come after the hash is stored and before the extended header is copied into the NCCH.
    if (options.encrypted) {
        // What an encrypted extended header looks like to a reader without
        // the keys: bytes that no longer match the header's hash.
        for (size_t i = 0; i < exheader.size(); i++) exheader[i] ^= u8(0xA5 + i);
    }
    std::memcpy(ncch.data() + exheader_at, exheader.data(), exheader.size());
    std::memcpy(ncch.data() + exefs_at, exefs.data(), exefs.size());

    if (!options.ncsd) {
        out->swap(ncch);
        return true;
    }
    Bytes cci(ncsd_partition_at, 0);
    put_text(cci, 0x100, "NCSD", 4);
    // The total counts the space before the partition as well as the NCCH itself.
    mkgame_put32(cci, 0x104, units(ncsd_partition_at + ncch.size()));
    mkgame_put64(cci, 0x108, options.title_id);  // media id
    // The partition table holds offset and length in media units; 0x4000 bytes become 0x20.
    mkgame_put32(cci, 0x120, units(ncsd_partition_at));
    mkgame_put32(cci, 0x124, units(ncch.size()));
    cci[0x18C] = 1;                              // platform
    cci[0x18D] = 1;                              // media type: card 1
    mkgame_put64(cci, 0x190, options.title_id);  // partition 0's id
    mkgame_put32(cci, 0x200, 0xFFFFFFFF);        // no writable region on a card 1
    cci.insert(cci.end(), ncch.begin(), ncch.end());
    out->swap(cci);
    return true;
}
