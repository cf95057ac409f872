// The compressed form: a 32-byte Z3DS header, optional metadata, the dump's
// bytes as independent zstd frames, and the zstd seekable format's seek
// table (a skippable frame of per-frame sizes and a footer) at the end.
#include <zstd.h>

#include "testgames/mkgame/bytes.h"

namespace {

constexpr u32 header_bytes = 0x20;
constexpr u32 seek_table_magic = 0x184D2A5E;
constexpr u32 seekable_magic = 0x8F92EAB1;
constexpr u8 descriptor_checksums = 0x80;

}  // namespace

bool mkgame_z3ds(const Bytes& dump, const MkgameZ3dsOptions& options, Bytes* out, std::string* error) {
    std::vector<u64> lengths;
    u64 left = dump.size();
    for (u64 n : options.frame_sizes) {
        if (left == 0) break;
        n = n < left ? n : left;
        lengths.push_back(n);
        left -= n;
    }
    if (!options.frame_sizes.empty() && left) {
        lengths.back() += left;
        left = 0;
    }
    u64 step = options.frame_size ? options.frame_size : 0x40000;
    while (left) {
        u64 n = step < left ? step : left;
        lengths.push_back(n);
        left -= n;
    }
    if (lengths.empty()) lengths.push_back(0);

    Bytes file(header_bytes + options.metadata_bytes, 0);
    file[0] = 'Z', file[1] = '3', file[2] = 'D', file[3] = 'S';
    // The underlying format's magic.
    for (int i = 0; i < 4; i++) file[4 + i] = dump.size() >= 0x104 ? dump[0x100 + i] : 0;
    file[8] = 1;
    file[10] = u8(header_bytes);
    mkgame_put32(file, 12, options.metadata_bytes);
    for (u32 i = 0; i < options.metadata_bytes; i++) file[header_bytes + i] = u8("tdw-mkgame "[i % 11]);

    ZSTD_CCtx* cctx = ZSTD_createCCtx();
    if (!cctx) {
        *error = "no zstd context";
        return false;
    }
    ZSTD_CCtx_setParameter(cctx, ZSTD_c_compressionLevel, options.level);
    ZSTD_CCtx_setParameter(cctx, ZSTD_c_checksumFlag, options.checksums ? 1 : 0);
    Bytes table;
    u64 at = 0, frames_bytes = 0;
    for (u64 n : lengths) {
        Bytes frame(ZSTD_compressBound(n));
        size_t got = ZSTD_compress2(cctx, frame.data(), frame.size(), dump.data() + at, n);
        if (ZSTD_isError(got)) {
            *error = std::string("zstd: ") + ZSTD_getErrorName(got);
            ZSTD_freeCCtx(cctx);
            return false;
        }
        frame.resize(got);
        mkgame_add32(table, u32(got));
        mkgame_add32(table, u32(n));
        // With checksums on, each frame ends in its content checksum, which
        // is the seek table's checksum too.
        if (options.checksums) table.insert(table.end(), frame.end() - 4, frame.end());
        file.insert(file.end(), frame.begin(), frame.end());
        at += n;
        frames_bytes += got;
    }
    ZSTD_freeCCtx(cctx);
    mkgame_put64(file, 16, frames_bytes);
    mkgame_put64(file, 24, dump.size());

    mkgame_add32(file, seek_table_magic);
    mkgame_add32(file, u32(table.size() + 9));
    file.insert(file.end(), table.begin(), table.end());
    mkgame_add32(file, u32(lengths.size()));
    file.push_back(options.checksums ? descriptor_checksums : 0);
    mkgame_add32(file, seekable_magic);
    out->swap(file);
    return true;
}
