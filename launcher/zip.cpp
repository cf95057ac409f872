// Two passes over a zip: the central directory picks and checks the entries
// (nothing is written until every picked entry's method is known to be
// readable), then each entry is streamed through two 256 KiB buffers into
// its file. Sizes, methods and CRCs come from the central directory alone.
#include "launcher/zip.h"

#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <system_error>
#include <vector>

#include "launcher/text.h"
#include "platform/files.h"

namespace fs = std::filesystem;

namespace launcher {

namespace {

// Unpacks the picked part of a zip into a folder. ExtractZip has ReadDirectory turn the central
// directory into a list of Entry, then hands each one to WriteEntry, which finds the data through
// the entry's local header and sends it through CopyStored or Inflate into a Sink. The Sink counts
// and checksums what it writes, and WriteEntry compares both with the directory's figures once the
// file is closed. One FILE handle and one pair of buffers serve the whole run, so each step seeks
// before it reads. Errors travel up as sentences, and an empty string means success.
constexpr u32 end_signature = 0x06054B50;
constexpr u32 central_signature = 0x02014B50;
constexpr u32 local_signature = 0x04034B50;
constexpr size_t end_record_size = 22;
constexpr size_t central_record_size = 46;
constexpr size_t local_header_size = 30;
// The comment's length is a 16-bit field, so the end record starts at most 22 + 65535 = 65557
// bytes before the end of the file.
constexpr size_t longest_comment = 65535;
constexpr size_t buffer_size = 262144;

constexpr const char* not_opened = "The download could not be opened.";
constexpr const char* not_zip = "The download is not a zip file.";
constexpr const char* not_read = "The download could not be read.";
constexpr const char* damaged = "The download is damaged. Try again.";
constexpr const char* nothing = "The download holds nothing for this game.";
constexpr const char* unknown_method = "The download's zip uses a compression this can't unpack.";
constexpr const char* no_inflate = "The download could not be unpacked.";
constexpr const char* not_written = "A file could not be written: ";
constexpr const char* canceled_text = "Canceled.";

struct Entry {
    std::string name;  // below the destination
    // 0 for stored or 8 for deflated; ReadDirectory refuses the archive if a picked entry has
    // another.
    u32 method = 0;
    u32 crc = 0;
    u32 packed = 0;
    u32 size = 0;
    // Where the entry's local header starts, not its data; WriteEntry works out the data's start
    // from that header.
    u32 local_offset = 0;
};

u16 Le16(const unsigned char* p) {
    return u16(p[0] | p[1] << 8);
}

u32 Le32(const unsigned char* p) {
    // Each byte is widened before its shift: as a plain int, a top byte of 0x80 or more would be
    // shifted into the sign bit.
    return u32(p[0]) | u32(p[1]) << 8 | u32(p[2]) << 16 | u32(p[3]) << 24;
}

struct FileCloser {
    void operator()(std::FILE* f) const {
        if (f) std::fclose(f);
    }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

bool ReadAt(std::FILE* f, u64 offset, void* data, size_t n) {
    if (std::fseek(f, long(offset), SEEK_SET) != 0) return false;
    // A read of nothing succeeds without calling fread, as an empty vector's data() may be null.
    return n == 0 || std::fread(data, 1, n, f) == n;
}

// No part of the name may be empty, "." or "..", nor hold a drive or a
// backslash: whatever passes stays below the destination. A NUL would cut
// the system's name short, so the file written would not be the one named.
bool NameAllowed(const std::string& name) {
    // The length of 3 is given because the set itself holds a NUL, which would otherwise end the
    // literal after the backslash.
    if (name.empty() || name.find_first_of(std::string(":\\\0", 3)) != std::string::npos) return false;
    size_t begin = 0;
    for (;;) {
        const size_t end = name.find('/', begin);
        const std::string part = name.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
        // The empty case also refuses a leading, doubled or trailing slash: "/a" splits into ""
        // and "a", so an absolute path fails at its first part.
        if (part.empty() || part == "." || part == "..") return false;
        if (end == std::string::npos) return true;
        begin = end + 1;
    }
}

// The first pass: the picked entries in directory order, or an error.
std::string ReadDirectory(std::FILE* f, const std::string& marker, std::vector<Entry>* entries, u64* total_bytes) {
    if (std::fseek(f, 0, SEEK_END) != 0) return not_read;
    const long end = std::ftell(f);
    if (end < 0) return not_read;
    const u64 size = u64(end);
    if (size < end_record_size) return not_zip;

    const size_t tail_size = size_t(std::min<u64>(size, end_record_size + longest_comment));
    std::vector<unsigned char> tail(tail_size);
    if (!ReadAt(f, size - tail_size, tail.data(), tail_size)) return not_read;
    const unsigned char* record = nullptr;
    // Searches backwards from the last place a whole record fits. With a 22-byte file pos begins
    // at 1 and the test lowers it to 0, the one possible place; the decrement inside the test
    // keeps the unsigned counter from wrapping.
    for (size_t pos = tail_size - end_record_size + 1; pos-- > 0;) {
        if (Le32(&tail[pos]) == end_signature) {
            record = &tail[pos];
            break;
        }
    }
    if (!record) return not_zip;

    const u32 count = Le16(record + 10);
    const u32 directory_size = Le32(record + 12);
    const u32 directory_offset = Le32(record + 16);
    // All ones in these fields is how a ZIP64 archive says the real value is elsewhere. The sum is
    // made in 64 bits so that a large offset and size can't wrap past the check, which also bounds
    // the allocation below by the file's size.
    if (count == 0xFFFF || directory_offset == 0xFFFFFFFFu || u64(directory_offset) + directory_size > size)
        return damaged;
    std::vector<unsigned char> directory(directory_size);
    if (!ReadAt(f, directory_offset, directory.data(), directory.size())) return not_read;
    if (count == 0) return nothing;
    if (directory.size() < central_record_size) return damaged;

    size_t at = 0;
    for (u32 i = 0; i < count; i++) {
        if (at + central_record_size > directory.size()) return damaged;
        const unsigned char* r = &directory[at];
        if (Le32(r) != central_signature) return damaged;
        const size_t name_length = Le16(r + 28);
        const size_t record_length = central_record_size + name_length + Le16(r + 30) + Le16(r + 32);
        // The name has to lie inside the directory because it is copied next. The extra field and
        // comment are just stepped over, and the next round's check catches a step that went too
        // far.
        if (at + central_record_size + name_length > directory.size()) return damaged;
        const std::string name(reinterpret_cast<const char*>(r + central_record_size), name_length);
        at += record_length;

        const size_t found = name.find(marker);
        // Names ending in a slash are folders and are skipped; WriteEntry makes the folders its
        // files need. With the marker "romfs/", "mod/romfs/a.bin" is found at 4 and becomes
        // "a.bin".
        if (!name.empty() && found != std::string::npos && name.back() != '/') {
            const std::string relative = name.substr(found + marker.size());
            if (!NameAllowed(relative)) {
                LauncherLog("launcher: left out of a download: %s\n", name.c_str());
            } else {
                Entry e;
                e.name = relative;
                e.method = Le16(r + 10);
                e.crc = Le32(r + 16);
                e.packed = Le32(r + 20);
                e.size = Le32(r + 24);
                e.local_offset = Le32(r + 42);
                // Tested for picked entries alone, so an unusual method elsewhere in the archive
                // does no harm.
                if (e.method != 0 && e.method != 8) return unknown_method;
                *total_bytes += e.size;
                entries->push_back(std::move(e));
            }
        }
        if (i + 1 < count && at + central_record_size > directory.size()) return damaged;
    }
    if (entries->empty()) return nothing;
    return {};
}

// Where an entry's bytes go: never more than the entry declared, so that a
// download that inflates without end cannot fill the disk.
struct Sink {
    std::FILE* file;
    u32 limit;
    u64 written = 0;
    // zlib's starting value for a running CRC.
    uLong crc = crc32(0, nullptr, 0);
    bool write_failed = false;

