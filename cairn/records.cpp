#include "cairn/records.h"

#include <cstdio>

#include "cairn/json.h"
#include "guest/gamefile/sha256.h"
#include "platform/files.h"

namespace cairn {

namespace {

// A whole-file read has no limit of its own; this only keeps the platform's
// limit arithmetic away from its top.
constexpr u64 read_limit = u64(1) << 48;

std::string folder_of(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

bool ReadWholeFile(const std::string& path, std::string* out) {
    out->clear();
    return plat::file_read_regular(path, read_limit, out) == plat::ReadResult::Read;
}

bool WriteFileAtomically(const std::string& path, const std::string& bytes) {
    const std::string temp = path + temp_suffix;
    const int fd = plat::fd_create_truncate(temp);
    if (fd < 0) return false;
    const bool written = plat::fd_write(fd, bytes.data(), bytes.size()) == i64(bytes.size()) && plat::fd_sync(fd);
    plat::fd_close(fd);
    if (!written || !plat::rename_replace(temp, path)) {
        plat::remove_file(temp);
        return false;
    }
    // The rename itself reaches the disk with the folder's entries.
    plat::folder_sync(folder_of(path));
    return true;
}

std::string Sha256Hex(const std::string& bytes) {
    u8 digest[sha256_digest_bytes];
    sha256(bytes.data(), bytes.size(), digest);
    static const char hex[] = "0123456789abcdef";
    std::string text;
    text.reserve(2 * sha256_digest_bytes);
    for (u8 b : digest) {
        text.push_back(hex[b >> 4]);
        text.push_back(hex[b & 15]);
    }
    return text;
}

std::string SyncRecordText(const SyncRecord& record) {
    std::string text = "{\n \"rev\": " + std::to_string(record.rev) + ",\n \"sha256\": \"";
    for (const char ch : record.sha256) {
        const unsigned char c = static_cast<unsigned char>(ch);
        if (c == '"' || c == '\\') {
            text.push_back('\\');
            text.push_back(ch);
        } else if (c < 0x20) {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\u%04x", c);
            text += escape;
        } else {
            text.push_back(ch);
        }
    }
    text += "\"\n}\n";
    return text;
}

bool WriteSyncRecord(const std::string& path, const SyncRecord& record) {
    return WriteFileAtomically(path, SyncRecordText(record));
}

SyncRecord ReadSyncRecord(const std::string& path) {
    std::string text;
    SyncRecord record;
    if (!ReadWholeFile(path, &text)) return record;
    const JsonValue v = ParseJson(text);
    if (v.kind != JsonKind::Object) return record;
    record.rev = i32(JsonMemberInt(v, "rev"));
    record.sha256 = JsonMemberText(v, "sha256");
    return record;
}

}  // namespace cairn