    bool Take(const unsigned char* data, size_t n) {
        // Checked before the write, so the excess doesn't reach the file: with a limit of 10 and 8
        // written, a block of 4 is refused whole.
        if (written + n > limit) return false;
        // A failed write is noted but the data is still counted and checksummed, which lets
        // WriteEntry tell a damaged archive from a full disk.
        if (n && std::fwrite(data, 1, n, file) != n) write_failed = true;
        crc = crc32(crc, data, uInt(n));
        written += n;
        return true;
    }
};

// The entry's data from the archive into the sink: empty, or an error.
std::string CopyStored(std::FILE* in, u32 packed, unsigned char* buffer, Sink& sink) {
    u64 left = packed;
    while (left > 0) {
        const size_t n = size_t(std::min<u64>(left, buffer_size));
        if (std::fread(buffer, 1, n, in) != n) return damaged;
        if (!sink.Take(buffer, n)) return damaged;
        left -= n;
    }
    return {};
}

std::string Inflate(std::FILE* in, u32 packed, unsigned char* input, unsigned char* output, Sink& sink) {
    z_stream zs{};
    // Negative window bits mean raw deflate with a 32 KiB window: zip entries carry no zlib header
    // or checksum, so the CRC is left to the Sink.
    if (inflateInit2(&zs, -15) != Z_OK) return no_inflate;
    // Declared after the set-up succeeded, so each later return releases zlib's state exactly
    // once.
    struct End {
        z_stream* zs;
        ~End() { inflateEnd(zs); }
    } end{&zs};

    bool ended = false;
    // One round of inflate calls over what input there is, while they fill
    // the output buffer.
    auto drain = [&]() -> bool {
        do {
            zs.next_out = output;
            zs.avail_out = uInt(buffer_size);
            const int r = inflate(&zs, Z_NO_FLUSH);
            // Z_BUF_ERROR just means no progress was possible. It comes up when the output ended
            // exactly on a full buffer: the loop calls again and there is nothing more to give.
            if (r != Z_OK && r != Z_STREAM_END && r != Z_BUF_ERROR) return false;
            if (!sink.Take(output, buffer_size - zs.avail_out)) return false;
            if (r == Z_STREAM_END) ended = true;
        } while (zs.avail_out == 0 && !ended);
        return true;
    };

    u64 left = packed;
    while (left > 0 && !ended) {
        const size_t n = size_t(std::min<u64>(left, buffer_size));
        if (std::fread(input, 1, n, in) != n) return damaged;
        left -= n;
        zs.next_in = input;
        zs.avail_in = uInt(n);
        if (!drain()) return damaged;
    }
    // All packed bytes are read but the stream's end wasn't seen. One round without input settles
    // whether it can still finish; a cut-off stream, or a deflated entry of 0 packed bytes, ends
    // here as damaged.
    if (!ended) {
        zs.next_in = nullptr;
        zs.avail_in = 0;
        if (!drain() || !ended) return damaged;
    }
    return {};
}

// The second pass for one entry: empty, or an error.
std::string WriteEntry(std::FILE* in, u64 archive_size, const Entry& e, const fs::path& destination,
                       unsigned char* input, unsigned char* output) {
    unsigned char header[local_header_size];
    if (!ReadAt(in, e.local_offset, header, sizeof header) || Le32(header) != local_signature) return damaged;
    // The name and extra lengths are taken from the local header, since its extra field may differ
    // from the directory's. An offset of 1000 with a name of 8 and an extra field of 28 puts the
    // data at 1000 + 30 + 8 + 28 = 1066.
    const u64 data_start = u64(e.local_offset) + local_header_size + Le16(header + 26) + Le16(header + 28);
    if (data_start > archive_size || data_start + e.packed > archive_size) return damaged;
    if (std::fseek(in, long(data_start), SEEK_SET) != 0) return damaged;

    const fs::path target = destination / PathFromUtf8(e.name);
    std::error_code ignored;
    // A failure is left for the open below to report.
    fs::create_directories(target.parent_path(), ignored);
    std::FILE* out = nullptr;
    if (plat::file_open_regular_write(PathToUtf8(target), &out) != plat::OpenResult::Opened)
        return not_written + e.name;

    Sink sink{out, e.size};
    std::string error =
        e.method == 0 ? CopyStored(in, e.packed, input, sink) : Inflate(in, e.packed, input, output, sink);
    // Closing flushes what stdio still holds, so a full disk may first show here; the result has
    // to be in before write_failed is tested.
    if (std::fclose(out) != 0) sink.write_failed = true;
    if (!error.empty()) return error;
    if (sink.written != e.size || u32(sink.crc) != e.crc) return damaged;
    if (sink.write_failed) return not_written + e.name;
    return {};
}

}  // namespace

std::string ExtractZip(const fs::path& zip, const fs::path& destination, const std::string& marker,
                       const ZipCanceled& canceled, const ZipProgress& progress) {
    File in(std::fopen(zip.c_str(), "rb"));
    if (!in) return not_opened;
    std::vector<Entry> entries;
    u64 total_bytes = 0;
    std::string error = ReadDirectory(in.get(), marker, &entries, &total_bytes);
    if (!error.empty()) return error;
    if (std::fseek(in.get(), 0, SEEK_END) != 0) return not_read;
    const u64 archive_size = u64(std::ftell(in.get()));

    std::error_code ignored;
    fs::create_directories(destination, ignored);
    // Allocated once and lent to each entry in turn; a stored entry uses the input buffer alone.
    std::unique_ptr<unsigned char[]> input(new unsigned char[buffer_size]);
    std::unique_ptr<unsigned char[]> output(new unsigned char[buffer_size]);
    u64 bytes_done = 0;
    for (size_t i = 0; i < entries.size(); i++) {
        if (canceled && canceled()) return canceled_text;
        error = WriteEntry(in.get(), archive_size, entries[i], destination, input.get(), output.get());
        if (!error.empty()) return error;
        bytes_done += entries[i].size;
        // When all picked files are empty the total is 0, and the fraction stays 0 rather than
        // dividing by it.
        const float fraction = total_bytes ? float(double(bytes_done) / double(total_bytes)) : 0.0f;
        if (progress) progress(i + 1, entries.size(), fraction);
    }
    return {};
}

}  // namespace launcher
